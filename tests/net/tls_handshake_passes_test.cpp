#include "captured_log.h"

#include "net/transport/tls_connection.h"
#include "net/transport/tls_handshake_passes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Server configurations with nothing loaded, each that connections take in turn: enough for a
// first pass, which waits for the ClientHello.
struct BareMaterial {
    TlsServerMaterial material{};
    BareMaterial() {
        bare(&material.config);
        for (TlsSigningConfig& signing : material.signing)
            bare(&signing.config);
    }
    ~BareMaterial() {
        mbedtls_ssl_config_free(&material.config);
        for (TlsSigningConfig& signing : material.signing)
            mbedtls_ssl_config_free(&signing.config);
    }
    static void bare(mbedtls_ssl_config* config) {
        mbedtls_ssl_config_init(config);
        mbedtls_ssl_config_defaults(config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    }
};

class TlsHandshakePassesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        passes.passEndedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(passes.passEndedFd, 0);
    }
    void TearDown() override {
        close(passes.passEndedFd);
        for (int peer : peers)
            close(peer);
    }

    // A connection whose peer has sent nothing: its pass waits for the peer.
    WaitingConnection waitingForItsPeer() {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peers.push_back(pair[1]);
        Connection* connection = newTcpSslConnection(nullptr, &bare.material, pair[0], false);
        return WaitingConnection{.connection = connection,
                                 .socket = pair[0],
                                 .peer = {},
                                 .deadline = tlsHandshakeDeadline(connection),
                                 .events = POLLIN,
                                 .ready = true,
                                 .stage = HANDSHAKE_FRESH,
                                 .tricklingPasses = 0,
                                 .answered = false,
                                 .waitingSince = {}};
    }

    // Waits for the passes under way to hand back `count` connections.
    std::vector<WaitingConnection> handedBack(size_t count) {
        std::vector<WaitingConnection> back, taken;
        Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
        while (back.size() < count && Clock::now() < giveUp) {
            pollfd woken{passes.passEndedFd, POLLIN, 0};
            poll(&woken, 1, 1000);
            takeReturnedConnections(&passes, &taken);
            back.insert(back.end(), taken.begin(), taken.end());
        }
        return back;
    }

    CapturedLog log;
    BareMaterial bare;
    TlsHandshakePasses passes;
    std::vector<int> peers;
};

// A pass that waits for its peer hands the connection back, marked for what it waits for and as
// trickling (the pass read nothing that moved its handshake on), waiting from the pass's end,
// and wakes the accept thread; the load counts it until it is taken.
TEST_F(TlsHandshakePassesTest, APassWaitingForItsPeerHandsItBack) {
    startHandshakeWorkers(&passes);
    ASSERT_EQ(passes.workerCount, TLS_HANDSHAKE_WORKERS);
    constexpr size_t COUNT = 3 * TLS_HANDSHAKE_WORKERS;
    Clock::time_point queued = Clock::now();
    for (size_t i = 0; i < COUNT; ++i)
        queueHandshakePass(&passes, waitingForItsPeer());
    EXPECT_EQ(handshakePassLoad(&passes).inPasses, COUNT);
    std::vector<WaitingConnection> back = handedBack(COUNT);
    ASSERT_EQ(back.size(), COUNT);
    for (const WaitingConnection& w : back) {
        EXPECT_FALSE(w.ready);
        EXPECT_EQ(w.stage, HANDSHAKE_TRICKLING);
        EXPECT_EQ(w.tricklingPasses, 1);
        EXPECT_FALSE(w.answered);
        EXPECT_EQ(w.events, POLLIN);
        EXPECT_GE(w.waitingSince, queued); // it waits from its pass's end
    }
    HandshakePassLoad load = handshakePassLoad(&passes);
    EXPECT_EQ(load.inPasses, 0u);
    EXPECT_EQ(load.freeWorkers, TLS_HANDSHAKE_WORKERS);
    endHandshakeWorkers(&passes);
    for (const WaitingConnection& w : back)
        discardConnection(w.connection);
}

// A peer that feeds a record a byte at a time: every pass reads without moving the handshake
// on, and the passes are counted until it counts as a drip-feeder.
TEST_F(TlsHandshakePassesTest, PassesWithoutMovingOnAreCounted) {
    startHandshakeWorkers(&passes);
    WaitingConnection feeder = waitingForItsPeer();
    const unsigned char longRecord[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    ASSERT_EQ(write(peers.back(), longRecord, sizeof longRecord), ssize_t(sizeof longRecord));
    for (int pass = 1; pass <= TLS_DRIP_AFTER_PASSES; ++pass) {
        queueHandshakePass(&passes, feeder);
        std::vector<WaitingConnection> back = handedBack(1);
        ASSERT_EQ(back.size(), 1u);
        feeder = back[0];
        EXPECT_EQ(feeder.stage, HANDSHAKE_TRICKLING);
        EXPECT_EQ(feeder.tricklingPasses, pass);
        ASSERT_EQ(write(peers.back(), "", 1), 1);
    }
    endHandshakeWorkers(&passes);
    discardConnection(feeder.connection);
}

// Ending the pool joins every worker, so none takes a pass afterwards: one queued then waits
// until the pool starts again, and runs then. What was still queued or handed back at the end
// is discarded, not lost (the sanitizer tree's leak check).
TEST_F(TlsHandshakePassesTest, EndJoinsTheWorkersAndDiscardsWhatIsLeft) {
    for (int round = 0; round < 2; ++round) {
        startHandshakeWorkers(&passes);
        EXPECT_EQ(handshakePassLoad(&passes).freeWorkers, TLS_HANDSHAKE_WORKERS);
        for (int i = 0; i < 100; ++i)
            queueHandshakePass(&passes, waitingForItsPeer());
        endHandshakeWorkers(&passes);
        HandshakePassLoad load = handshakePassLoad(&passes);
        EXPECT_EQ(load.inPasses, 0u);
        EXPECT_EQ(load.freeWorkers, 0);
    }
    queueHandshakePass(&passes, waitingForItsPeer());
    std::vector<WaitingConnection> taken;
    takeReturnedConnections(&passes, &taken);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(handshakePassLoad(&passes).inPasses, 1u);
    startHandshakeWorkers(&passes);
    std::vector<WaitingConnection> back = handedBack(1);
    ASSERT_EQ(back.size(), 1u);
    endHandshakeWorkers(&passes);
    discardConnection(back[0].connection);
}

} // namespace
