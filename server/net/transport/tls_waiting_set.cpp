#include "net/transport/tls_waiting_set.h"

#include "core/log.h"
#include "net/transport/tls_connection.h"

#include <algorithm>
#include <poll.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void closeAt(TlsWaitingSet* set, std::deque<WaitingConnection>::iterator entry) {
    discardConnection(entry->connection);
    set->entries.erase(entry);
}

bool socketReady(const WaitingConnection* waiting) {
    pollfd fd{waiting->socket, waiting->events, 0};
    return poll(&fd, 1, 0) > 0;
}

void logOverflow(TlsWaitingSet* set) {
    if (!set->overflowing)
        logWarning("Warning, more than %zu SSL connections are waiting for their peer; closing the "
                   "oldest to make room",
                   TLS_WAITING_CONNECTIONS);
    set->overflowing = true;
}

bool waitedLongEnough(const WaitingConnection* waiting, Clock::time_point now) {
    return now - waiting->waitingSince >= TLS_CLOSABLE_AFTER;
}

// Which connections are closed for room, in turn, until one is. A drip-feeder's bytes are no
// progress: it is closed even when they are there, however short its wait.
bool silent(const WaitingConnection* waiting, Clock::time_point now) {
    return waiting->stage == HANDSHAKE_FRESH && waitedLongEnough(waiting, now);
}
bool dripping(const WaitingConnection* waiting, Clock::time_point) {
    return waiting->stage == HANDSHAKE_TRICKLING &&
           waiting->tricklingPasses >= TLS_DRIP_AFTER_PASSES;
}

struct RoomChoice {
    bool (*chosen)(const WaitingConnection*, Clock::time_point);
    bool evenReady;
};
constexpr RoomChoice CLOSED_FOR_ROOM[] = {
    {silent, false}, {dripping, true}, {waitedLongEnough, false}};

// Whether `waiting` may be closed for room whatever the workers' load: a silent connection or a
// drip-feeder.
bool closableAtOnce(const WaitingConnection* waiting, Clock::time_point now) {
    return (silent(waiting, now) && !waiting->ready) || dripping(waiting, now);
}

// Closes the one that has waited longest of those `choice` picks, never `spared`; unless the
// choice closes ready ones, one that is ready is skipped, and one whose peer has answered since
// the last poll is marked ready instead. False when none is left.
bool closeLongestWaiting(TlsWaitingSet* set, const WaitingConnection* spared, RoomChoice choice,
                         Clock::time_point now) {
    for (auto entry = set->entries.begin(); entry != set->entries.end(); ++entry) {
        if (&*entry == spared || !choice.chosen(&*entry, now)) continue;
        if (!choice.evenReady) {
            if (entry->ready) continue;
            if (socketReady(&*entry)) {
                entry->ready = true;
                continue;
            }
        }
        logOverflow(set);
        closeAt(set, entry);
        return true;
    }
    return false;
}

// The next passes go to handshakes under way, then to fresh ones, then to ClientHellos in
// pieces, and to drip-feeders last. A later flight that comes in pieces is under way: behind
// fresh ClientHellos, which reconnecting stallers bring faster than a loaded pool serves them,
// its rest would wait until its deadline. A ClientHello in pieces looks like a new drip-feeder's
// first bytes: ahead of fresh ones, feeders reconnecting as fast as they are closed would hold
// every ClientHello back.
enum PassRank { PASS_UNDER_WAY, PASS_FRESH, PASS_HELLO_IN_PIECES, PASS_DRIPPING };
PassRank passRank(const WaitingConnection* waiting) {
    if (dripping(waiting, {})) return PASS_DRIPPING;
    if (waiting->answered) return PASS_UNDER_WAY;
    return waiting->stage == HANDSHAKE_FRESH ? PASS_FRESH : PASS_HELLO_IN_PIECES;
}

void forgetOverflowWhenHalfEmpty(TlsWaitingSet* set) {
    if (set->entries.size() <= TLS_WAITING_CONNECTIONS / 2) set->overflowing = false;
}

} // namespace

void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting) {
    set->entries.push_back(waiting);
    forgetOverflowWhenHalfEmpty(set);
}

bool hasRoomForAccept(const TlsWaitingSet* set, size_t inPasses, int freeWorkers,
                      Clock::time_point now) {
    if (set->entries.size() + inPasses < TLS_WAITING_CONNECTIONS) return true;
    long ready = 0, freshReady = 0;
    bool closable = false, stalled = false;
    for (const WaitingConnection& waiting : set->entries) {
        closable = closable || closableAtOnce(&waiting, now);
        ready += waiting.ready;
        freshReady += waiting.ready && waiting.stage == HANDSHAKE_FRESH;
        stalled = stalled || (!waiting.ready && waitedLongEnough(&waiting, now));
    }
    // Feeders closed for room come back with ClientHellos that cost a signature each: taken in
    // faster than the workers answer them, they fill the set, and a new client queues behind
    // all of them rather than behind those in the backlog.
    if (closable) return freshReady < std::max(freeWorkers, 0) + TLS_FRESH_READY_AT_THE_BOUND;
    return stalled && ready < freeWorkers;
}

void addAcceptedConnection(TlsWaitingSet* set, Connection* connection, int socket,
                           const sockaddr_storage& peer, size_t inPasses, Clock::time_point now) {
    set->entries.push_back(WaitingConnection{.connection = connection,
                                             .socket = socket,
                                             .peer = peer,
                                             .deadline = tlsHandshakeDeadline(connection),
                                             .events = POLLIN,
                                             .ready = false,
                                             .stage = HANDSHAKE_FRESH,
                                             .tricklingPasses = 0,
                                             .answered = false,
                                             .waitingSince = now});
    WaitingConnection* added = &set->entries.back();
    added->ready = socketReady(added);
    if (set->entries.size() + inPasses <= TLS_WAITING_CONNECTIONS) {
        forgetOverflowWhenHalfEmpty(set);
        return;
    }
    for (RoomChoice choice : CLOSED_FOR_ROOM)
        if (closeLongestWaiting(set, added, choice, now)) return;
}

int millisecondsToNextDeadline(const TlsWaitingSet* set, Clock::time_point now) {
    Clock::time_point first = now + std::chrono::seconds(1);
    for (const WaitingConnection& waiting : set->entries)
        first = std::min(first, waiting.deadline);
    // Rounded up, so that a deadline is not polled for in a spin of zero-length waits.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - now);
    return int(std::max<long long>(left.count(), 0));
}

int millisecondsToNextClosable(const TlsWaitingSet* set, Clock::time_point now) {
    Clock::time_point first = now + std::chrono::seconds(1);
    for (const WaitingConnection& waiting : set->entries) {
        Clock::time_point closable = waiting.waitingSince + TLS_CLOSABLE_AFTER;
        if (!waiting.ready && closable > now) first = std::min(first, closable);
    }
    return int(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
}

int pollWaitingConnections(TlsWaitingSet* set, int listenSocket, int wakeFd, bool awaitingRoom,
                           bool* listenReady, bool* woken) {
    std::vector<pollfd> watched;
    watched.reserve(set->entries.size() + 2);
    watched.push_back(pollfd{listenSocket, POLLIN, 0});
    watched.push_back(pollfd{wakeFd, POLLIN, 0});
    for (const WaitingConnection& waiting : set->entries)
        watched.push_back(pollfd{waiting.ready ? -1 : waiting.socket, waiting.events, 0});
    Clock::time_point now = Clock::now();
    int wait = millisecondsToNextDeadline(set, now);
    if (awaitingRoom) wait = std::min(wait, millisecondsToNextClosable(set, now));
    int n = poll(watched.data(), watched.size(), wait);
    *listenReady = n > 0 && (watched[0].revents & POLLIN);
    *woken = n > 0 && (watched[1].revents & POLLIN);
    if (n <= 0) return n;
    for (size_t i = 0; i < set->entries.size(); ++i)
        if (watched[i + 2].revents != 0) set->entries[i].ready = true;
    return n;
}

void closeExpiredConnections(TlsWaitingSet* set) {
    Clock::time_point now = Clock::now();
    for (auto entry = set->entries.begin(); entry != set->entries.end();) {
        if (entry->deadline > now) {
            ++entry;
            continue;
        }
        logHandshakeTimeout();
        discardConnection(entry->connection);
        entry = set->entries.erase(entry);
    }
    forgetOverflowWhenHalfEmpty(set);
}

void takeReadyConnections(TlsWaitingSet* set, int count, std::vector<WaitingConnection>* taken) {
    taken->clear();
    // One sweep per rank, then one compaction, not an erase in the middle for each.
    std::vector<bool> picked(set->entries.size());
    for (PassRank rank : {PASS_UNDER_WAY, PASS_FRESH, PASS_HELLO_IN_PIECES, PASS_DRIPPING})
        for (size_t i = 0; i < set->entries.size() && int(taken->size()) < count; ++i)
            if (set->entries[i].ready && passRank(&set->entries[i]) == rank) {
                taken->push_back(set->entries[i]);
                picked[i] = true;
            }
    if (taken->empty()) return;
    size_t kept = 0;
    for (size_t i = 0; i < set->entries.size(); ++i)
        if (!picked[i]) set->entries[kept++] = set->entries[i];
    set->entries.resize(kept);
}

void closeWaitingConnections(TlsWaitingSet* set) {
    while (!set->entries.empty())
        closeAt(set, set->entries.begin());
    set->overflowing = false;
}
