// Accepted clients that have not sent a byte yet. They hold neither a thread nor a handshake
// slot: the accept loop watches them all in its one poll and hands each on once it has
// something to read, so clients that never speak cannot keep the slots from those that do.
#pragma once

#include "front/front_connection.h"

#include <cstdint>
#include <deque>
#include <poll.h>
#include <vector>

// Owned by the accept loop's thread alone.
struct SilentConnections {
    std::deque<FrontConnection*> oldestFirst; // in accept order, so the oldest deadline first
    bool dropping; // room is being made by dropping; logged once, until a client gets in freely
};

// Appends one entry per connection, in order, waiting for its first bytes.
void silentPollEntries(const SilentConnections& silent, std::vector<pollfd>* fds);

// Milliseconds until the oldest one's handshake deadline, 0 to `cap`.
int silentWaitMs(const SilentConnections& silent, long long nowMs, int cap);

// After the poll over silentPollEntries' entries (`fds` is the first of them): the connections
// with something to read, or an end to see, move to `ready` for their handshake; those past their
// deadline are closed with the timed-out line.
void silentSweep(SilentConnections* silent, const pollfd* fds, long long nowMs,
                 std::vector<FrontConnection*>* ready);

// Counts a newly accepted client in. When `limit` connections are already counted, the oldest
// silent ones are closed to make room; false when none is left to close.
bool silentAdmit(SilentConnections* silent, int32_t limit);

// Closes them all, for the end of a run.
void silentCloseAll(SilentConnections* silent);
