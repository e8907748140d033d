// Throughput of the framing steps (the real send and receive code over a socketpair) against
// a plain write/read of the same message bytes on the same socketpair, and the heap
// allocations each message costs once the buffers have grown.
#include "net/transport/framing.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/tcp_connection.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void counted() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}

} // namespace

// Every heap allocation of the process passes here (operator new ends in malloc).
extern "C" void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    counted();
    return __libc_realloc(block, size);
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    counted();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
extern "C" void free(void* block) {
    __libc_free(block);
}

namespace {

constexpr uint8_t STOP_TYPE = 255;

struct Pair {
    Connection* sender;
    Connection* receiver;
    int senderFd, receiverFd;
    Pair() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        senderFd = fds[0];
        receiverFd = fds[1];
        sender = newTcpConnection(fds[0], false);
        receiver = newTcpConnection(fds[1], false);
    }
    ~Pair() {
        discardConnection(sender);
        discardConnection(receiver);
    }
};

ssize_t writeConnection(void* context, const void* data, size_t length) {
    auto* connection = static_cast<Connection*>(context);
    return connection->write(connection, data, length);
}

// A message of `length` bytes in all, header included.
uint8_t* buildMessage(uint8_t type, size_t length, bool random) {
    uint32_t payload = uint32_t(length - MESSAGE_HEADER_SIZE);
    uint8_t* message = newMessage(type, payload);
    std::mt19937 generator(1);
    static const char text[] = "Tessaralink bulk transfer data, endpoint 0x81, 512 bytes. ";
    for (uint32_t i = 0; i < payload; ++i)
        messagePayload(message)[i] = random ? uint8_t(generator()) : uint8_t(text[i % 58]);
    return message;
}

void framed(benchmark::State& state) {
    size_t length = size_t(state.range(0));
    bool random = state.range(1) != 0;
    Pair pair;
    uint8_t* message = buildMessage(MSG_BULK_TRANSFER_REPLY, length, random);
    uint8_t* stop = newMessage(STOP_TYPE, 0);
    TransmitBuffer transmit;
    std::atomic<long> received{0};
    std::thread receiver([&] {
        ReceiveBuffers buffers;
        for (;;) {
            ReceiveResult r = receiveMessage(pair.receiver, &buffers, 1, nullptr);
            if (r.status != RECEIVE_MESSAGE || messageType(r.message) == STOP_TYPE) break;
            received.fetch_add(1, std::memory_order_relaxed);
        }
        freeReceiveBuffers(&buffers);
    });
    // One message first, so every buffer has grown before allocations are counted.
    sendMessage(message, &transmit, 384, writeConnection, pair.sender, nullptr);
    while (received.load() < 1)
        std::this_thread::yield();

    allocations = 0;
    counting = true;
    for (auto _ : state)
        sendMessage(message, &transmit, 384, writeConnection, pair.sender, nullptr);
    long sent = long(state.iterations()) + 1;
    while (received.load() < sent)
        std::this_thread::yield();
    counting = false;

    sendMessage(stop, &transmit, 384, writeConnection, pair.sender, nullptr);
    receiver.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
    state.counters["allocs_per_msg"] = double(allocations.load()) / double(state.iterations());
    freeTransmitBuffer(&transmit);
    freeMessage(message);
    freeMessage(stop);
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool readAll(int fd, uint8_t* data, size_t length) {
    while (length) {
        ssize_t n = recv(fd, data, length, MSG_WAITALL);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// The same frame bytes, raw, written and read with no framing logic at all.
void plain(benchmark::State& state) {
    size_t length = size_t(state.range(0));
    bool random = state.range(1) != 0;
    Pair pair;
    uint8_t* message = buildMessage(MSG_BULK_TRANSFER_REPLY, length, random);
    // A message of its own ends the run: freeMessage tells how a block is given back by its
    // type, so the reply's type stays as it was allocated.
    uint8_t* stop = buildMessage(STOP_TYPE, length, false);
    size_t frameLength = FRAME_HEADER_SIZE + length;
    uint8_t* frame = message - MESSAGE_SPARE_BYTES;
    std::thread receiver([&] {
        std::vector<uint8_t> buffer(frameLength);
        while (readAll(pair.receiverFd, buffer.data(), frameLength) && buffer[8] != STOP_TYPE) {
        }
    });
    for (auto _ : state)
        writeAll(pair.senderFd, frame, frameLength);
    writeAll(pair.senderFd, stop - MESSAGE_SPARE_BYTES, frameLength);
    receiver.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
    freeMessage(message);
    freeMessage(stop);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "random"});
    for (int64_t length : {512, 65536})
        for (int64_t random : {0, 1})
            b->Args({length, random});
    b->UseRealTime();
}

BENCHMARK(framed)->Apply(sizes);
BENCHMARK(plain)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
