#include "net/transport/tls_waiting_set.h"

#include "core/log.h"
#include "net/transport/tls_connection.h"

#include <algorithm>
#include <poll.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How soon a readable connection that found every handshake slot taken looks again.
constexpr int SLOT_RETRY_MS = 20;

void closeFront(TlsWaitingSet* set) {
    discardConnection(set->entries.front().connection);
    set->entries.pop_front();
}

// Milliseconds to wait: at most a second, rounded up so that a deadline is not polled for in
// a spin of zero-length waits.
int waitMilliseconds(const TlsWaitingSet* set, bool slotFree) {
    int wait = 1000;
    if (!set->entries.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(set->entries.front().deadline -
                                                                 Clock::now());
        wait = int(std::clamp<long long>(left.count(), 0, wait));
    }
    if (!slotFree && hasReadableConnection(set)) wait = std::min(wait, SLOT_RETRY_MS);
    return wait;
}

} // namespace

void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting) {
    set->entries.push_back(waiting);
    if (set->entries.size() <= TLS_WAITING_CONNECTIONS) {
        if (set->entries.size() <= TLS_WAITING_CONNECTIONS / 2) set->overflowing = false;
        return;
    }
    if (!set->overflowing)
        logWarning("Warning, more than %zu SSL connections have sent nothing yet; closing the "
                   "oldest to make room",
                   TLS_WAITING_CONNECTIONS);
    set->overflowing = true;
    closeFront(set);
}

int pollWaitingConnections(TlsWaitingSet* set, int listenSocket, bool slotFree, bool* listenReady) {
    std::vector<pollfd> watched;
    watched.reserve(set->entries.size() + 1);
    watched.push_back(pollfd{listenSocket, POLLIN, 0});
    for (const WaitingConnection& waiting : set->entries)
        watched.push_back(pollfd{waiting.readable ? -1 : waiting.socket, POLLIN, 0});
    int n = poll(watched.data(), watched.size(), waitMilliseconds(set, slotFree));
    *listenReady = n > 0 && (watched[0].revents & POLLIN);
    if (n <= 0) return n;
    for (size_t i = 0; i < set->entries.size(); ++i)
        if (watched[i + 1].revents != 0) set->entries[i].readable = true;
    return n;
}

void closeExpiredConnections(TlsWaitingSet* set) {
    Clock::time_point now = Clock::now();
    while (!set->entries.empty() && set->entries.front().deadline <= now) {
        logHandshakeTimeout();
        closeFront(set);
    }
    if (set->entries.size() <= TLS_WAITING_CONNECTIONS / 2) set->overflowing = false;
}

bool hasReadableConnection(const TlsWaitingSet* set) {
    return std::any_of(set->entries.begin(), set->entries.end(),
                       [](const WaitingConnection& w) { return w.readable; });
}

bool takeReadableConnection(TlsWaitingSet* set, WaitingConnection* taken) {
    auto readable = std::find_if(set->entries.begin(), set->entries.end(),
                                 [](const WaitingConnection& w) { return w.readable; });
    if (readable == set->entries.end()) return false;
    *taken = *readable;
    set->entries.erase(readable);
    return true;
}

void closeWaitingConnections(TlsWaitingSet* set) {
    while (!set->entries.empty())
        closeFront(set);
    set->overflowing = false;
}
