#include "front/relay.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

// A relay state after a pass, as the loop leaves it before waiting.
struct WaitCase {
    const char* name;
    size_t toClient;
    TlsWant writeWant;
    size_t toBackend;
    TlsWant readWant;
    bool clientFinished;
    bool backendFinished;
    short clientEvents;
    short backendEvents;
};

// Each side is woken only for the step that can then move: a full buffer toward a slow peer
// never lets the other side's readiness wake the loop.
const WaitCase kCases[] = {
    {"idle both ways", 0, TLS_WANT_NONE, 0, TLS_WANT_READ, false, false, POLLIN, POLLIN},
    {"slow client: TLS write waits for room", 100, TLS_WANT_WRITE, 0, TLS_WANT_READ, false, false,
     POLLIN | POLLOUT, 0},
    {"TLS write waits for a read", 100, TLS_WANT_READ, 0, TLS_WANT_READ, false, false, POLLIN, 0},
    {"slow backend: client data not read", 0, TLS_WANT_NONE, 100, TLS_WANT_READ, false, false, 0,
     POLLOUT | POLLIN},
    {"both buffers full", 100, TLS_WANT_WRITE, 100, TLS_WANT_READ, false, false, POLLOUT, POLLOUT},
    {"TLS read waits for room", 0, TLS_WANT_NONE, 0, TLS_WANT_WRITE, false, false, POLLOUT, POLLIN},
    {"client finished", 0, TLS_WANT_NONE, 0, TLS_WANT_NONE, true, false, 0, POLLIN},
    {"client finished, backend slow", 0, TLS_WANT_NONE, 100, TLS_WANT_NONE, true, false, 0,
     POLLOUT | POLLIN},
    {"backend finished, reply still going out", 100, TLS_WANT_WRITE, 0, TLS_WANT_READ, false, true,
     POLLIN | POLLOUT, 0},
    {"backend finished", 0, TLS_WANT_NONE, 0, TLS_WANT_READ, false, true, POLLIN, 0},
};

TEST(RelayWait, EventsMirrorTheStepsThatCanMove) {
    for (const WaitCase& w : kCases) {
        FrontConnection c{};
        c.toClientFill = w.toClient;
        c.writeWant = w.writeWant;
        c.toBackendFill = w.toBackend;
        c.readWant = w.readWant;
        c.clientFinished = w.clientFinished;
        c.backendFinished = w.backendFinished;
        RelayWait plan = relayWaitPlan(c);
        EXPECT_EQ(plan.clientEvents, w.clientEvents) << w.name;
        EXPECT_EQ(plan.backendEvents, w.backendEvents) << w.name;
    }
}

// The fault the separate wants mend: a write waiting for room must still be woken by room after
// a read has asked for more data.
TEST(RelayWait, AWriteWaitingForRoomIsNotHiddenByARead) {
    FrontConnection c{};
    c.toClientFill = 65536;
    c.writeWant = TLS_WANT_WRITE;
    c.readWant = TLS_WANT_READ;
    EXPECT_TRUE(relayWaitPlan(c).clientEvents & POLLOUT);
}

} // namespace
