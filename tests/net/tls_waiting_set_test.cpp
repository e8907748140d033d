#include "net/transport/tls_connection.h"
#include "net/transport/tls_waiting_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A connection without a socket: the set only ever discards it.
WaitingConnection entry(bool ready, Clock::duration left = std::chrono::seconds(10)) {
    Connection* connection = newTcpSslConnection(nullptr, nullptr, -1, false);
    return WaitingConnection{connection, -1, {}, Clock::now() + left, POLLIN, ready};
}

bool holds(const TlsWaitingSet& set, const Connection* connection) {
    return std::any_of(set.entries.begin(), set.entries.end(),
                       [&](const WaitingConnection& w) { return w.connection == connection; });
}

// At the bound, which one goes: entries are listed in the order they began to wait, and each
// case marks which of the first few are ready (the rest are not) and names the one closed
// (index in the set; the new one comes last).
struct BoundCase {
    const char* name;
    std::vector<bool> firstReady;
    size_t closed;
};

class WaitingSetBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(WaitingSetBound, ClosesTheLongestWaitingThatIsNotReady) {
    const BoundCase& c = GetParam();
    TlsWaitingSet set{};
    std::vector<Connection*> added;
    for (size_t i = 0; i <= TLS_WAITING_CONNECTIONS; ++i) {
        bool ready = i < c.firstReady.size() && c.firstReady[i];
        WaitingConnection w = entry(ready);
        added.push_back(w.connection);
        addWaitingConnection(&set, w);
    }
    ASSERT_EQ(set.entries.size(), TLS_WAITING_CONNECTIONS);
    for (size_t i = 0; i < added.size(); ++i)
        EXPECT_EQ(holds(set, added[i]), i != c.closed) << i;
    EXPECT_TRUE(set.overflowing);
    closeWaitingConnections(&set);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingSetBound,
    ::testing::Values(BoundCase{"NoneReady", {}, 0},
                      BoundCase{"TheLongestWaitingIsReady", {true, true, false}, 2},
                      BoundCase{"EveryOneWaitsForASlot", std::vector<bool>(1024, true), 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// A client accepted into a full set: the longest waiting that is not ready is closed for it. When
// every one is ready, the set takes no more clients from the backlog; one accepted as the last of
// them turned ready is kept, one past the bound.
struct AcceptCase {
    const char* name;
    std::vector<bool> firstReady; // as above; the rest of the full set is not ready
    bool allReady;
    bool room;
    size_t closed; // index closed when there was room to make; none otherwise
};

class WaitingSetAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(WaitingSetAccept, ClosesOnlyOneWaitingForItsPeer) {
    const AcceptCase& c = GetParam();
    TlsWaitingSet set{};
    std::vector<Connection*> added;
    for (size_t i = 0; i < TLS_WAITING_CONNECTIONS; ++i) {
        WaitingConnection w = entry(c.allReady || (i < c.firstReady.size() && c.firstReady[i]));
        added.push_back(w.connection);
        addWaitingConnection(&set, w);
    }
    EXPECT_EQ(hasRoomForAccept(&set), c.room);
    WaitingConnection accepted = entry(false);
    added.push_back(accepted.connection);
    addAcceptedConnection(&set, accepted);
    EXPECT_EQ(set.entries.size(), TLS_WAITING_CONNECTIONS + (c.room ? 0 : 1));
    for (size_t i = 0; i < added.size(); ++i)
        EXPECT_EQ(holds(set, added[i]), !c.room || i != c.closed) << i;
    EXPECT_EQ(hasRoomForAccept(&set), c.room); // one past the bound takes no more
    closeWaitingConnections(&set);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingSetAccept,
    ::testing::Values(AcceptCase{"NoneReady", {}, false, true, 0},
                      AcceptCase{"TheLongestWaitingAreReady", {true, true, true}, false, true, 3},
                      AcceptCase{"EveryOneWaitsForASlot", {}, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitingSet, AConnectionBackFromAPassWaitsBehindTheStalledOnes) {
    TlsWaitingSet set{};
    WaitingConnection moving = entry(false);
    addWaitingConnection(&set, moving);
    std::vector<Connection*> stalled;
    for (size_t i = 1; i < TLS_WAITING_CONNECTIONS; ++i) {
        WaitingConnection w = entry(false);
        stalled.push_back(w.connection);
        addWaitingConnection(&set, w);
    }
    // Its pass: taken out when ready, then back waiting for its peer again.
    set.entries.front().ready = true;
    WaitingConnection taken;
    ASSERT_TRUE(takeReadyConnection(&set, &taken));
    ASSERT_EQ(taken.connection, moving.connection);
    taken.ready = false;
    addWaitingConnection(&set, taken);
    addWaitingConnection(&set, entry(false));
    EXPECT_TRUE(holds(set, moving.connection));
    EXPECT_FALSE(holds(set, stalled.front()));
    closeWaitingConnections(&set);
}

TEST(WaitingSet, ExpiredConnectionsCloseWhereverTheyWait) {
    TlsWaitingSet set{};
    WaitingConnection early = entry(false), late = entry(false);
    WaitingConnection expired = entry(false, -std::chrono::milliseconds(1));
    WaitingConnection expiredReady = entry(true, -std::chrono::milliseconds(1));
    for (const WaitingConnection& w : {early, expired, late, expiredReady})
        addWaitingConnection(&set, w);
    closeExpiredConnections(&set);
    ASSERT_EQ(set.entries.size(), 2u);
    EXPECT_EQ(set.entries[0].connection, early.connection);
    EXPECT_EQ(set.entries[1].connection, late.connection);
    closeWaitingConnections(&set);
}

} // namespace
