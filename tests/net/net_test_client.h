// A minimal client for the net suites: builds frames by hand from the wire layout and reads
// the server's frames back, raw or LZ4.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nettest {

using Bytes = std::vector<uint8_t>;
using Tags = std::array<uint32_t, 5>;

// Little-endian: 99 is stored as 63 00 00 00 in hex. The vector does not grow, so at + 4 must not
// exceed its size.
inline void put32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Header (33 bytes) and payload.
inline Bytes message(uint8_t type, const Bytes& payload = {}, Tags tags = {},
                     uint32_t address = 0) {
    // The type is at 0, four reserved bytes at 1, five tags from 5 to 24, the address at 25 and
    // the payload size at 29. The reserved bytes stay 0.
    Bytes out(33 + payload.size(), 0);
    out[0] = type;
    for (int i = 0; i < 5; ++i)
        put32(out, 5 + 4 * i, tags[i]);
    put32(out, 25, address);
    put32(out, 29, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 33);
    return out;
}

// Both lengths are written as given and never checked against the body, so tests can build frames
// that lie about their size.
inline Bytes frame(uint32_t compressedSize, uint32_t size, const Bytes& body) {
    Bytes out(8, 0);
    put32(out, 0, compressedSize);
    put32(out, 4, size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A compressed size of 0 marks the body as raw.
inline Bytes rawFrame(const Bytes& msg) {
    return frame(0, uint32_t(msg.size()), msg);
}

inline Bytes lz4Frame(const Bytes& msg) {
    // With LZ4_compressBound bytes of room the compression cannot run out of space, even for
    // random input; the block is then cut to the length really used.
    Bytes block(LZ4_compressBound(int(msg.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(msg.data()),
                                 reinterpret_cast<char*>(block.data()), int(msg.size()),
                                 int(block.size()));
    block.resize(size_t(n));
    return frame(uint32_t(n), uint32_t(msg.size()), block);
}

struct Received {
    uint8_t type;
    uint32_t reserved;
    Tags tags;
    uint32_t address;
    uint32_t size;
    Bytes payload;
    bool compressed;
    uint32_t frameCompressedSize;
};

// Needs at least the 33 header bytes. The size field comes from the header while the payload is
// whatever follows it, and the two are not compared, so a test can check each on its own.
inline Received parse(const Bytes& msg, uint32_t compressedSize) {
    Received r{};
    r.type = msg[0];
    r.reserved = get32(&msg[1]);
    for (int i = 0; i < 5; ++i)
        r.tags[i] = get32(&msg[5 + 4 * i]);
    r.address = get32(&msg[25]);
    r.size = get32(&msg[29]);
    r.payload.assign(msg.begin() + 33, msg.end());
    r.compressed = compressedSize != 0;
    r.frameCompressedSize = compressedSize;
    return r;
}

// Reads exactly n bytes within the deadline; false on end of stream, error or time-out.
inline bool readFully(int fd, uint8_t* data, size_t n,
                      std::chrono::steady_clock::time_point until) {
    size_t done = 0;
    while (done < n) {
        // The remaining time is worked out anew on each round, so partial reads and interrupted
        // polls cannot stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t got = recv(fd, data + done, n - done, 0);
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// Decodes one frame as the server sent it.
inline std::optional<Received> readFrame(int fd, double seconds) {
    // One deadline covers both the length prefix and the body.
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    uint8_t header[8];
    if (!readFully(fd, header, 8, until)) return std::nullopt;
    uint32_t compressedSize = get32(header), size = get32(header + 4);
    // The body's length on the wire is the compressed size if there is one, otherwise the plain
    // size.
    Bytes body(compressedSize ? compressedSize : size);
    if (!readFully(fd, body.data(), body.size(), until)) return std::nullopt;
    if (!compressedSize) return parse(body, 0);
    Bytes msg(size);
    int n =
        LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                            reinterpret_cast<char*>(msg.data()), int(compressedSize), int(size));
    // A block that decodes to fewer bytes than the frame promised counts as a failure, just like a
    // corrupt one.
    if (n != int(size)) return std::nullopt;
    return parse(msg, compressedSize);
}

inline bool sendAll(int fd, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would kill the test process.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

class TestClient {
  public:
    TestClient() = default;
    explicit TestClient(int port, const char* host = "127.0.0.1") { connectTo(port, host); }
    ~TestClient() { close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connectTo(int port, const char* host = "127.0.0.1") {
        sockaddr_storage address{};
        socklen_t length;
        // A colon occurs only in IPv6 addresses, so it selects the address family. The host has to
        // be a numeric address, since inet_pton does not resolve names.
        if (strchr(host, ':')) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(uint16_t(port));
            inet_pton(AF_INET6, host, &a6->sin6_addr);
            length = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, host, &a4->sin_addr);
            length = sizeof *a4;
        }
        fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }

    // A receive buffer of about `bytes`: what the server sends beyond it waits on its side.
    void shrinkReceiveBuffer(int bytes) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    bool send(const Bytes& data) { return sendAll(fd, data); }
    bool sendMessage(const Bytes& msg) { return send(rawFrame(msg)); }

    // The next frame that is not a ping (pings are counted).
    std::optional<Received> next(double seconds = 30) {
        // Each frame gets the full time again, so a stream of pings can make the call last longer
        // than the given seconds.
        for (;;) {
            auto r = readFrame(fd, seconds);
            if (!r || r->type != 12) return r;
            ++pings;
        }
    }
    std::optional<Received> nextAny(double seconds = 30) { return readFrame(fd, seconds); }

    // True when the server closed the stream (or reset it) within the time.
    bool closedByServer(double seconds) {
        // Pending data is read and thrown away, because the end of the stream shows only behind
        // it. Frames a test still wants have to be read before this call.
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
        uint8_t scratch[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            ssize_t n = recv(fd, scratch, sizeof scratch, 0);
            if (n <= 0) return true;
        }
    }

    // Resetting fd to -1 makes a second call do nothing, so a test may close early and the
    // destructor can still run. The :: reaches the system call that this method's name hides.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int fd = -1;
    int pings = 0;
};

} // namespace nettest
