/*
 * Measures a row through the daemon's TCP protocol, on a single thread and a single connection.
 * runDaemonLoop connects, claims the device and fills the queue to the row's depth; after that
 * each checked reply lets one new request out, until the time is up and the rest drain. Requests
 * leave through sendMessage, and replies come back through receive into the link's buffer, where
 * delivered checks them against the expected data. Tags tie replies to requests, and the first
 * failure ends the run without a result line.
 */
#include "daemon_loop.h"

#include "core/byte_order.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Two 32-bit words: the compressed size, 0 for a plain message, and the size of the message with
// its header.
constexpr size_t FRAME_HEADER = 8;
// The type is at byte 0, the tag at 5, the address at 25 and the payload size at 29, so the
// payload starts at 33.
constexpr size_t MESSAGE_HEADER = 33;
constexpr uint8_t MSG_HELLO = 0, MSG_HELLO_REPLY = 1, MSG_DEVICE_UNBOUND = 7,
                  MSG_DEVICE_CONTROL = 13, MSG_DEVICE_CONTROL_REPLY = 14, MSG_BULK_TRANSFER = 18,
                  MSG_BULK_TRANSFER_REPLY = 19, MSG_USE_DEVICE = 25, MSG_STOP_USING_DEVICE = 35,
                  MSG_USE_DEVICE_REPLY = 39;

// One message as receive decoded it. The payload points into Link::in, so it holds only until the
// next receive on that link.
struct Received {
    uint8_t type;
    uint32_t tag;
    uint32_t address;
    const uint8_t* payload;
    uint32_t size;
};

// The buffer grows to the largest message seen and is then reused, so steady traffic needs no new
// allocation here.
struct Link {
    int fd = -1;
    std::vector<uint8_t> in;
};

// recv may return only part of what was asked, so this loops until n bytes are in. A receive
// timeout ends it like any other error.
bool readAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            fprintf(stderr, "tlbench: daemon connection %s\n",
                    got == 0 ? "closed" : strerror(errno));
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a connection closed by the daemon into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            fprintf(stderr, "tlbench: send to the daemon failed: %s\n", strerror(errno));
            return false;
        }
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

bool sendMessage(Link* link, uint8_t type, uint32_t tag, uint32_t address, const uint8_t* payload,
                 uint32_t size) {
    uint8_t frame[FRAME_HEADER + MESSAGE_HEADER + 128];
    if (size > 128) return false;
    // Zeroing also sets the first frame word to 0, which marks the message as not compressed.
    memset(frame, 0, sizeof frame);
    putU32(frame + 4, uint32_t(MESSAGE_HEADER + size));
    uint8_t* m = frame + FRAME_HEADER;
    m[0] = type;
    // The tag fills the five words at bytes 5 to 24; receive reads back the one at 5.
    for (int i = 0; i < 5; i++)
        putU32(m + 5 + 4 * i, tag);
    putU32(m + 25, address);
    putU32(m + 29, size);
    memcpy(m + MESSAGE_HEADER, payload, size);
    return sendAll(link->fd, frame, FRAME_HEADER + MESSAGE_HEADER + size);
}

bool receive(Link* link, Received* message) {
    uint8_t header[FRAME_HEADER];
    if (!readAll(link->fd, header, sizeof header)) return false;
    uint32_t compressed = getU32(header), size = getU32(header + 4);
    // The bounds come before the resize and the field reads: a size under 33 has no full header,
    // and 52428800 (50 MiB) caps what a frame can make the buffer grow to.
    if (compressed != 0 || size < MESSAGE_HEADER || size > 52428800) {
        fprintf(stderr,
                "tlbench: unexpected frame (compressed %u, size %u); is CompressionLimit "
                "set high enough?\n",
                compressed, size);
        return false;
    }
    if (link->in.size() < size) link->in.resize(size);
    if (!readAll(link->fd, link->in.data(), size)) return false;
    const uint8_t* m = link->in.data();
    message->type = m[0];
    message->tag = getU32(m + 5);
    message->address = getU32(m + 25);
    message->size = getU32(m + 29);
    message->payload = m + MESSAGE_HEADER;
    // Both sizes must agree, because later checks rely on message->size to stay inside the buffer.
    // A 512-byte bulk reply has a payload of 516 and a frame size of 549.
    if (message->size != size - MESSAGE_HEADER) {
        fprintf(stderr, "tlbench: message size %u in a frame of %u\n", message->size, size);
        return false;
    }
    return true;
}

// Skips the broadcasts and notices that arrive between requests and replies.
bool receiveType(Link* link, uint8_t type, Received* message) {
    do {
        if (!receive(link, message)) return false;
    } while (message->type != type);
    return true;
}

// On failure the socket, if one was opened, stays in link->fd for the caller to close.
bool connectDaemon(Link* link, int port) {
    link->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (link->fd < 0 || connect(link->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        fprintf(stderr, "tlbench: cannot connect to port %d: %s\n", port, strerror(errno));
        return false;
    }
    // Without this, Nagle's algorithm could hold back a small request while earlier ones are
    // unacknowledged, and that delay would end up in the figures.
    int on = 1;
    setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A reply that never comes fails the run after 30 seconds of silence instead of hanging it.
    timeval wait{.tv_sec = 30, .tv_usec = 0};
    setsockopt(link->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t hello[128] = {};
    memcpy(hello, "tlbench", 7);
    Received reply;
    return sendMessage(link, MSG_HELLO, 0, 0, hello, sizeof hello) &&
           receiveType(link, MSG_HELLO_REPLY, &reply);
}

bool useDevice(Link* link, uint32_t address) {
    Received reply;
    if (!sendMessage(link, MSG_USE_DEVICE, 0, address, nullptr, 0) ||
        !receiveType(link, MSG_USE_DEVICE_REPLY, &reply))
        return false;
    // Only the value 1 grants the device; a reply too short to hold a value counts as a refusal
    // and prints as 0.
    if (reply.size < 4 || getI32(reply.payload) != 1) {
        fprintf(stderr, "tlbench: use of device %u refused (%d)\n", address,
                reply.size >= 4 ? getI32(reply.payload) : 0);
        return false;
    }
    return true;
}

// Waits for the release, so that the plain loop that follows finds the interface free.
bool stopUsing(Link* link, uint32_t address) {
    Received notice;
    if (!sendMessage(link, MSG_STOP_USING_DEVICE, 0, address, nullptr, 0)) return false;
    // Notices about other devices can arrive first, so the address has to match too.
    do {
        if (!receiveType(link, MSG_DEVICE_UNBOUND, &notice)) return false;
    } while (notice.address != address);
    return true;
}

bool sendRequest(Link* link, const BenchDevice& device, const Row& row, uint32_t tag) {
    uint8_t payload[16] = {};
    // A control payload is 8 zero bytes and then the setup packet. A bulk one packs the endpoint
    // at 0, a byte at 4, the type at 5 and the length at 9, 13 bytes in all.
    if (row.kind == ROW_CONTROL) {
        controlSetup(row, payload + 8);
        return sendMessage(link, MSG_DEVICE_CONTROL, tag, device.address, payload, 16);
    }
    putU32(payload, device.bulkIn);
    payload[4] = 0;
    putU32(payload + 5, 3); // bulk
    putU32(payload + 9, row.size);
    return sendMessage(link, MSG_BULK_TRANSFER, tag, device.address, payload, 13);
}

bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Bytes the device delivered as the row expects them, or -1 with the reason printed.
long delivered(const Received& reply, const BenchDevice& device, const Row& row,
               const std::vector<uint8_t>& pattern) {
    if (row.kind == ROW_CONTROL) {
        // The status is at 8, the length at 12 and the data at 16, so a row of 18 bytes expects a
        // payload of 34.
        if (reply.type != MSG_DEVICE_CONTROL_REPLY || reply.size != 16 + row.size) return -1;
        int32_t status = getI32(reply.payload + 8);
        uint32_t length = getU32(reply.payload + 12);
        if (status != 0 || !controlDataGood(row, device, reply.payload + 16, length)) {
            fprintf(stderr, "tlbench: control reply status %d, %u bytes, or wrong data\n", status,
                    length);
            return -1;
        }
        return row.size;
    }
    if (reply.type != MSG_BULK_TRANSFER_REPLY || reply.size != 4 + row.size) return -1;
    int32_t result = getI32(reply.payload);
    // A negative result is an error. The upper bound keeps the comparison below inside both the
    // reply and the pattern.
    if (result < 0 || uint32_t(result) > row.size) {
        fprintf(stderr, "tlbench: bulk reply result %d\n", result);
        return -1;
    }
    const uint8_t* data = reply.payload + 4;
    // The reply is full size even after a short transfer: for 500 bytes out of 512, the first 500
    // must match the pattern and the last 12 must be zero.
    if (memcmp(data, pattern.data(), size_t(result)) != 0 ||
        !allZero(data + result, row.size - uint32_t(result))) {
        fprintf(stderr, "tlbench: bulk reply data breaks the source pattern\n");
        return -1;
    }
    return result;
}

} // namespace

int runDaemonLoop(const BenchDevice& device, const Row& row, int port, int daemonPid) {
    Link link;
    if (!connectDaemon(&link, port) || !useDevice(&link, device.address)) {
        if (link.fd >= 0) close(link.fd);
        return 1;
    }
    std::vector<uint8_t> pattern = sourcePattern(row.size, device.maxPacket);
    // A depth of 4 gives 17 slots, so tag 18 reuses the slot of tag 1. If that one is still
    // unanswered, submit fails rather than confuse the two.
    std::vector<uint8_t> outstanding(size_t(row.depth) * 4 + 1, 0); // by tag modulo its size
    Meter meter{.warmUp = 2 * uint64_t(row.depth)};
    meter.pid = daemonPid;
    int status = 0;
    // Tags start at 1 because the handshake messages use 0.
    uint32_t nextTag = 1, inFlight = 0;
    auto submit = [&] {
        uint32_t tag = nextTag++;
        if (outstanding[tag % outstanding.size()] || !sendRequest(&link, device, row, tag))
            return false;
        outstanding[tag % outstanding.size()] = 1;
        inFlight++;
        return true;
    };
    for (uint32_t i = 0; i < row.depth && status == 0; i++)
        if (!submit()) status = 1;
    while (inFlight > 0 && status == 0) {
        Received reply;
        if (!receive(&link, &reply)) {
            status = 1;
            break;
        }
        if (reply.type != MSG_BULK_TRANSFER_REPLY && reply.type != MSG_DEVICE_CONTROL_REPLY)
            continue;
        uint8_t* slot = &outstanding[reply.tag % outstanding.size()];
        // Rejects tag 0, a tag not yet handed out, and a second reply to a request already
        // answered.
        if (reply.tag == 0 || reply.tag >= nextTag || !*slot) {
            fprintf(stderr, "tlbench: reply with unknown tag %u\n", reply.tag);
            status = 1;
            break;
        }
        *slot = 0;
        inFlight--;
        long n = delivered(reply, device, row, pattern);
        if (n < 0) {
            status = 1;
            break;
        }
        meter.count(uint64_t(n));
        // Once the time is up nothing new is sent, and the loop goes on until inFlight reaches 0.
        if (meter.running(row.seconds) && !submit()) status = 1;
    }
    // Taken after the drain, so the last replies and the time they took are both in the figures,
    // while the release of the device is not.
    meter.finish();
    if (status == 0 && !stopUsing(&link, device.address)) status = 1;
    close(link.fd);
    if (status == 0) printResult("daemon", row, meter);
    return status;
}
