/*
 * Keeps the connections whose handshake waits for the peer and decides what happens to them. Poll
 * entries are made in list order, and the sweep uses the results to hand on ready connections, end
 * those past their deadline and keep the rest. At the connection limit, room is made by ending the
 * connection at the front of the list. The list has no lock of its own, so one thread must make
 * all these calls.
 */
#include "front/silent_connections.h"

#include "front/front_log.h"
#include "front/front_state.h"
#include "front/handshake_passes.h"

#include <algorithm>

namespace {

short wantedEvents(const FrontConnection* c) {
    return short(c->handshakeWant == TLS_WANT_WRITE ? POLLOUT : POLLIN);
}

bool socketReady(const FrontConnection* c) {
    pollfd fd{c->clientSocket, wantedEvents(c), 0};
    // A zero timeout only looks and does not wait; a hang-up or an error counts as ready too.
    return poll(&fd, 1, 0) > 0;
}

} // namespace

void silentPollEntries(const SilentConnections& silent, std::vector<pollfd>* fds) {
    for (const FrontConnection* c : silent.longestWaitingFirst)
        fds->push_back({c->clientSocket, wantedEvents(c), 0});
}

int silentWaitMs(const SilentConnections& silent, long long nowMs, int cap) {
    long long left = cap;
    for (const FrontConnection* c : silent.longestWaitingFirst)
        left = std::min(left, c->acceptedMs + kHandshakeTimeoutMs - nowMs);
    // A deadline already past gives 0, because poll takes a negative timeout as a wait without
    // end.
    return int(std::max(left, 0LL));
}

void silentSweep(SilentConnections* silent, const pollfd* fds, long long nowMs,
                 std::vector<FrontConnection*>* ready) {
    std::deque<FrontConnection*> kept;
    for (size_t i = 0; i < silent->longestWaitingFirst.size(); ++i) {
        FrontConnection* c = silent->longestWaitingFirst[i];
        // Tested before the deadline, so a connection whose bytes came just in time still gets its
        // pass. Entry i must belong to connection i, so the list may not change between
        // silentPollEntries and this call.
        if (fds[i].revents) {
            ready->push_back(c);
        } else if (nowMs >= c->acceptedMs + kHandshakeTimeoutMs) {
            logLine("%s: handshake timed out", c->peerText);
            frontConnectionEnd(c);
        } else {
            kept.push_back(c);
        }
    }
    silent->longestWaitingFirst.swap(kept);
}

void silentReturn(SilentConnections* silent, FrontConnection* c) {
    // It goes to the back but keeps its acceptedMs, so list order is not deadline order and
    // silentWaitMs has to look at each connection.
    silent->longestWaitingFirst.push_back(c);
}

Admission admission(bool belowLimit, size_t waiting, int underWay) {
    if (belowLimit) return Admission::Room;
    if (waiting > 0) return Admission::CloseOldestWaiting;
    // At the limit with nothing waiting, 3 passes under way give Defer, since one may soon free a
    // place or come back to wait; 0 give Refuse.
    return underWay > 0 ? Admission::Defer : Admission::Refuse;
}

bool silentAcceptsNow(const SilentConnections& silent, int32_t limit) {
    return admission(connectionCountBelow(limit), silent.longestWaitingFirst.size(),
                     handshakePassesUnderWay()) != Admission::Defer;
}

Admission silentMakeRoom(SilentConnections* silent, int32_t limit) {
    if (connectionCountBelow(limit)) {
        silent->dropping = false;
        return Admission::Room;
    }
    std::vector<FrontConnection*> answered;
    // Connections at the front that have been answered since the last poll go to the workers
    // instead of being dropped. The loop stops at the first that is still silent.
    while (!silent->longestWaitingFirst.empty() &&
           socketReady(silent->longestWaitingFirst.front())) {
        answered.push_back(silent->longestWaitingFirst.front());
        silent->longestWaitingFirst.pop_front();
    }
    // Queued before admission is asked, so they count as under way: if all the waiting ones were
    // ready, the answer can be Defer and not Refuse.
    handshakePassesQueue(answered);
    Admission next =
        admission(false, silent->longestWaitingFirst.size(), handshakePassesUnderWay());
    if (next != Admission::CloseOldestWaiting) return next;
    // Logged once for each stretch at the limit; the flag is cleared when a call finds the count
    // below it.
    if (!silent->dropping)
        logLine("connection limit %d reached — dropping the oldest silent connections", limit);
    silent->dropping = true;
    // Only this thread counts connections in: the room given back stays free.
    frontConnectionEnd(silent->longestWaitingFirst.front());
    silent->longestWaitingFirst.pop_front();
    return Admission::Room;
}

void silentCloseAll(SilentConnections* silent) {
    for (FrontConnection* c : silent->longestWaitingFirst)
        frontConnectionEnd(c);
    silent->longestWaitingFirst.clear();
}
