/*
 * Plays the far side of the relay link: a private network, a rendezvous server on its own thread,
 * and a peer that a test moves step by step. The server agrees a key with each source that sends a
 * clear hello, deciphers what follows with it, and records announcements and keepalives, for which
 * tests wait on a condition variable. sendPeerRequest then tells the daemon of a peer's key and
 * endpoints, after which TestPeer and daemon exchange punches directly. The namespace has to be
 * entered before the sockets are made, since a socket stays in the one it was created in.
 */
#include "relay_world.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mbedtls/blowfish.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

const char* const RL_ADDRESS_A = "198.18.0.1";
const char* const RL_ADDRESS_B = "198.18.0.2";

void enterRelayNamespace() {
    static bool entered = false;
    if (entered) return;
    // unshare moves the calling thread; threads and shell commands started afterwards inherit the
    // new namespace, so this has to come before any server or relay thread.
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "needs root";
    const char* commands[] = {
        "ip link set lo up",
        "ip link add rl-a type veth peer name rl-b",
        "ip addr add 198.18.0.1/24 dev rl-a",
        "ip addr add 198.18.0.2/24 dev rl-b",
        "ip link set rl-a up",
        "ip link set rl-b up",
    };
    for (const char* command : commands)
        ASSERT_EQ(0, system(command)) << command;
    entered = true;
}

sockaddr_in rlAddress(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int boundUdpSocket(const char* ip, uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = rlAddress(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

uint16_t portOf(int s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// The key is 256 bits, 32 bytes. CFB works as a stream, so 90 bytes stay 90 although the block is
// 8: eleven full blocks and 2 bytes over.
void testCipher(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) {
    mbedtls_blowfish_context bf;
    mbedtls_blowfish_init(&bf);
    mbedtls_blowfish_setkey(&bf, key, 256);
    // The library advances iv and offset as it goes. Fresh copies for each call let every datagram
    // be deciphered alone, whatever was lost before it.
    unsigned char iv[8] = {0x5e, 0x2a, 0x94, 0xc1, 0x3b, 0xd8, 0xf0, 0x6e};
    size_t offset = 0;
    mbedtls_blowfish_crypt_cfb64(&bf, encrypt ? MBEDTLS_BLOWFISH_ENCRYPT : MBEDTLS_BLOWFISH_DECRYPT,
                                 90, &offset, iv, in, out);
    mbedtls_blowfish_free(&bf);
}

void testRandom(uint8_t* bytes, size_t count) {
    ASSERT_EQ(ssize_t(count), getrandom(bytes, count, 0));
}

namespace {

int rng(void*, unsigned char* output, size_t length) {
    return getrandom(output, length, 0) == ssize_t(length) ? 0 : -1;
}

// Waits up to ms for one datagram. A shorter one is consumed and gives false; a longer one is cut
// to 90 bytes by recvfrom and accepted. d needs room for 90 bytes.
bool receiveFrom(int s, uint8_t* d, sockaddr_in* from, int ms) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    socklen_t length = sizeof *from;
    return recvfrom(s, d, 90, 0, reinterpret_cast<sockaddr*>(from), &length) == 90;
}

void sendTo(int s, const uint8_t* d, const sockaddr_in& to) {
    sendto(s, d, 90, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// An enciphered datagram begins with byte 1 just as often as with any other: the fixed IV
// gives every datagram of one type under one key the same first byte, so one key in 256
// makes each keepalive (or the announce) of that announcement start with 1. Only the clear
// RV_HELLO has its unnamed bytes (1-4, 37-89) all zero.
bool isClearHello(const uint8_t* d) {
    // The range is half-open: zero(1, 5) checks bytes 1 to 4 and zero(37, 90) bytes 37 to 89, 57
    // bytes in all, so an enciphered datagram is most unlikely to pass by chance.
    auto zero = [d](int from, int to) {
        return std::all_of(d + from, d + to, [](uint8_t b) { return b == 0; });
    };
    return d[0] == 1 && zero(1, 5) && zero(37, 90);
}

} // namespace

TestRendezvousServer::TestRendezvousServer(const char* ip) {
    socket = boundUdpSocket(ip);
    thread = std::thread([this] { serve(); });
}

// The thread notices stop within about 50 ms, its receive timeout. Joining before the close keeps
// it from using a closed descriptor.
TestRendezvousServer::~TestRendezvousServer() {
    stop = true;
    thread.join();
    close(socket);
}

uint16_t TestRendezvousServer::port() const {
    return portOf(socket);
}

void TestRendezvousServer::serve() {
    mbedtls_ecp_group group;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_CURVE25519);
    mbedtls_mpi secret;
    mbedtls_ecp_point publicPoint;
    mbedtls_mpi_init(&secret);
    mbedtls_ecp_point_init(&publicPoint);
    mbedtls_ecdh_gen_public(&group, &secret, &publicPoint, rng, nullptr);
    uint8_t ownPublic[32];
    // mbedtls writes the number high byte first, where X25519's usual wire form is low byte first.
    // The daemon's key is read below in the same order, and both sides have to agree on it.
    mbedtls_mpi_write_binary(&publicPoint.X, ownPublic, 32);

    while (!stop) {
        uint8_t d[90], plain[90];
        sockaddr_in from{};
        if (!receiveFrom(socket, d, &from, 50)) continue;
        if (isClearHello(d)) { // bytes 5-36 the daemon's public key
            mbedtls_ecp_point theirs;
            mbedtls_mpi shared;
            mbedtls_ecp_point_init(&theirs);
            mbedtls_mpi_init(&shared);
            mbedtls_mpi_read_binary(&theirs.X, d + 5, 32);
            // Just the X coordinate travels; Z has to be 1 for the library to take the point as
            // affine.
            mbedtls_mpi_lset(&theirs.Z, 1);
            std::vector<uint8_t> key(32);
            int rc = mbedtls_ecdh_compute_shared(&group, &shared, &theirs, &secret, rng, nullptr);
            mbedtls_mpi_write_binary(&shared, key.data(), 32);
            mbedtls_mpi_free(&shared);
            mbedtls_ecp_point_free(&theirs);
            if (rc != 0) continue;
            uint32_t id;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++helloCount;
                id = nextId++;
                pendingKeys.emplace_back(from, key);
            }
            // Sent in clear, as the daemon needs this public key to derive the shared one. The id
            // goes high byte first: 0x51000001 becomes 51 00 00 01.
            uint8_t reply[90] = {2, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                 uint8_t(id)};
            memcpy(reply + 5, ownPublic, 32);
            sendTo(socket, reply, from);
            continue;
        }
        // Everything else is enciphered with the key agreed with that source.
        std::vector<uint8_t> key;
        Announcement* standing = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& a : accepted)
                if (sameAddress(a.from, from)) standing = &a;
            // There is no break: a later entry for the same address replaces an earlier one, so
            // the newest hello's key is used.
            for (auto& p : pendingKeys)
                if (sameAddress(p.first, from)) key = p.second;
        }
        if (key.empty()) continue;
        testCipher(false, key.data(), d, plain);
        if (plain[0] == 3) { // RV_ANNOUNCE
            Announcement a{};
            a.id = uint32_t(plain[1]) << 24 | uint32_t(plain[2]) << 16 | uint32_t(plain[3]) << 8 |
                   plain[4];
            memcpy(a.key, key.data(), 32);
            a.from = from;
            memcpy(a.relayId, plain + 5, 16);
            memcpy(a.pin, plain + 21, 4);
            a.mode = plain[29];
            a.local.sin_family = AF_INET;
            memcpy(&a.local.sin_port, plain + 30, 2);
            memcpy(&a.local.sin_addr.s_addr, plain + 32, 4);
            uint8_t reply[90] = {4};
            {
                std::lock_guard<std::mutex> lock(mutex);
                // exchange reads and clears the flag in one step, so one refuseNext call refuses
                // one announcement.
                bool refuse = refuseOne.exchange(false);
                if (refuse) refused.push_back(a.local.sin_addr.s_addr);
                reply[9] = refuse ? 0 : 2; // any non-zero status accepts
                if (!refuse) accepted.push_back(a);
            }
            uint8_t cipher[90];
            testCipher(true, key.data(), reply, cipher);
            sendTo(socket, cipher, from);
            changed.notify_all();
        } else if (plain[0] == 5 && standing) { // RV_KEEPALIVE
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++keepaliveCount;
            }
            changed.notify_all();
            if (!ackKeepalives) continue;
            uint8_t reply[90] = {10}, cipher[90];
            testCipher(true, key.data(), reply, cipher);
            sendTo(socket, cipher, from);
        }
    }
    mbedtls_ecp_point_free(&publicPoint);
    mbedtls_mpi_free(&secret);
    mbedtls_ecp_group_free(&group);
}

// Every announcement begins with the daemon asking the kernel for its local addresses, which waits
// for the kernel's network configuration lock: another suite tearing down network namespaces held
// it for 8.6 s here. So this wait only guards against a hang; it measures nothing.
constexpr int ANNOUNCEMENT_WAIT_MS = 30000;

// Counts from the server's start, so 2 waits for the announcement after the first and returns at
// once if it is already there.
bool TestRendezvousServer::waitAnnouncements(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ANNOUNCEMENT_WAIT_MS),
                            [&] { return accepted.size() >= count; });
}

bool TestRendezvousServer::waitKeepalives(size_t count, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return keepaliveCount >= count; });
}

// Returns a copy, as the thread may grow the vector. An index not yet accepted makes at() throw,
// so wait for index + 1 announcements first.
TestRendezvousServer::Announcement TestRendezvousServer::announcement(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted.at(index);
}

size_t TestRendezvousServer::hellos() {
    std::lock_guard<std::mutex> lock(mutex);
    return helloCount;
}

size_t TestRendezvousServer::keepalives() {
    std::lock_guard<std::mutex> lock(mutex);
    return keepaliveCount;
}

// Enciphered with the announcement's key and sent from the server's own socket. The peer's key
// takes bytes 5 to 36, the endpoints 37 to 42 and 43 to 48, each a port and an address in network
// order.
void TestRendezvousServer::sendPeerRequest(const Announcement& a, const uint8_t* peerKey,
                                           sockaddr_in endpoint1, sockaddr_in endpoint2) {
    uint8_t plain[90] = {7}, cipher[90];
    memcpy(plain + 5, peerKey, 32);
    memcpy(plain + 37, &endpoint1.sin_port, 2);
    memcpy(plain + 39, &endpoint1.sin_addr.s_addr, 4);
    memcpy(plain + 43, &endpoint2.sin_port, 2);
    memcpy(plain + 45, &endpoint2.sin_addr.s_addr, 4);
    testCipher(true, a.key, plain, cipher);
    sendTo(socket, cipher, a.from);
}

void TestRendezvousServer::sendRaw(const Announcement& a, const uint8_t* datagram) {
    sendTo(socket, datagram, a.from);
}

TestPeer::TestPeer(const char* ip) {
    socket = boundUdpSocket(ip);
    address = rlAddress(ip, portOf(socket));
    testRandom(key, sizeof key);
    testRandom(relayId, sizeof relayId);
}

TestPeer::~TestPeer() {
    if (socket >= 0) close(socket);
}

bool TestPeer::receive(uint8_t* plain, sockaddr_in* from, int ms) {
    uint8_t d[90];
    if (!receiveFrom(socket, d, from, ms)) return false;
    testCipher(false, key, d, plain);
    return true;
}

// Receives in slices of 50 ms, so it can overrun ms by about that much. On false, plain may hold a
// datagram of another type.
bool TestPeer::receiveType(uint8_t type, uint8_t* plain, sockaddr_in* from, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (receive(plain, from, 50) && plain[0] == type) return true;
    }
    return false;
}

// Each direction uses the receiver's key: the daemon's here, the peer's own in receive.
void TestPeer::send(const uint8_t* plain, const sockaddr_in& to, const uint8_t* daemonKey) {
    uint8_t cipher[90];
    testCipher(true, daemonKey, plain, cipher);
    sendTo(socket, cipher, to);
}

void TestPeer::sendPunch(const sockaddr_in& to, const uint8_t* daemonKey) {
    uint8_t d[90] = {8, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    memcpy(d + 5, relayId, 16);
    memcpy(d + 21, key, 32);
    // Copies 11 characters without a terminator; the rest of the 37-byte field is zero from the
    // initializer and ends the string.
    memcpy(d + 53, "PEER-SERIAL", 11);
    send(d, to, daemonKey);
}

void TestPeer::sendPunchReply(const sockaddr_in& to, const uint8_t* daemonKey,
                              const uint8_t* serial) {
    uint8_t d[90] = {9, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    memcpy(d + 5, relayId, 16);
    // Unlike in the punch, the serial comes before the key: bytes 21 to 57, then 58 to 89, which
    // fills the datagram exactly.
    memcpy(d + 21, serial, 37);
    memcpy(d + 58, key, 32);
    send(d, to, daemonKey);
}

void TestPeer::sendPunchAck(const sockaddr_in& to, const uint8_t* daemonKey) {
    uint8_t d[90] = {11, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    send(d, to, daemonKey);
}
