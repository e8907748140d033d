// Accepted TLS connections whose handshake waits for its peer: for the first bytes, or for more
// between two passes. The accept thread watches them with poll (no thread, no handshake worker),
// and one is handed to a worker for its next pass only once its socket is ready; one that stays
// waiting is closed at its handshake deadline, counted from accept.
#pragma once

#include "net/transport/connection.h"

#include <chrono>
#include <deque>
#include <sys/socket.h>
#include <vector>

// Connections at most under way at once, in the set or out for a pass (room for a burst of
// clients, as after a network outage); past that the one that has waited longest for its peer is
// closed.
constexpr size_t TLS_WAITING_CONNECTIONS = 1024;

struct WaitingConnection {
    Connection* connection;
    int socket;
    sockaddr_storage peer;
    std::chrono::steady_clock::time_point deadline; // the handshake's, from accept
    short events; // what the next pass needs of the socket: POLLIN, or POLLOUT
    bool ready;   // the socket is ready (its peer's bytes, or its end, have come)
    bool hadPass; // its handshake is under way: it goes ahead of fresh ones for its next pass
};

// Owned by the accept thread alone.
struct TlsWaitingSet {
    // In the order they began to wait: from accept, or from the end of their last pass. One whose
    // handshake moves on so starts again at the back, behind those that stall.
    std::deque<WaitingConnection> entries;
    bool overflowing; // the oldest are being closed for room; logged once per episode
};

// Takes a connection back from its pass: it waits from now. Its place was kept while it was out
// (the bound counts the connections out for a pass), so nothing is closed for it.
void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting);

// Whether the accept thread takes a client from the backlog now, with `inPasses` connections
// out for a pass and `freeWorkers` workers idle. Below the bound, always. At it, only when room
// can be made and the new client would have a worker at once: some connection waits for its
// peer, and fewer are ready than workers are free. Otherwise the clients wait in the backlog
// until a pass ends: closing one that waits for its peer, whose handshake may be moving on, for
// a client that would only queue for a worker behind ready ones gains nothing.
bool hasRoomForAccept(const TlsWaitingSet* set, size_t inPasses, int freeWorkers);
// Adds a connection just accepted (ready if its first bytes are there already): at the bound,
// the one that has waited longest for its peer is closed for it, whatever its stage. The one
// back from its last pass, and so moving on, waits behind every one that stalled before it. When
// every other one turns out ready, it is kept, one past the bound.
void addAcceptedConnection(TlsWaitingSet* set, const WaitingConnection& accepted, size_t inPasses);

// Milliseconds until the earliest deadline in the set, rounded up, from `now`; at most a second.
int millisecondsToNextDeadline(const TlsWaitingSet* set, std::chrono::steady_clock::time_point now);

// Waits up to a second, and never past the earliest deadline, for the listening socket (-1: not
// watched), the wake descriptor or a connection that is not ready yet; those that become ready
// are marked (ready ones are not watched again). Poll's result (errno set on -1); `listenReady`
// and `woken` tell about the first two.
int pollWaitingConnections(TlsWaitingSet* set, int listenSocket, int wakeFd, bool* listenReady,
                           bool* woken);

// Closes every connection whose deadline has passed, each with the handshake-timeout line.
void closeExpiredConnections(TlsWaitingSet* set);

// Takes up to `count` ready connections out of the set for their passes, in one sweep, into
// `taken` in the order they go: those whose handshake is under way first, each kind longest
// waiting first.
void takeReadyConnections(TlsWaitingSet* set, int count, std::vector<WaitingConnection>* taken);

// Closes every connection still waiting (the accept thread ends).
void closeWaitingConnections(TlsWaitingSet* set);
