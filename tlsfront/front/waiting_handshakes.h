// Accepted clients whose handshake waits for their peer: for their first bytes, or for more of
// the handshake between two passes. They hold neither a thread nor a handshake slot: the accept
// loop watches them all in its one poll and hands each to the pass workers once its socket is
// ready, so clients that stall cannot keep the slots from those that speak.
#pragma once

#include "front/front_connection.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <poll.h>
#include <vector>

// Owned by the accept loop's thread alone.
struct WaitingHandshakes {
    // In the order they began to wait: from accept, or from the end of their last pass.
    std::deque<FrontConnection*> longestWaitingFirst;
    bool dropping; // room is being made by dropping; logged once, until a client gets in freely
};

// Appends one entry per connection, in order, for what its handshake waits for.
void waitingPollEntries(const WaitingHandshakes& waiting, std::vector<pollfd>* fds);

// Milliseconds until the first of their handshake deadlines, 0 to `cap`.
int waitingMsToDeadline(const WaitingHandshakes& waiting, long long nowMs, int cap);

// After the poll over waitingPollEntries' entries (`fds` is the first of them): the connections
// whose socket is ready, or has an end to see, move to `ready` for their next pass; those past
// their deadline are closed with the timed-out line.
void waitingSweep(WaitingHandshakes* waiting, const pollfd* fds, long long nowMs,
                  std::vector<FrontConnection*>* ready);

// Takes a connection back from its pass: it waits from now.
void waitingReturn(WaitingHandshakes* waiting, FrontConnection* c);

// What the accept loop does for its next client. At the limit the connection that has waited
// longest for its peer, among those not answered yet, is closed for room; when none waits for its
// peer but some have bytes queued for a pass or in one, the clients are left in the listen backlog
// until a pass ends; only when every counted connection is served is a client refused.
enum class Admission { Room, CloseOldestWaiting, Defer, Refuse };
Admission admission(bool belowLimit, size_t waiting, int underWay);

// Whether the accept loop watches the listening socket now: not while it defers.
bool waitingAcceptsNow(const WaitingHandshakes& waiting, int32_t limit);

// Makes room for the next client, before it is accepted: at the limit, those whose peer has
// spoken since the last poll go on to their pass, then the one that has waited longest for its
// peer among those not answered yet is closed. Room, Defer or Refuse.
Admission waitingMakeRoom(WaitingHandshakes* waiting, int32_t limit);

// Closes them all, for the end of a run.
void waitingCloseAll(WaitingHandshakes* waiting);
