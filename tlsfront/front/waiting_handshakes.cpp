#include "front/waiting_handshakes.h"

#include "front/front_log.h"
#include "front/front_state.h"
#include "front/handshake_passes.h"

#include <algorithm>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace {

short wantedEvents(const FrontConnection* c) {
    return short(c->handshakeWant == TLS_WANT_WRITE ? POLLOUT : POLLIN);
}

bool socketReady(const FrontConnection* c) {
    pollfd fd{c->clientSocket, wantedEvents(c), 0};
    return poll(&fd, 1, 0) > 0;
}

// Whether the handshake has sent its peer anything: a client that stalls in its first message
// never gets an answer, one that speaks gets it within its first pass.
bool answeredByUs(const FrontConnection* c) {
    return c->tls && BIO_number_written(SSL_get_wbio(c->tls)) > 0;
}

// The one to close for room: the longest waiting among those not answered yet. One that has
// been answered is never closed for room (only by its own deadline): clients that stall and
// reconnect as fast as they are closed would otherwise rotate it out while it waits for its
// peer's next bytes.
std::deque<FrontConnection*>::iterator closeCandidate(std::deque<FrontConnection*>* waiting) {
    return std::find_if(waiting->begin(), waiting->end(),
                        [](const FrontConnection* c) { return !answeredByUs(c); });
}

size_t closableCount(const std::deque<FrontConnection*>& waiting) {
    return size_t(std::count_if(waiting.begin(), waiting.end(),
                                [](const FrontConnection* c) { return !answeredByUs(c); }));
}

} // namespace

void waitingPollEntries(const WaitingHandshakes& waiting, std::vector<pollfd>* fds) {
    for (const FrontConnection* c : waiting.longestWaitingFirst)
        fds->push_back({c->clientSocket, wantedEvents(c), 0});
}

int waitingMsToDeadline(const WaitingHandshakes& waiting, long long nowMs, int cap) {
    long long left = cap;
    for (const FrontConnection* c : waiting.longestWaitingFirst)
        left = std::min(left, c->acceptedMs + kHandshakeTimeoutMs - nowMs);
    return int(std::max(left, 0LL));
}

void waitingSweep(WaitingHandshakes* waiting, const pollfd* fds, long long nowMs,
                  std::vector<FrontConnection*>* ready) {
    std::deque<FrontConnection*> kept;
    for (size_t i = 0; i < waiting->longestWaitingFirst.size(); ++i) {
        FrontConnection* c = waiting->longestWaitingFirst[i];
        if (fds[i].revents) {
            ready->push_back(c);
        } else if (nowMs >= c->acceptedMs + kHandshakeTimeoutMs) {
            logLine("%s: handshake timed out", c->peerText);
            frontConnectionEnd(c);
        } else {
            kept.push_back(c);
        }
    }
    waiting->longestWaitingFirst.swap(kept);
}

void waitingReturn(WaitingHandshakes* waiting, FrontConnection* c) {
    waiting->longestWaitingFirst.push_back(c);
}

Admission admission(bool belowLimit, size_t waiting, int underWay) {
    if (belowLimit) return Admission::Room;
    if (waiting > 0) return Admission::CloseOldestWaiting;
    return underWay > 0 ? Admission::Defer : Admission::Refuse;
}

bool waitingAcceptsNow(const WaitingHandshakes& waiting, int32_t limit) {
    return admission(connectionCountBelow(limit), closableCount(waiting.longestWaitingFirst),
                     handshakePassesUnderWay()) != Admission::Defer;
}

Admission waitingMakeRoom(WaitingHandshakes* waiting, int32_t limit) {
    if (connectionCountBelow(limit)) {
        waiting->dropping = false;
        return Admission::Room;
    }
    // One whose peer has spoken since the last poll goes on to its pass instead.
    std::vector<FrontConnection*> spoken;
    auto candidate = closeCandidate(&waiting->longestWaitingFirst);
    while (candidate != waiting->longestWaitingFirst.end() && socketReady(*candidate)) {
        spoken.push_back(*candidate);
        waiting->longestWaitingFirst.erase(candidate);
        candidate = closeCandidate(&waiting->longestWaitingFirst);
    }
    handshakePassesQueue(spoken);
    bool closable = candidate != waiting->longestWaitingFirst.end();
    Admission next = admission(false, closable ? 1 : 0, handshakePassesUnderWay());
    if (next != Admission::CloseOldestWaiting) return next;
    if (!waiting->dropping)
        logLine("connection limit %d reached — dropping the connections not yet answered that have "
                "waited longest",
                limit);
    waiting->dropping = true;
    // Only this thread counts connections in: the room given back stays free.
    frontConnectionEnd(*candidate);
    waiting->longestWaitingFirst.erase(candidate);
    return Admission::Room;
}

void waitingCloseAll(WaitingHandshakes* waiting) {
    for (FrontConnection* c : waiting->longestWaitingFirst)
        frontConnectionEnd(c);
    waiting->longestWaitingFirst.clear();
}
