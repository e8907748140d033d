/*
 * Plays the remote end of the link for tests, as plain ENet packets or as TLS carried inside them.
 * ENet has no thread of its own here: the waiting calls drive it through service(), which copies
 * received packets into `pending`, and receive() or the TLS read callback takes them from the
 * front. A connection must be made with acceptConnect() or connectTo() before anything is sent.
 * After tlsHandshake() the frame calls go through TLS, before it straight over packets.
 */
#include "link_peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <lz4.h>
#include <map>
#include <mutex>

namespace {

// Steady time, so deadlines hold when the wall clock is changed; only differences between two
// values mean anything.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ENet's host has no user pointer: the largest datagram seen, per host.
std::mutex largestMutex;
// Points at each LinkPeer's own `largest`, so an entry must not outlive its object. Guarded by
// largestMutex.
std::map<ENetHost*, size_t*> largestByHost;

// ENet calls this for each datagram before parsing it; returning 0 lets ENet go on to handle it.
// An unknown host gets a null entry from the map, hence the check.
int recordSize(ENetHost* host, ENetEvent*) {
    std::lock_guard<std::mutex> lock(largestMutex);
    size_t* largest = largestByHost[host];
    if (largest && host->receivedDataLength > *largest) *largest = host->receivedDataLength;
    return 0;
}

// Reads byte by byte, so neither alignment nor the machine's byte order matters: 2c 01 00 00 gives
// 300.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

LinkPeer::LinkPeer(int socket) {
    // A static initialiser runs once per process, so ENet is set up by the first LinkPeer only.
    static bool initialised = (enet_initialize(), true);
    (void)initialised;
    host = enet_host_create(nullptr, 1, 1, 0, 0);
    // ENet has opened a socket of its own; it is closed and the given one put in its place. From
    // here the host owns that socket, and enet_host_destroy closes it.
    enet_socket_destroy(host->socket);
    host->socket = socket;
    // ENet reads until the socket is empty, so on a blocking socket enet_host_service would hang
    // instead of keeping to its timeout.
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_get_address(socket, &host->address);
    {
        std::lock_guard<std::mutex> lock(largestMutex);
        largestByHost[host] = &largest;
    }
    host->intercept = recordSize;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
}

LinkPeer::~LinkPeer() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    {
        std::lock_guard<std::mutex> lock(largestMutex);
        // Erased before the host is freed, since a later host could get the same address.
        largestByHost.erase(host);
    }
    enet_host_destroy(host);
}

// Returns true for one event of any kind. A received packet is already copied to `pending` and
// destroyed by then, so callers must not touch event.packet. Even with `ms` 0 one round of up to
// 10 ms is made.
bool LinkPeer::service(ENetEvent& event, int ms) {
    int64_t deadline = nowMs() + ms;
    do {
        int rc = enet_host_service(host, &event, 10);
        if (rc < 0) return false;
        if (rc > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                pending.emplace_back(event.packet->data,
                                     event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
            }
            return true;
        }
    } while (nowMs() < deadline);
    return false;
}

bool LinkPeer::acceptConnect(int ms) {
    ENetEvent event;
    int64_t deadline = nowMs() + ms;
    while (nowMs() < deadline)
        if (service(event, int(deadline - nowMs())) && event.type == ENET_EVENT_TYPE_CONNECT) {
            peer = event.peer;
            return true;
        }
    return false;
}

bool LinkPeer::connectTo(const sockaddr_in& daemon, int ms) {
    // ENet keeps the host in network order but the port in the machine's order, so only the port
    // is converted.
    ENetAddress address{daemon.sin_addr.s_addr, ntohs(daemon.sin_port)};
    // Only starts the connect; the exchange itself takes place in service(). Null means that the
    // host's single peer slot is taken.
    peer = enet_host_connect(host, &address, 1, 0);
    if (!peer) return false;
    ENetEvent event;
    int64_t deadline = nowMs() + ms;
    while (nowMs() < deadline)
        if (service(event, int(deadline - nowMs())) && event.type == ENET_EVENT_TYPE_CONNECT)
            return true;
    return false;
}

bool LinkPeer::send(const Packet& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    // On success ENet owns the packet and frees it; on failure it is still ours to destroy.
    if (enet_peer_send(peer, 0, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    // Sends now, as otherwise the packet would wait for the next service() call.
    enet_host_flush(host);
    return true;
}

bool LinkPeer::receive(Packet& out, int ms) {
    int64_t deadline = nowMs() + ms;
    // Packets that came in during an earlier wait are handed out first, even when `ms` is 0 or the
    // peer has since disconnected.
    while (pending.empty()) {
        ENetEvent event;
        if (nowMs() >= deadline) return false;
        if (service(event, int(deadline - nowMs())) && event.type == ENET_EVENT_TYPE_DISCONNECT)
            return false;
    }
    out = std::move(pending.front());
    pending.erase(pending.begin());
    return true;
}

bool LinkPeer::disconnected(int ms) {
    int64_t deadline = nowMs() + ms;
    while (nowMs() < deadline) {
        ENetEvent event;
        if (service(event, int(deadline - nowMs())) && event.type == ENET_EVENT_TYPE_DISCONNECT)
            return true;
    }
    return false;
}

int LinkPeer::bioSend(void* context, const unsigned char* bytes, size_t length) {
    auto* self = static_cast<LinkPeer*>(context);
    return self->send(Packet(bytes, bytes + length)) ? int(length) : -1;
}

// TLS reads the record header first, then exactly the rest of the packet.
int LinkPeer::bioReceive(void* context, unsigned char* bytes, size_t length) {
    auto* self = static_cast<LinkPeer*>(context);
    if (self->pending.empty()) {
        Packet next;
        if (!self->receive(next, self->tlsDeadlineMs)) return MBEDTLS_ERR_SSL_TIMEOUT;
        // receive() has taken the packet off the queue; it goes back to the front so that a new
        // packet and a partly read one are handled alike below.
        self->pending.insert(self->pending.begin(), std::move(next));
    }
    Packet& front = self->pending.front();
    // For a 100-byte packet, a read of 5 leaves the offset at 5; a read of 95 then finishes it,
    // and the packet is dropped and the offset reset.
    size_t left = front.size() - self->pendingOffset;
    size_t n = length < left ? length : left;
    memcpy(bytes, front.data() + self->pendingOffset, n);
    self->pendingOffset += n;
    if (self->pendingOffset == front.size()) {
        self->pending.erase(self->pending.begin());
        self->pendingOffset = 0;
    }
    return int(n);
}

bool LinkPeer::tlsHandshake(const std::string& certFile, const std::string& keyFile) {
    // From here on sendFrame() and receiveFrame() use TLS.
    tls = true;
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0) return false;
    mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
    if (!certFile.empty()) {
        if (mbedtls_x509_crt_parse_file(&cert, certFile.c_str()) != 0 ||
            mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), nullptr) != 0 ||
            mbedtls_ssl_conf_own_cert(&config, &cert, &key) != 0)
            return false;
    }
    if (mbedtls_ssl_setup(&ssl, &config) != 0) return false;
    // No timed receive callback is given; bioReceive does the waiting itself, bounded by
    // tlsDeadlineMs, which is 5000 until tlsReadExactly() changes it.
    mbedtls_ssl_set_bio(&ssl, this, bioSend, bioReceive, nullptr);
    int rc;
    do
        rc = mbedtls_ssl_handshake(&ssl);
    while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
    return rc == 0;
}

bool LinkPeer::tlsWrite(const Packet& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may accept only part of the data, so the loop goes on from where it stopped.
        int rc = mbedtls_ssl_write(&ssl, bytes.data() + done, bytes.size() - done);
        if (rc <= 0) return false;
        done += size_t(rc);
    }
    return true;
}

bool LinkPeer::tlsReadExactly(uint8_t* out, size_t length, int ms) {
    // Bounds each wait for a packet, not the read as a whole, and stays in force for later TLS
    // reads.
    tlsDeadlineMs = ms;
    size_t done = 0;
    while (done < length) {
        int rc = mbedtls_ssl_read(&ssl, out + done, length - done);
        if (rc <= 0) return false;
        done += size_t(rc);
    }
    return true;
}

bool LinkPeer::sendFrame(const Packet& message) {
    // The first four bytes stay zero, meaning not compressed; the next four hold the size, low
    // byte first. A 300-byte message gets 00 00 00 00 2c 01 00 00.
    Packet frame(8, 0);
    uint32_t size = uint32_t(message.size());
    for (int i = 0; i < 4; ++i)
        frame[4 + i] = uint8_t(size >> (8 * i));
    frame.insert(frame.end(), message.begin(), message.end());
    return tls ? tlsWrite(frame) : send(frame);
}

bool LinkPeer::receiveFrame(Packet& message, int ms) {
    uint8_t header[8];
    Packet body;
    if (tls) {
        if (!tlsReadExactly(header, 8, ms)) return false;
        uint32_t compressed = le32(header), size = le32(header + 4);
        // The first header field is the compressed length and 0 for a raw body, so it decides how
        // many bytes follow on the stream. Without TLS the packet's own end marks the end of the
        // body.
        body.resize(compressed ? compressed : size);
        if (!tlsReadExactly(body.data(), body.size(), ms)) return false;
    } else {
        Packet packet;
        if (!receive(packet, ms) || packet.size() < 8) return false;
        memcpy(header, packet.data(), 8);
        body.assign(packet.begin() + 8, packet.end());
    }
    uint32_t compressed = le32(header), size = le32(header + 4);
    if (!compressed) {
        message = std::move(body);
        return message.size() == size;
    }
    message.resize(size);
    int n =
        LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                            reinterpret_cast<char*>(message.data()), int(body.size()), int(size));
    // LZ4 returns the number of bytes decoded or a negative error, so anything but the announced
    // size is a failure.
    return n == int(size);
}
