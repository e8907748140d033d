// Accepted TLS connections that have sent nothing yet. The accept thread watches them with poll
// (no thread for a silent socket), and one takes a handshake slot only once its first bytes are
// readable; one that stays silent is closed at its handshake deadline, counted from accept.
#pragma once

#include "net/transport/connection.h"

#include <chrono>
#include <deque>
#include <sys/socket.h>

// Connections at most waiting at once (room for a burst of clients, as after a network outage);
// past that the oldest is closed.
constexpr size_t TLS_WAITING_CONNECTIONS = 1024;

struct WaitingConnection {
    Connection* connection;
    int socket;
    sockaddr_storage peer;
    std::chrono::steady_clock::time_point deadline; // the handshake's, from accept
    bool readable;                                  // its first bytes (or its end) have come
};

// Owned by the accept thread alone.
struct TlsWaitingSet {
    std::deque<WaitingConnection> entries; // oldest first, so in deadline order
    bool overflowing; // the oldest are being closed for room; logged once per episode
};

// Adds a connection at the tail; when that makes one too many, the oldest is closed. An episode
// of such closes is logged once and lasts until the set has emptied to half its bound.
void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting);

// Waits up to a second, and never past the oldest deadline, for the listening socket or a
// waiting connection to become readable; those that do are marked. Readable ones are not
// watched again, and while `slotFree` is false the wait is kept short, so that they get the
// next free slot soon. Poll's result (errno set on -1); `listenReady` tells about the listener.
int pollWaitingConnections(TlsWaitingSet* set, int listenSocket, bool slotFree, bool* listenReady);

// Closes every connection whose deadline has passed, each with the handshake-timeout line.
void closeExpiredConnections(TlsWaitingSet* set);

// Whether some connection in the set is readable.
bool hasReadableConnection(const TlsWaitingSet* set);
// Takes the oldest readable connection out of the set; false when there is none.
bool takeReadableConnection(TlsWaitingSet* set, WaitingConnection* taken);

// Closes every connection still waiting (the accept thread ends).
void closeWaitingConnections(TlsWaitingSet* set);
