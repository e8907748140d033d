/*
 * Checks how a relay connection reads packets and reports its state, without a network. Packets
 * are put into the link's receive queue by hand, and the connection's own functions are then
 * called on them. A read may take a whole packet, or a head and then exactly the rest; other
 * lengths fail with EPROTO and lose the packet.
 */
#include "relay/relay_connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

// A connection over a link that has no host yet: packets are put into its queue by hand, as
// the service thread would.
struct QueuedLink {
    RelayPeerLink* link;
    Connection* connection;
    QueuedLink() {
        sockaddr_storage none{};
        const uint8_t id[16] = {};
        link = relayPeerLinkCreate(-1, &none, &none, id, 0, nullptr);
        // getLocalAddress hands this address out, and its test looks for AF_INET.
        link->localAddress.ss_family = AF_INET;
        link->receiveQueue = listCreate<ENetPacket>();
        connection = newRelayConnection(link, nullptr);
    }
    // Only the connection is discarded here; the link was handed to it in newRelayConnection.
    ~QueuedLink() { discardConnection(connection); }
    void arrive(size_t length) {
        std::string bytes(length, 'p');
        for (size_t i = 0; i < length; ++i)
            bytes[i] = char(i);
        listAppend(link->receiveQueue, enet_packet_create(bytes.data(), length, 0));
    }
    ssize_t read(size_t length) {
        char buffer[256];
        return connection->read(connection, buffer, length);
    }
};

} // namespace

TEST(RelayConnectionRead, PacketsAreReadWholeOrAsAHeadAndExactlyTheRest) {
    struct Case { // secondResult 0: no second read
        size_t packet, first, second;
        ssize_t firstResult, secondResult;
    } cases[] = {
        {51, 8, 43, 8, 43},  // frame header, then the message
        {51, 8, 40, 8, -1},  // the rest does not match: the packet is dropped
        {51, 51, 0, 51, 0},  // whole
        {51, 100, 0, -1, 0}, // longer than the packet: dropped
    };
    for (const Case& c : cases) {
        // A fresh link per row, so a half-read packet cannot affect the next one.
        QueuedLink q;
        q.arrive(c.packet);
        // Cleared so that EPROTO can only come from this read.
        errno = 0;
        EXPECT_EQ(c.firstResult, q.read(c.first)) << c.packet << "/" << c.first;
        if (c.firstResult < 0) {
            EXPECT_EQ(EPROTO, errno);
        }
        if (c.secondResult == -1) {
            EXPECT_EQ(-1, q.read(c.second));
            EXPECT_EQ(EPROTO, errno);
        }
    }
}

TEST(RelayConnectionRead, TwoPacketsAreReadInOrder) {
    QueuedLink q;
    q.arrive(10);
    q.arrive(20);
    EXPECT_EQ(10, q.read(10));
    EXPECT_EQ(20, q.read(20));
}

TEST(RelayConnectionRead, AWaitingReadEndsWithShutdown) {
    QueuedLink q;
    // Neither a valid result nor an error, so the 0 below must come from the read. The shutdown
    // may come before or during the wait; both must end the read with 0.
    ssize_t result = 99;
    std::thread reader([&] { result = q.read(8); });
    q.connection->shutdown(q.connection);
    reader.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, q.read(8)) << "end of stream stays";
}

TEST(RelayConnection, LocalAddressNeedsFullRoomAndDescribeCuts) {
    QueuedLink q;
    sockaddr_storage address{};
    // Less than the 128 bytes of a sockaddr_storage, so the call must refuse instead of cutting
    // the address short.
    socklen_t length = 64;
    EXPECT_EQ(-1, q.connection->getLocalAddress(q.connection, reinterpret_cast<sockaddr*>(&address),
                                                &length));
    length = sizeof address;
    EXPECT_EQ(0, q.connection->getLocalAddress(q.connection, reinterpret_cast<sockaddr*>(&address),
                                               &length));
    EXPECT_EQ(128u, length);
    EXPECT_EQ(AF_INET, address.ss_family);
    // Room for four characters and the NUL, so the description is cut to "(Sky" and still ended.
    char small[5];
    EXPECT_STREQ("(Sky", q.connection->describe(q.connection, small, sizeof small));
    EXPECT_EQ(0, q.connection->setNoDelay(q.connection));
    EXPECT_EQ(1, q.connection->handshake(q.connection));
    EXPECT_EQ(0, q.connection->write(q.connection, "x", 1)) << "no peer: nothing sent";
}
