#include "relay/relay_timing.h"
#include "relay/rendezvous_client.h"
#include "relay_world.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <unistd.h>

namespace {

struct Handover {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    uint8_t role = 0xff;
    sockaddr_in peer{};
    sockaddr_in local{};
    uint8_t peerRelayId[16] = {};
} handover;

void recordHandover(int socket, const sockaddr_storage* peer, const sockaddr_storage* local,
                    const uint8_t* peerRelayId, uint8_t role, void*, const std::atomic<uint8_t>*) {
    std::lock_guard<std::mutex> lock(handover.mutex);
    ++handover.count;
    handover.role = role;
    memcpy(&handover.peer, peer, sizeof handover.peer);
    memcpy(&handover.local, local, sizeof handover.local);
    memcpy(handover.peerRelayId, peerRelayId, 16);
    close(socket);
    handover.cv.notify_all();
}

int testDrbg(void*, unsigned char* output, size_t length) {
    return getrandom(output, length, 0) == ssize_t(length) ? 0 : -1;
}

void serialForTest(char* buffer, size_t size) {
    strncpy(buffer, "TEST-SERIAL-0123", size - 1);
    buffer[size - 1] = 0;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

class RendezvousClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enterRelayNamespace();
        // Short enough for a quick suite, long enough that a loaded machine does not lose a
        // keepalive (loss is declared after three keepalive periods without an answer).
        RelayTiming fast;
        fast.napMs = 100;
        fast.receiveTimeoutMs = 200;
        setRelayTimingForTesting(fast);
        server = std::make_unique<TestRendezvousServer>(RL_ADDRESS_A);
        std::lock_guard<std::mutex> lock(handover.mutex);
        handover.count = 0;
        handover.role = 0xff;
    }
    void TearDown() override {
        if (client) rendezvousClientStop(client);
        server.reset();
        setRelayTimingForTesting(RelayTiming{});
    }
    void startClient() {
        const uint8_t pin[4] = {9, 8, 7, 6};
        client = rendezvousClientCreate(relayId, pin, RL_ADDRESS_A,
                                        std::to_string(server->port()).c_str());
        client->newPeerCallback = recordHandover;
        client->serverSerialCallback = serialForTest;
        client->random = testDrbg;
        ASSERT_EQ(0, rendezvousClientStart(client));
    }
    bool waitHandover(int ms) {
        std::unique_lock<std::mutex> lock(handover.mutex);
        return handover.cv.wait_for(lock, std::chrono::milliseconds(ms),
                                    [] { return handover.count > 0; });
    }
    std::unique_ptr<TestRendezvousServer> server;
    RendezvousClient* client = nullptr;
    uint8_t relayId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

} // namespace

TEST_F(RendezvousClientTest, AnnouncesIdentityAndLocalEndpoint) {
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(1));
    auto a = server->announcement(0);
    EXPECT_EQ(0, memcmp(a.relayId, relayId, 16));
    const uint8_t pin[4] = {9, 8, 7, 6};
    EXPECT_EQ(0, memcmp(a.pin, pin, 4));
    EXPECT_EQ(1, a.mode);
    EXPECT_TRUE(same(a.local, a.from)) << "the announced endpoint is the announcing socket";
    // Keepalives answered: the announcement stands past several intervals.
    ASSERT_TRUE(server->waitKeepalives(3, 15000));
    EXPECT_EQ(1u, server->hellos());
}

TEST_F(RendezvousClientTest, LostKeepalivesGiveANewAnnouncementFromANewPort) {
    server->setAckKeepalives(false);
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(2));
    auto first = server->announcement(0), second = server->announcement(1);
    EXPECT_NE(first.from.sin_port, second.from.sin_port);
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(0, memcmp(first.key, second.key, 32)) << "a new key pair for every run";
}

TEST_F(RendezvousClientTest, RefusalMovesToTheNextLocalAddress) {
    server->refuseNext();
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(1));
    ASSERT_EQ(1u, server->refusedLocals().size());
    EXPECT_NE(server->refusedLocals()[0], server->announcement(0).local.sin_addr.s_addr);
    EXPECT_EQ(2u, server->hellos()) << "the second local address, without a wait";
}

// Both punches get through: each side answers the other's punch; the daemon takes Server Mode.
TEST_F(RendezvousClientTest, BothPunchesGiveServerMode) {
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(1));
    auto a = server->announcement(0);
    TestPeer peer(RL_ADDRESS_B);
    // Endpoint 2 is unusable: the daemon still punches endpoint 1.
    server->sendPeerRequest(a, peer.key, peer.address, rlAddress("0.0.0.0", 0));
    uint8_t d[90];
    sockaddr_in from;
    ASSERT_TRUE(peer.receiveType(8, d, &from, 3000));
    EXPECT_TRUE(same(from, a.from));
    EXPECT_EQ(a.id, uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4]);
    EXPECT_EQ(0, memcmp(d + 5, relayId, 16));
    EXPECT_EQ(0, memcmp(d + 21, a.key, 32));
    EXPECT_STREQ("TEST-SERIAL-0123", reinterpret_cast<char*>(d + 53));
    uint8_t daemonSerial[37];
    memcpy(daemonSerial, d + 53, 37);

    peer.sendPunch(a.from, a.key);
    ASSERT_TRUE(peer.receiveType(9, d, &from, 3000));
    EXPECT_EQ(0, memcmp(d + 21, "PEER-SERIAL", 11)) << "the peer's serial field echoed";
    EXPECT_EQ(0, memcmp(d + 58, a.key, 32));
    peer.sendPunchReply(a.from, a.key, daemonSerial);

    ASSERT_TRUE(waitHandover(3000));
    EXPECT_EQ(RELAY_SERVER_MODE, handover.role);
    EXPECT_TRUE(same(handover.peer, peer.address));
    EXPECT_EQ(0, memcmp(handover.peerRelayId, peer.relayId, 16));
    EXPECT_TRUE(same(handover.local, a.from));
    // Announced again at once, under a new id and key.
    ASSERT_TRUE(server->waitAnnouncements(2));
    EXPECT_NE(a.id, server->announcement(1).id);
}

// Only the daemon's punch gets through: it takes the peer from the reply and acknowledges.
TEST_F(RendezvousClientTest, OnlyTheDaemonsPunchGivesServerMode) {
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(1));
    auto a = server->announcement(0);
    TestPeer peer(RL_ADDRESS_B);
    server->sendPeerRequest(a, peer.key, peer.address, peer.address);
    uint8_t d[90];
    sockaddr_in from;
    ASSERT_TRUE(peer.receiveType(8, d, &from, 3000));
    uint8_t serial[37];
    memcpy(serial, d + 53, 37);
    peer.sendPunchReply(a.from, a.key, serial);
    ASSERT_TRUE(peer.receiveType(11, d, &from, 3000));
    EXPECT_EQ(a.id, uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4]);
    ASSERT_TRUE(waitHandover(3000));
    EXPECT_EQ(RELAY_SERVER_MODE, handover.role);
    EXPECT_TRUE(same(handover.peer, peer.address));
}

// Only the peer's punch gets through: the daemon answers and the peer's ack makes it Client Mode.
TEST_F(RendezvousClientTest, OnlyThePeersPunchGivesClientMode) {
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(1));
    auto a = server->announcement(0);
    TestPeer peer(RL_ADDRESS_B);
    int blackHole = boundUdpSocket(RL_ADDRESS_B);
    server->sendPeerRequest(a, peer.key, rlAddress(RL_ADDRESS_B, portOf(blackHole)),
                            rlAddress(RL_ADDRESS_B, portOf(blackHole)));
    usleep(100 * 1000);
    peer.sendPunch(a.from, a.key);
    uint8_t d[90];
    sockaddr_in from;
    ASSERT_TRUE(peer.receiveType(9, d, &from, 3000));
    // A second punch after the first was answered gets no reply.
    peer.sendPunch(a.from, a.key);
    EXPECT_FALSE(peer.receiveType(9, d, &from, 300));
    peer.sendPunchAck(a.from, a.key);
    ASSERT_TRUE(waitHandover(3000));
    EXPECT_EQ(RELAY_CLIENT_MODE, handover.role);
    close(blackHole);
}

// The cipher has no check value: a stranger's datagrams decipher to every type in turn. None
// of them may hand the path over or end the announcement.
TEST_F(RendezvousClientTest, StrangersCannotTakeThePath) {
    startClient();
    ASSERT_TRUE(server->waitAnnouncements(1));
    auto a = server->announcement(0);
    TestPeer stranger(RL_ADDRESS_B);
    for (int round = 0; round < 2; ++round) {
        for (int first = 0; first < 256; ++first) {
            uint8_t d[90];
            testRandom(d, sizeof d);
            d[0] = uint8_t(first);
            sendto(stranger.socket, d, 90, 0, reinterpret_cast<const sockaddr*>(&a.from),
                   sizeof a.from);
        }
        // Also well-formed punches under the daemon's key, but with no peer request.
        stranger.sendPunch(a.from, a.key);
        const uint8_t serial[37] = {'x'};
        stranger.sendPunchReply(a.from, a.key, serial);
        stranger.sendPunchAck(a.from, a.key);
    }
    // A genuine peer request for another key: the stranger's punches still do not count.
    TestPeer genuine(RL_ADDRESS_B);
    server->sendPeerRequest(a, genuine.key, genuine.address, genuine.address);
    stranger.sendPunch(a.from, a.key);
    uint8_t d[90];
    sockaddr_in from;
    EXPECT_FALSE(stranger.receiveType(9, d, &from, 500));
    size_t before = server->keepalives();
    ASSERT_TRUE(server->waitKeepalives(before + 2, 15000));
    EXPECT_EQ(0, handover.count);
    EXPECT_EQ(1u, server->hellos()) << "the announcement stands";
}

TEST_F(RendezvousClientTest, StopEndsPromptlyWhileWaitingForAServer) {
    const uint8_t pin[4] = {1, 1, 1, 1};
    // Nothing listens there: every announcement run fails and the client waits to retry.
    client = rendezvousClientCreate(relayId, pin, RL_ADDRESS_A, "9");
    client->random = testDrbg;
    client->newPeerCallback = recordHandover;
    ASSERT_EQ(0, rendezvousClientStart(client));
    usleep(300 * 1000);
    rendezvousClientStop(client);
    client = nullptr;
}
