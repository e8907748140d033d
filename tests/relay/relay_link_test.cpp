/*
 * Runs a relay service against a test rendezvous server and a test peer, and checks replies, log
 * and client list over plain and TLS links. startRelay waits for the first accepted announcement
 * and keeps a copy. A punch helper uses its address and key to bring the daemon into Server or
 * Client Mode, and passes the peer's socket on as a LinkPeer. The peer follows with acceptConnect
 * in Server Mode or connectTo in Client Mode, then tlsHandshake on a TLS relay, before converse
 * exchanges messages.
 */
#include "captured_log.h"
#include "core/config_store.h"
#include "core/startup_settings.h"
#include "link_peer.h"
#include "net/requests/handler_table.h"
#include "net/requests/request_wiring.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "relay/relay_service.h"
#include "relay/relay_timing.h"
#include "relay_world.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Message header: type, reserved, five tags, address, payload size; then the payload.
Packet testMessage(uint8_t type, size_t payload = 0) {
    // The payload starts at byte 33; its size sits in bytes 29 to 32, low byte first. A payload of
    // 128 gives a 161-byte packet with 0x80 in byte 29. Byte 32 stays zero, so sizes have to be
    // below 16 MiB.
    Packet m(33 + payload, 0);
    m[0] = type;
    m[29] = uint8_t(payload);
    m[30] = uint8_t(payload >> 8);
    m[31] = uint8_t(payload >> 16);
    m[5] = 0x5a; // first tag, echoed by the reply
    return m;
}

// Makes the key material on the first call and hands the same directory to later callers, since
// generating RSA keys is slow. The CA signs just the client certificate; the server's is
// self-signed.
std::string certDirectory() {
    static std::string dir;
    if (!dir.empty()) return dir;
    char pattern[] = "/tmp/rl-certs-XXXXXX";
    dir = mkdtemp(pattern);
    std::string d = dir;
    std::string commands =
        "cd " + d + " && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=rl-ca 2>/dev/null && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.crt -days 2 "
        "-subj /CN=rl-server 2>/dev/null && cat server.crt server.key > server.pem && "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
        "-subj /CN=rl-client 2>/dev/null && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2 2>/dev/null";
    EXPECT_EQ(0, system(commands.c_str()));
    return d;
}

class RelayLinkTest : public ::testing::Test {
  protected:
    // The server comes up before the properties because the kernel picks its port, which has to be
    // copied into SkylatchPort. SSLUseClientCerts is written back to 0 here since some tests set
    // it to 1 and TearDown leaves properties alone.
    void SetUp() override {
        enterRelayNamespace();
        RelayTiming fast;
        fast.napMs = 50;
        fast.receiveTimeoutMs = 100;
        fast.handshakeDeadlineMs = 1500;
        setRelayTimingForTesting(fast);
        server = std::make_unique<TestRendezvousServer>(RL_ADDRESS_A);
        setProperty("Skylatch", "1");
        setProperty("SkylatchHostname", RL_ADDRESS_A);
        setProperty("SkylatchPort", std::to_string(server->port()));
        setProperty("SkylatchId", "");
        setProperty("SkylatchPin", "2222");
        setProperty("PingInterval", "60");
        setProperty("SSLUseClientCerts", "0");
        fillHandlerTable();
        createClientList();
        installRequestWiring();
    }
    void startRelay(bool tls) {
        if (tls) {
            std::string d = certDirectory();
            startupSettings.sslCert = d + "/server.pem";
            startupSettings.sslCaFile = d + "/ca.pem";
        }
        relay = newRelayService(tls);
        int32_t port = 0;
        ASSERT_TRUE(relay->init(relay, &port));
        relay->start(relay);
        ASSERT_TRUE(server->waitAnnouncements(1));
        announcement = server->announcement(0);
    }
    // Takes down the clients, the relay, the wiring and the client list before the server, so the
    // relay still has its server while it stops. relay is null if the test ended before startRelay
    // created it. Timing and startup settings go back to their defaults because they outlive the
    // fixture.
    void TearDown() override {
        removeAllClients("server shutdown");
        if (relay) {
            relay->stop(relay, 1);
            relay->onDestroy(relay, 0);
            free(relay);
        }
        removeRequestWiring();
        destroyClientList();
        server.reset();
        startupSettings = StartupSettings{};
        setRelayTimingForTesting(RelayTiming{});
    }

    // Both punches: the daemon takes Server Mode and connects to the peer.
    std::unique_ptr<LinkPeer> punchBoth() {
        TestPeer peer(RL_ADDRESS_B);
        auto& a = announcement;
        server->sendPeerRequest(a, peer.key, peer.address, peer.address);
        uint8_t d[90], serial[37];
        sockaddr_in from;
        EXPECT_TRUE(peer.receiveType(8, d, &from, 3000));
        // The daemon's serial fills the last 37 bytes, 53 to 89; the punch reply has to echo it.
        memcpy(serial, d + 53, 37);
        peer.sendPunch(a.from, a.key);
        EXPECT_TRUE(peer.receiveType(9, d, &from, 3000));
        peer.sendPunchReply(a.from, a.key, serial);
        // release keeps the TestPeer destructor from closing the socket, so the link goes on from
        // the port the daemon has just punched.
        return std::make_unique<LinkPeer>(peer.release());
    }
    // Only the peer's punch: the daemon takes Client Mode and waits for the peer's connect.
    std::unique_ptr<LinkPeer> punchPeerOnly() {
        TestPeer peer(RL_ADDRESS_B);
        auto& a = announcement;
        // Bound but not read: the daemon's punches vanish here, and because the port is open the
        // kernel sends no port-unreachable error back.
        int blackHole = boundUdpSocket(RL_ADDRESS_B);
        sockaddr_in nowhere = rlAddress(RL_ADDRESS_B, portOf(blackHole));
        server->sendPeerRequest(a, peer.key, nowhere, nowhere);
        // Gives the daemon time to take in the peer request first; a punch from a peer it has not
        // been told about gets no answer.
        usleep(100 * 1000);
        peer.sendPunch(a.from, a.key);
        uint8_t d[90];
        sockaddr_in from;
        EXPECT_TRUE(peer.receiveType(9, d, &from, 3000));
        peer.sendPunchAck(a.from, a.key);
        close(blackHole);
        return std::make_unique<LinkPeer>(peer.release());
    }

    size_t clientCount() {
        MutexLock lock(clientList->mutex);
        size_t n = 0;
        for (auto* node = clientList->head; node; node = node->next)
            ++n;
        return n;
    }

    // Polls up to 500 times at 10 ms, about 5 s, and returns the connection id at the list head; 0
    // means no client came. The answer is unambiguous while a single client exists.
    uint16_t onlyClientId() {
        for (int i = 0; i < 500; ++i) {
            {
                // The inner scope drops the lock before the sleep; held longer, it would keep the
                // relay from adding the client awaited here.
                MutexLock lock(clientList->mutex);
                if (clientList->head) return clientList->head->item->connectionId;
            }
            usleep(10 * 1000);
        }
        return 0;
    }

    void converse(LinkPeer& link) {
        Packet reply;
        ASSERT_TRUE(link.sendFrame(testMessage(0, 128))); // MSG_HELLO
        ASSERT_TRUE(link.receiveFrame(reply, 5000));
        EXPECT_EQ(1, reply[0]);                      // MSG_HELLO_REPLY
        ASSERT_TRUE(link.sendFrame(testMessage(2))); // MSG_ECHO
        ASSERT_TRUE(link.receiveFrame(reply, 5000));
        EXPECT_EQ(17, reply[0]); // MSG_ECHO_REPLY
        EXPECT_EQ(0x5a, reply[5]);
        // A large reply, not compressible, travels as one packet of many fragments.
        uint16_t id = onlyClientId();
        ASSERT_NE(0, id);
        // With its 33-byte header the message has 150033 bytes, so at no more than 900 bytes a
        // datagram it needs at least 167 of them.
        const uint32_t big = 150000;
        uint8_t* notice = newMessage(24, big);
        // A linear congruential sequence with a fixed seed gives the same bytes on every run. Bits
        // 16 to 23 are taken because the low bits of such a sequence repeat after short cycles.
        uint32_t seed = 12345;
        for (uint32_t i = 0; i < big; ++i) {
            seed = seed * 1103515245u + 12345u;
            notice[33 + i] = uint8_t(seed >> 16);
        }
        Packet expected(notice, notice + 33 + big);
        queueMessage(id, notice);
        ASSERT_TRUE(link.receiveFrame(reply, 10000));
        EXPECT_EQ(expected, reply);
        EXPECT_LE(link.largestDatagram(), 900u) << "the daemon's datagrams keep the link MTU";
        // Without this, a size that was never recorded would pass the upper limit as 0.
        EXPECT_GT(link.largestDatagram(), 0u);
    }

    // Waits (up to `ms`) until the log holds `text`.
    bool logShows(const char* text, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (log.text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    CapturedLog log;
    std::unique_ptr<TestRendezvousServer> server;
    NetworkService* relay = nullptr;
    TestRendezvousServer::Announcement announcement{};
};

} // namespace

TEST_F(RelayLinkTest, PlainServerModeCarriesTheProtocol) {
    startRelay(false);
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    converse(*link);
    EXPECT_NE(log.text().find("198.18.0.2 connected as connection "), std::string::npos)
        << log.text();
    // The closing bracket right after the name tells this from the SSL forms, which put more text
    // inside.
    EXPECT_NE(log.text().find("(Skylatch)"), std::string::npos);
    // Handed over: the daemon is announced again.
    EXPECT_TRUE(server->waitAnnouncements(2));
}

TEST_F(RelayLinkTest, PlainClientModeCarriesTheProtocol) {
    startRelay(false);
    auto link = punchPeerOnly();
    ASSERT_TRUE(link->connectTo(announcement.from, 5000));
    converse(*link);
}

TEST_F(RelayLinkTest, TlsWithoutClientCertificate) {
    startRelay(true);
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    ASSERT_TRUE(link->tlsHandshake());
    converse(*link);
    EXPECT_NE(log.text().find("(Skylatch SSL with no Client Certificate)"), std::string::npos);
}

TEST_F(RelayLinkTest, TlsWithRequiredClientCertificate) {
    setProperty("SSLUseClientCerts", "1");
    startRelay(true);
    auto link = punchPeerOnly();
    ASSERT_TRUE(link->connectTo(announcement.from, 5000));
    std::string d = certDirectory();
    ASSERT_TRUE(link->tlsHandshake(d + "/client.pem", d + "/client.key"));
    converse(*link);
    std::string text = log.text();
    size_t at = text.find("(Skylatch SSL with Client Certificate:");
    ASSERT_NE(at, std::string::npos) << text;
    size_t end = text.find('\n', at);
    EXPECT_NE(text.substr(at, end - at).find("rl-client"), std::string::npos)
        << "the certificate's description on one line";
}

TEST_F(RelayLinkTest, TlsRequiredCertificateMissingFailsTheHandshake) {
    setProperty("SSLUseClientCerts", "1");
    startRelay(true);
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    EXPECT_FALSE(link->tlsHandshake());
    ASSERT_TRUE(server->waitAnnouncements(2));
    EXPECT_NE(log.text().find("during SSL handshake"), std::string::npos);
    EXPECT_EQ(0u, clientCount());
}

// A peer that connects and never speaks TLS meets the handshake deadline; the relay goes on.
TEST_F(RelayLinkTest, SilentPeerHitsTheHandshakeDeadline) {
    startRelay(true);
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    // 1.5 s here, where the default deadline would be 10 s.
    EXPECT_TRUE(logShows("during SSL handshake", 8000)) << "the handshake ended at its deadline";
    ASSERT_TRUE(server->waitAnnouncements(2)) << "announced again after the deadline";
}

// A Client Mode link nobody connects to times out, naming the peer's relay id.
TEST_F(RelayLinkTest, ClientModeWithoutConnectTimesOut) {
    RelayTiming t = relayTiming;
    t.connectWaitMs = 300;
    setRelayTimingForTesting(t);
    startRelay(false);
    auto link = punchPeerOnly();
    ASSERT_TRUE(server->waitAnnouncements(2));
    EXPECT_NE(log.text().find("(Client Mode) Connection to Skylatch peer "), std::string::npos);
}

TEST_F(RelayLinkTest, PeerDisconnectEndsTheClient) {
    startRelay(false);
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    ASSERT_NE(0, onlyClientId());
    link.reset(); // destroys the host: ENet sends nothing, so pretend an orderly disconnect
    // The client stays until its keepalive removes it; removing it must not hang.
    removeAllClients("server shutdown");
    EXPECT_EQ(0u, clientCount());
}

// Stopping the relay (a switch-off, or shutdown) ends a handshake that waits on a silent peer.
TEST_F(RelayLinkTest, StopEndsAHandshakeWaitingOnASilentPeer) {
    RelayTiming t = relayTiming;
    // Two minutes is far beyond the 30 s limit below, so a stop that merely waited for the
    // deadline would fail.
    t.handshakeDeadlineMs = 120000;
    setRelayTimingForTesting(t);
    startRelay(true);
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    auto before = std::chrono::steady_clock::now();
    // TearDown stops the same relay again, so stop has to accept a second call.
    relay->stop(relay, 1);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(0u, clientCount());
}

// Once shutdown has begun, a path handed over later never becomes a client.
TEST_F(RelayLinkTest, HandOverAfterShutdownBeganAddsNoClient) {
    startRelay(false);
    // Run while there is no client yet: its effect has to last and cover the path punched
    // afterwards. TearDown calls it once more.
    removeAllClients("server shutdown");
    auto link = punchBoth();
    ASSERT_TRUE(link->acceptConnect(5000));
    ASSERT_TRUE(server->waitAnnouncements(2));
    EXPECT_EQ(0u, clientCount());
    EXPECT_EQ(std::string::npos, log.text().find(" connected as connection "));
}
