// Accepted TLS connections whose handshake waits for its peer: for the first bytes, or for more
// between two passes. The accept thread watches them with poll (no thread, no handshake slot),
// and one takes a slot for its next pass only once its socket is ready; one that stays waiting
// is closed at its handshake deadline, counted from accept.
#pragma once

#include "net/transport/connection.h"

#include <chrono>
#include <deque>
#include <sys/socket.h>

// Connections at most waiting for their peer at once (room for a burst of clients, as after a
// network outage); past that the one that has waited longest is closed.
constexpr size_t TLS_WAITING_CONNECTIONS = 1024;

struct WaitingConnection {
    Connection* connection;
    int socket;
    sockaddr_storage peer;
    std::chrono::steady_clock::time_point deadline; // the handshake's, from accept
    short events; // what the next pass needs of the socket: POLLIN, or POLLOUT
    bool ready;   // the socket is ready (its peer's bytes, or its end, have come)
};

// Owned by the accept thread alone.
struct TlsWaitingSet {
    // In the order they began to wait: from accept, or from the end of their last pass. One whose
    // handshake moves on so starts again at the back, behind those that stall.
    std::deque<WaitingConnection> entries;
    bool overflowing; // the oldest are being closed for room; logged once per episode
};

// Adds a connection back from its pass; when that makes one too many, the one that has waited
// longest and is not ready is closed (the one added at worst), never one that waits only for a
// slot. An
// episode of such closes is logged once and lasts until the set has emptied to half its bound.
void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting);

// Whether the accept thread takes a client from the backlog now: not while a full set holds only
// ready connections (nothing to close for room), nor past the bound; the clients wait in the
// backlog until a pass ends.
bool hasRoomForAccept(const TlsWaitingSet* set);
// Adds a connection just accepted: at the bound, the one that has waited longest and is not ready
// is closed for it. When every other one turns out ready, it is kept, one past the bound.
void addAcceptedConnection(TlsWaitingSet* set, const WaitingConnection& accepted);

// Waits up to a second, and never past the first deadline, for the listening socket (-1: not
// watched), the wake
// descriptor or a connection that is not ready yet; those that become ready are marked (ready
// ones are not watched again). Poll's result (errno set on -1); `listenReady` and `woken` tell
// about the first two.
int pollWaitingConnections(TlsWaitingSet* set, int listenSocket, int wakeSocket, bool* listenReady,
                           bool* woken);

// Closes every connection whose deadline has passed, each with the handshake-timeout line.
void closeExpiredConnections(TlsWaitingSet* set);

// Takes the oldest ready connection out of the set; false when there is none.
bool takeReadyConnection(TlsWaitingSet* set, WaitingConnection* taken);
// Whether some connection in the set is ready.
bool hasReadyConnection(const TlsWaitingSet* set);

// Closes every connection still waiting (the accept thread ends).
void closeWaitingConnections(TlsWaitingSet* set);
