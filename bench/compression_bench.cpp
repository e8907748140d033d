// What CompressionLimit costs the transmit side of a bulk reply: the framing step (LZ4 above the
// limit, as the transmit thread runs it) on the gadget's repeating pattern, on text and on
// random bytes that do not compress, against the same frame left uncompressed. The
// `ratio` counter is frame bytes / message bytes (1 = not compressed: LZ4 gave up).
#include "net/transport/framing.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"

#include <benchmark/benchmark.h>
#include <random>

namespace {

enum Data { PATTERN = 0, TEXT = 1, RANDOM = 2 };

uint8_t* bulkReply(uint32_t payload, Data data) {
    uint8_t* message = newMessage(MSG_BULK_TRANSFER_REPLY, payload);
    std::mt19937 generator(1);
    static const char text[] = "Tessaralink bulk transfer data, endpoint 0x81, 512 bytes. ";
    uint8_t* bytes = messagePayload(message);
    for (uint32_t i = 0; i < payload; ++i)
        bytes[i] = data == PATTERN ? uint8_t(i % 63) // the SourceSink gadget's IN pattern
                   : data == TEXT  ? uint8_t(text[i % (sizeof text - 1)])
                                   : uint8_t(generator());
    return message;
}

void frameBulkReply(benchmark::State& state) {
    uint32_t payload = uint32_t(state.range(0));
    auto data = Data(state.range(1));
    // 384 is the default; the largest limit turns compression off.
    int32_t limit = state.range(2) ? 384 : 2147483647;
    uint8_t* message = bulkReply(payload, data);
    TransmitBuffer buffer;
    const uint8_t* frame = nullptr;
    size_t frameLength = 0;
    for (auto _ : state) {
        frameMessage(message, &buffer, limit, &frame, &frameLength);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
    state.counters["ratio"] =
        double(frameLength) / double(FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE + payload);
    freeTransmitBuffer(&buffer);
    freeMessage(message);
}

BENCHMARK(frameBulkReply)
    ->ArgNames({"bytes", "data", "compress"})
    ->ArgsProduct({{16384, 65536, 1048576}, {PATTERN, TEXT, RANDOM}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
