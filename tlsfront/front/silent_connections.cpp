#include "front/silent_connections.h"

#include "front/front_log.h"
#include "front/front_state.h"

void silentPollEntries(const SilentConnections& silent, std::vector<pollfd>* fds) {
    for (const FrontConnection* c : silent.oldestFirst)
        fds->push_back({c->clientSocket, POLLIN, 0});
}

int silentWaitMs(const SilentConnections& silent, long long nowMs, int cap) {
    if (silent.oldestFirst.empty()) return cap;
    long long left = silent.oldestFirst.front()->acceptedMs + kHandshakeTimeoutMs - nowMs;
    if (left < 0) return 0;
    return left < cap ? int(left) : cap;
}

void silentSweep(SilentConnections* silent, const pollfd* fds, long long nowMs,
                 std::vector<FrontConnection*>* ready) {
    std::deque<FrontConnection*> kept;
    for (size_t i = 0; i < silent->oldestFirst.size(); ++i) {
        FrontConnection* c = silent->oldestFirst[i];
        if (fds[i].revents) {
            ready->push_back(c);
        } else if (nowMs >= c->acceptedMs + kHandshakeTimeoutMs) {
            logLine("%s: handshake timed out", c->peerText);
            frontConnectionEnd(c);
        } else {
            kept.push_back(c);
        }
    }
    silent->oldestFirst.swap(kept);
}

bool silentAdmit(SilentConnections* silent, int32_t limit) {
    if (connectionCountTake(limit)) {
        silent->dropping = false;
        return true;
    }
    if (silent->oldestFirst.empty()) return false;
    if (!silent->dropping)
        logLine("connection limit %d reached — dropping the oldest silent connections", limit);
    silent->dropping = true;
    frontConnectionEnd(silent->oldestFirst.front());
    silent->oldestFirst.pop_front();
    // Only this thread counts connections in: the room just given back is still free.
    return connectionCountTake(limit);
}

void silentCloseAll(SilentConnections* silent) {
    for (FrontConnection* c : silent->oldestFirst)
        frontConnectionEnd(c);
    silent->oldestFirst.clear();
}
