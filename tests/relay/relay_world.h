// Test parties for the relay link, written from the datagram tables with their own offsets
// (not with the daemon's codec): a rendezvous server and a remote peer, both on the veth
// addresses of a private network namespace that the test process enters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

// Moves this process into a new network namespace with lo up and the veth pair rl-a
// (198.18.0.1/24) and rl-b (198.18.0.2/24); once per process. The namespace ends with it.
void enterRelayNamespace();

extern const char* const RL_ADDRESS_A; // 198.18.0.1
extern const char* const RL_ADDRESS_B; // 198.18.0.2

sockaddr_in rlAddress(const char* ip, uint16_t port);
int boundUdpSocket(const char* ip, uint16_t port = 0);
uint16_t portOf(int socket);

// Blowfish-CFB64 with the fixed IV, read from the cipher table independently.
void testCipher(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out);
void testRandom(uint8_t* bytes, size_t count);

class TestRendezvousServer {
  public:
    struct Announcement {
        uint32_t id;
        uint8_t key[32]; // the daemon's announcement key
        sockaddr_in from;
        uint8_t relayId[16];
        uint8_t pin[4];
        sockaddr_in local; // as the daemon announced it
        uint8_t mode;
    };

    explicit TestRendezvousServer(const char* ip);
    ~TestRendezvousServer();
    uint16_t port() const;

    // Waits until `count` announcements were accepted; false after ANNOUNCEMENT_WAIT_MS.
    bool waitAnnouncements(size_t count);
    Announcement announcement(size_t index);
    size_t hellos();
    size_t keepalives();
    bool waitKeepalives(size_t count, int ms);

    void setAckKeepalives(bool on) { ackKeepalives = on; }
    // The next announcement is refused; the local address it named is recorded.
    void refuseNext() { refuseOne = true; }
    std::vector<uint32_t> refusedLocals() {
        std::lock_guard<std::mutex> lock(mutex);
        return refused;
    }
    // RV_PEER_REQUEST to the daemon of announcement `a`.
    void sendPeerRequest(const Announcement& a, const uint8_t* peerKey, sockaddr_in endpoint1,
                         sockaddr_in endpoint2);
    // Any 90 bytes to the daemon's announcement socket, from the server's own address.
    void sendRaw(const Announcement& a, const uint8_t* datagram);

  private:
    void serve();
    int socket = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> ackKeepalives{true};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Announcement> accepted;
    std::vector<uint32_t> refused;
    std::atomic<bool> refuseOne{false};
    size_t helloCount = 0, keepaliveCount = 0;
    uint32_t nextId = 0x51000001;
    std::vector<std::pair<sockaddr_in, std::vector<uint8_t>>> pendingKeys; // per HELLO source
    std::thread thread;
};

// The remote side of a punch: its own socket, announcement id, key and relay id.
class TestPeer {
  public:
    explicit TestPeer(const char* ip);
    ~TestPeer();
    int socket;
    uint32_t id = 0x7e000042;
    uint8_t key[32];
    uint8_t relayId[16];
    sockaddr_in address;
    // One datagram deciphered with the peer's key, within `ms`; false on timeout.
    bool receive(uint8_t* plain, sockaddr_in* from, int ms);
    // Receives until one of `type` arrives (others dropped); false on timeout.
    bool receiveType(uint8_t type, uint8_t* plain, sockaddr_in* from, int ms);
    void send(const uint8_t* plain, const sockaddr_in& to, const uint8_t* daemonKey);
    // The peer's RV_PUNCH, RV_PUNCH_REPLY (echoing `serial`) and RV_PUNCH_ACK.
    void sendPunch(const sockaddr_in& to, const uint8_t* daemonKey);
    void sendPunchReply(const sockaddr_in& to, const uint8_t* daemonKey, const uint8_t* serial);
    void sendPunchAck(const sockaddr_in& to, const uint8_t* daemonKey);
    // Gives the socket up (to an ENet host).
    int release() {
        int s = socket;
        socket = -1;
        return s;
    }
};
