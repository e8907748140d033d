#include "net/transport/tls_connection.h"
#include "net/transport/tls_waiting_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The time the cases stand at: every entry has waited longer than TLS_CLOSABLE_AFTER unless made
// otherwise.
const Clock::time_point NOW = Clock::now();
const Clock::time_point LONG_AGO = NOW - TLS_CLOSABLE_AFTER - seconds(1);

// A connection on `socket` (-1: none, never ready): the set only ever discards it.
WaitingConnection entry(bool ready, Clock::duration left = seconds(10), int socket = -1) {
    Connection* connection = newTcpSslConnection(nullptr, nullptr, socket, false);
    return WaitingConnection{.connection = connection,
                             .socket = socket,
                             .peer = {},
                             .deadline = Clock::now() + left,
                             .events = POLLIN,
                             .ready = ready,
                             .stage = HANDSHAKE_FRESH,
                             .tricklingPasses = 0,
                             .answered = false,
                             .waitingSince = LONG_AGO};
}

// Adds `w` as a connection just accepted at `now`.
void accept(TlsWaitingSet* set, const WaitingConnection& w, size_t inPasses,
            Clock::time_point now = NOW) {
    addAcceptedConnection(set, w.connection, w.socket, w.peer, inPasses, now);
}

bool holds(const TlsWaitingSet& set, const Connection* connection) {
    return std::any_of(set.entries.begin(), set.entries.end(),
                       [&](const WaitingConnection& w) { return w.connection == connection; });
}

// What a connection in the set has done so far, and since when it waits.
enum Kind {
    SILENT,        // fresh, accepted long ago
    JUST_ACCEPTED, // fresh, accepted just now
    MOVING_ON,     // its last pass, long ago, moved its handshake on
    JUST_ANSWERED, // the same just now
    TRICKLING,     // its last passes read bytes of a later flight, one short of a drip-feeder's;
                   // long ago
    A_PIECE_IN,    // its last pass, just now, read the first piece of a later flight
    HELLO_PIECE,   // its first pass, just now, read the first piece of its ClientHello
    DRIPPING,      // as many passes without moving on as a drip-feeder's, the last just now
};

// A client at the bound, which counts the connections out for a pass: whether the accept thread
// takes it, and which one is closed for it. The set holds `held` connections in the order they
// began to wait; the first `ready` of them are ready, the rest wait for their peer. `kinds`
// gives each one's kind, the last standing for all the rest.
struct AcceptCase {
    const char* name;
    size_t held;
    size_t ready;
    size_t inPasses;
    int freeWorkers;
    bool room;
    long closed; // index closed for the new one; -1: none
    std::vector<Kind> kinds = {SILENT};
};

WaitingConnection ofKind(bool ready, Kind kind) {
    WaitingConnection w = entry(ready);
    bool trickling =
        kind == TRICKLING || kind == A_PIECE_IN || kind == HELLO_PIECE || kind == DRIPPING;
    w.stage = kind == MOVING_ON || kind == JUST_ANSWERED ? HANDSHAKE_MOVING_ON
              : trickling                                ? HANDSHAKE_TRICKLING
                                                         : HANDSHAKE_FRESH;
    w.tricklingPasses = kind == DRIPPING    ? TLS_DRIP_AFTER_PASSES
                        : kind == TRICKLING ? TLS_DRIP_AFTER_PASSES - 1
                        : trickling         ? 1
                                            : 0;
    w.answered =
        kind == MOVING_ON || kind == JUST_ANSWERED || kind == TRICKLING || kind == A_PIECE_IN;
    bool justNow = kind == JUST_ACCEPTED || kind == JUST_ANSWERED || kind == A_PIECE_IN ||
                   kind == HELLO_PIECE || kind == DRIPPING;
    w.waitingSince = justNow ? NOW : LONG_AGO;
    return w;
}

// `accepted` fresh ClientHellos, then drip-feeders.
std::vector<Kind> acceptedThenDripping(long accepted) {
    std::vector<Kind> kinds(size_t(accepted), JUST_ACCEPTED);
    kinds.push_back(DRIPPING);
    return kinds;
}

class WaitingSetAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(WaitingSetAccept, ClosesOnlyOneWaitingForItsPeerForAClientServedAtOnce) {
    const AcceptCase& c = GetParam();
    TlsWaitingSet set{};
    std::vector<Connection*> added;
    for (size_t i = 0; i < c.held; ++i) {
        Kind kind = c.kinds[std::min(i, c.kinds.size() - 1)];
        WaitingConnection w = ofKind(i < c.ready, kind);
        added.push_back(w.connection);
        addWaitingConnection(&set, w);
    }
    ASSERT_EQ(hasRoomForAccept(&set, c.inPasses, c.freeWorkers, NOW), c.room);
    if (c.room) {
        WaitingConnection accepted = entry(false);
        added.push_back(accepted.connection);
        accept(&set, accepted, c.inPasses);
    }
    for (size_t i = 0; i < added.size(); ++i)
        EXPECT_EQ(holds(set, added[i]), long(i) != c.closed) << i;
    EXPECT_EQ(set.overflowing, c.closed >= 0);
    closeWaitingConnections(&set);
}

constexpr size_t FULL = TLS_WAITING_CONNECTIONS;

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingSetAccept,
    ::testing::Values(
        AcceptCase{"BelowTheBound", FULL - 9, FULL - 9, 8, 0, true, -1},
        AcceptCase{"NoneReady", FULL, 0, 0, 8, true, 0},
        AcceptCase{"TheLongestWaitingAreReady", FULL, 3, 0, 8, true, 3},
        AcceptCase{"OthersOutForAPass", FULL - 5, 2, 5, 3, true, 2},
        AcceptCase{"AsManyReadyAsFreeWorkers", FULL, 3, 0, 3, false, -1, {MOVING_ON}},
        AcceptCase{"EveryWorkerBusy", FULL - 8, 0, 8, 0, false, -1, {TRICKLING}},
        AcceptCase{"SilentOnesWithEveryWorkerBusy", FULL - 8, 0, 8, 0, true, 0},
        AcceptCase{"EveryOneIsReady", FULL, FULL, 0, 8, false, -1},
        AcceptCase{"SilentOnesBeforeLongerWaitingOnes",
                   FULL,
                   0,
                   0,
                   8,
                   true,
                   3,
                   {TRICKLING, MOVING_ON, DRIPPING, SILENT}},
        AcceptCase{"ASilentOneThatIsReady",
                   FULL,
                   1,
                   0,
                   8,
                   true,
                   3,
                   {SILENT, MOVING_ON, TRICKLING, SILENT}},
        AcceptCase{"DripFeedersBeforeMovingOnes",
                   FULL,
                   0,
                   0,
                   8,
                   true,
                   3,
                   {MOVING_ON, JUST_ACCEPTED, MOVING_ON, DRIPPING}},
        AcceptCase{"AFlightInPiecesIsNoDrip",
                   FULL,
                   0,
                   0,
                   8,
                   true,
                   0,
                   {MOVING_ON, JUST_ACCEPTED, MOVING_ON, TRICKLING}},
        AcceptCase{"DripFeedersThatAreReady", FULL, FULL, 0, 8, true, 0, {DRIPPING}},
        AcceptCase{
            "DripFeedersWithEveryWorkerBusy", FULL - 8, 2, 8, 0, true, 1, {MOVING_ON, DRIPPING}},
        AcceptCase{
            "ThenTheLongestWaitingAtAnyStage", FULL, 0, 0, 8, true, 0, {MOVING_ON, JUST_ACCEPTED}},
        AcceptCase{"OnlyOnceItHasWaitedLongEnough",
                   FULL,
                   0,
                   0,
                   8,
                   true,
                   3,
                   {JUST_ANSWERED, A_PIECE_IN, JUST_ACCEPTED, TRICKLING, JUST_ANSWERED}},
        AcceptCase{"NoneHasWaitedLongEnough",
                   FULL,
                   0,
                   0,
                   8,
                   false,
                   -1,
                   {JUST_ACCEPTED, A_PIECE_IN, HELLO_PIECE, JUST_ANSWERED}},
        AcceptCase{"DripFeedersBehindARoundOfClientHellos",
                   FULL - 8,
                   TLS_FRESH_READY_AT_THE_BOUND - 1,
                   8,
                   0,
                   true,
                   TLS_FRESH_READY_AT_THE_BOUND - 1,
                   acceptedThenDripping(TLS_FRESH_READY_AT_THE_BOUND - 1)},
        AcceptCase{"DripFeedersBehindMoreClientHellosThanARound",
                   FULL - 8,
                   TLS_FRESH_READY_AT_THE_BOUND,
                   8,
                   0,
                   false,
                   -1,
                   acceptedThenDripping(TLS_FRESH_READY_AT_THE_BOUND)},
        AcceptCase{"DripFeedersAtOnce",
                   FULL,
                   0,
                   0,
                   8,
                   true,
                   2,
                   {JUST_ANSWERED, A_PIECE_IN, DRIPPING, JUST_ACCEPTED}}),
    [](const auto& info) { return std::string(info.param.name); });

// The only one waiting for its peer at the bound has been answered since the last poll: it goes
// on to its pass instead of being closed, and the new client is kept, one past the bound.
TEST(WaitingSet, OneAnsweredSinceThePollIsNotClosedForRoom) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    TlsWaitingSet set{};
    WaitingConnection answered = entry(false, seconds(10), pair[0]);
    addWaitingConnection(&set, answered);
    for (size_t i = 1; i < FULL; ++i)
        addWaitingConnection(&set, entry(true));
    ASSERT_TRUE(hasRoomForAccept(&set, 0, int(FULL), NOW));
    accept(&set, entry(false), 0);
    EXPECT_EQ(set.entries.size(), FULL + 1);
    EXPECT_EQ(set.entries.front().connection, answered.connection);
    EXPECT_TRUE(set.entries.front().ready);
    closeWaitingConnections(&set); // closes pair[0]
    close(pair[1]);
}

// A handshake moving on comes back from each pass to the back of the set, into the place it kept
// while out: clients accepted at the bound close the ones of its stage that stalled before it,
// never it.
TEST(WaitingSet, AConnectionBackFromAPassWaitsBehindTheStalledOnes) {
    TlsWaitingSet set{};
    WaitingConnection moving = entry(false);
    addWaitingConnection(&set, moving);
    std::vector<Connection*> stalled;
    for (size_t i = 1; i < FULL; ++i) {
        WaitingConnection w = entry(false);
        w.stage = HANDSHAKE_MOVING_ON; // answered before they stalled
        stalled.push_back(w.connection);
        addWaitingConnection(&set, w);
    }
    // Made before any is closed, so that none takes the address of one closed.
    std::vector<WaitingConnection> accepted;
    for (int i = 0; i < 4; ++i)
        accepted.push_back(entry(false));
    set.entries.front().ready = true;
    std::vector<WaitingConnection> ready;
    takeReadyConnections(&set, 8, &ready);
    ASSERT_EQ(ready.size(), 1u);
    ASSERT_EQ(ready[0].connection, moving.connection);
    WaitingConnection taken = ready[0];
    // Its pass: a client is accepted meanwhile, then it is back in the place it kept.
    ASSERT_TRUE(hasRoomForAccept(&set, 1, 8, NOW));
    accept(&set, accepted[0], 1);
    taken.ready = false;
    taken.stage = HANDSHAKE_MOVING_ON;
    taken.waitingSince = NOW;
    addWaitingConnection(&set, taken);
    EXPECT_EQ(set.entries.size(), FULL);
    for (size_t i = 1; i < accepted.size(); ++i) {
        ASSERT_TRUE(hasRoomForAccept(&set, 0, 8, NOW));
        accept(&set, accepted[i], 0);
    }
    EXPECT_TRUE(holds(set, moving.connection));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(holds(set, stalled[i])) << i;
    EXPECT_TRUE(holds(set, stalled[4]));
    EXPECT_EQ(set.entries.size(), FULL);
    closeWaitingConnections(&set);
}

// The next passes go to handshakes under way (moved on, or a later flight in pieces), then to
// fresh ones, then to ClientHellos in pieces, then to drip-feeders, each longest waiting first,
// as many as there are workers free.
TEST(WaitingSet, PassesGoToHandshakesUnderWayThenFreshThenDripFeeders) {
    TlsWaitingSet set{};
    std::vector<WaitingConnection> added;
    for (Kind kind : {SILENT, DRIPPING, HELLO_PIECE, MOVING_ON, SILENT, A_PIECE_IN, SILENT}) {
        WaitingConnection w = ofKind(true, kind);
        added.push_back(w);
        addWaitingConnection(&set, w);
    }
    WaitingConnection waiting = entry(false);
    addWaitingConnection(&set, waiting);
    std::vector<Connection*> order;
    std::vector<WaitingConnection> taken;
    for (int free : {3, 8}) {
        takeReadyConnections(&set, free, &taken);
        for (const WaitingConnection& w : taken) {
            order.push_back(w.connection);
            discardConnection(w.connection);
        }
    }
    std::vector<Connection*> expected;
    for (size_t i : {3, 5, 0, 4, 6, 2, 1})
        expected.push_back(added[i].connection);
    EXPECT_EQ(order, expected);
    ASSERT_EQ(set.entries.size(), 1u);
    EXPECT_EQ(set.entries[0].connection, waiting.connection);
    closeWaitingConnections(&set);
}

// Among answered stallers at the bound, a client just accepted whose ClientHello has not come yet
// is not taken for a silent socket however many are accepted after it: the stallers are closed
// for them, and once none has waited long enough the next clients wait; it is the first closed
// only once it has waited TLS_CLOSABLE_AFTER.
TEST(WaitingSet, AClientCountsAsSilentOnlyOnceItHasWaitedLongEnough) {
    TlsWaitingSet set{};
    std::vector<Connection*> stallers;
    for (size_t i = 1; i < FULL; ++i) {
        WaitingConnection w = ofKind(false, MOVING_ON);
        stallers.push_back(w.connection);
        addWaitingConnection(&set, w);
    }
    // Made before any is closed, so that none takes the address of one closed.
    std::vector<WaitingConnection> accepted;
    for (size_t i = 0; i <= FULL; ++i)
        accepted.push_back(entry(false));
    Connection* client = accepted[0].connection;
    accept(&set, accepted[0], 0);
    for (size_t i = 1; i < FULL; ++i) {
        ASSERT_TRUE(hasRoomForAccept(&set, 0, 8, NOW)) << i;
        accept(&set, accepted[i], 0);
        ASSERT_TRUE(holds(set, client)) << i;
        ASSERT_FALSE(holds(set, stallers[i - 1])) << i;
    }
    EXPECT_FALSE(hasRoomForAccept(&set, 0, 8, NOW));
    EXPECT_FALSE(hasRoomForAccept(&set, 0, 8, NOW + TLS_CLOSABLE_AFTER - milliseconds(1)));
    Clock::time_point later = NOW + TLS_CLOSABLE_AFTER;
    ASSERT_TRUE(hasRoomForAccept(&set, 0, 8, later));
    accept(&set, accepted.back(), 0, later);
    EXPECT_FALSE(holds(set, client));
    EXPECT_TRUE(holds(set, accepted[1].connection));
    EXPECT_EQ(set.entries.size(), FULL);
    closeWaitingConnections(&set);
}

// At the bound the poll also waits, at most a second, until the next one not ready has waited
// long enough to be closed for room; those that have, and ready ones, are not waited for.
struct ClosableCase {
    const char* name;
    std::vector<milliseconds> waited; // below zero: ready
    int wait;
};

class WaitingSetClosable : public ::testing::TestWithParam<ClosableCase> {};

TEST_P(WaitingSetClosable, WaitsUntilTheNextHasWaitedLongEnough) {
    TlsWaitingSet set{};
    for (milliseconds waited : GetParam().waited) {
        WaitingConnection w = entry(waited < milliseconds(0));
        w.waitingSince = NOW - (waited < milliseconds(0) ? -waited : waited);
        addWaitingConnection(&set, w);
    }
    EXPECT_EQ(millisecondsToNextClosable(&set, NOW), GetParam().wait);
    closeWaitingConnections(&set);
}

constexpr milliseconds CLOSABLE = TLS_CLOSABLE_AFTER;

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingSetClosable,
    ::testing::Values(
        ClosableCase{"Empty", {}, 1000},
        ClosableCase{
            "TheLongestWaiting", {CLOSABLE - milliseconds(300), CLOSABLE - milliseconds(700)}, 300},
        ClosableCase{"PastThoseClosableAlready", {CLOSABLE, CLOSABLE - milliseconds(40)}, 40},
        ClosableCase{
            "PastReadyOnes", {-(CLOSABLE - milliseconds(5)), CLOSABLE - milliseconds(90)}, 90},
        ClosableCase{"AtMostASecond", {milliseconds(0)}, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// The poll waits until the earliest deadline, wherever it stands in the set, at most a second.
struct DeadlineCase {
    const char* name;
    std::vector<milliseconds> left;
    int wait;
};

class WaitingSetDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(WaitingSetDeadline, WaitsUntilTheEarliest) {
    TlsWaitingSet set{};
    Clock::time_point now = Clock::now();
    for (milliseconds left : GetParam().left) {
        WaitingConnection w = entry(false);
        w.deadline = now + left;
        addWaitingConnection(&set, w);
    }
    EXPECT_EQ(millisecondsToNextDeadline(&set, now), GetParam().wait);
    closeWaitingConnections(&set);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingSetDeadline,
    ::testing::Values(DeadlineCase{"Empty", {}, 1000},
                      DeadlineCase{"EarliestBehindLaterOnes",
                                   {milliseconds(9000), milliseconds(5000), milliseconds(50),
                                    milliseconds(3000)},
                                   50},
                      DeadlineCase{"AllBeyondASecond", {milliseconds(2000)}, 1000},
                      DeadlineCase{"OnePassed", {milliseconds(700), milliseconds(-5)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitingSet, ExpiredConnectionsCloseWhereverTheyWait) {
    TlsWaitingSet set{};
    WaitingConnection early = entry(false), late = entry(false);
    WaitingConnection expired = entry(false, -milliseconds(1));
    WaitingConnection expiredReady = entry(true, -milliseconds(1));
    for (const WaitingConnection& w : {early, expired, late, expiredReady})
        addWaitingConnection(&set, w);
    closeExpiredConnections(&set);
    ASSERT_EQ(set.entries.size(), 2u);
    EXPECT_EQ(set.entries[0].connection, early.connection);
    EXPECT_EQ(set.entries[1].connection, late.connection);
    closeWaitingConnections(&set);
}

} // namespace
