// Accepted TLS connections whose handshake waits for its peer: for the first bytes, or for more
// between two passes. The accept thread watches them with poll (no thread, no handshake worker),
// and one is handed to a worker for its next pass only once its socket is ready; one that stays
// waiting is closed at its handshake deadline, counted from accept.
#pragma once

#include "net/transport/connection.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <sys/socket.h>
#include <vector>

// Connections at most under way at once, in the set or out for a pass (room for a burst of
// clients, as after a network outage); past that one waiting for its peer is closed.
constexpr size_t TLS_WAITING_CONNECTIONS = 1024;

// Accepts after a fresh connection before it counts as silent, to be closed first for room:
// nearly the whole set's worth, so that a client whose ClientHello comes late (a segment resent)
// lasts about as long as when the longest waiting were closed first, at any rate of reconnecting
// peers; an eighth of the set is left for the handshakes under way among silent sockets, which
// the silent ones go before.
constexpr uint64_t TLS_SILENT_AFTER_ACCEPTS = TLS_WAITING_CONNECTIONS - TLS_WAITING_CONNECTIONS / 8;

// Passes in a row that read bytes without moving the handshake on before a connection counts as
// a drip-feeder, to be closed for room ahead of handshakes that wait for their peer, ready or
// not. A flight that comes in two or three pieces (larger than a segment, a resent segment, a
// slow uplink) costs a pass per piece and then moves on, however far apart the pieces come; a
// peer that sends a byte at a time reaches this within a few of its bytes. Counted in passes,
// not time, so that a client whose pieces come 0.5 s apart is never taken for one, while
// feeders past the bound cannot hold their places for seconds and keep new clients out.
constexpr unsigned char TLS_DRIP_AFTER_PASSES = 3;

// Where a connection's handshake stands, by what its last pass did. It orders the next passes
// (moving on, then fresh, then trickling) and the closings for room (silent, then dripping,
// then the longest waiting): a peer that sends a byte at a time cannot starve a fresh
// ClientHello, and a client whose next flight comes a round trip later, or in pieces, is not
// closed for silent sockets or drip-feeders.
enum HandshakeStage : unsigned char {
    HANDSHAKE_FRESH,     // no pass yet: while not ready, its peer has sent nothing at all
    HANDSHAKE_MOVING_ON, // its last pass took the handshake to a new state
    HANDSHAKE_TRICKLING, // its last pass only read bytes into a message not yet complete
};

struct WaitingConnection {
    Connection* connection;
    int socket;
    sockaddr_storage peer;
    std::chrono::steady_clock::time_point deadline; // the handshake's, from accept
    short events; // what the next pass needs of the socket: POLLIN, or POLLOUT
    bool ready;   // the socket is ready (its peer's bytes, or its end, have come)
    HandshakeStage stage;
    unsigned char tricklingPasses; // trickling passes since it last moved on, at most 255
    uint64_t acceptNumber;         // the set's `accepts` when it was accepted
};

// Owned by the accept thread alone.
struct TlsWaitingSet {
    // In the order they began to wait: from accept, or from the end of their last pass. One whose
    // handshake moves on so starts again at the back, behind those that stall.
    std::deque<WaitingConnection> entries;
    bool overflowing; // the oldest are being closed for room; logged once per episode
    uint64_t accepts; // connections accepted so far
};

// Takes a connection back from its pass: it waits from now. Its place was kept while it was out
// (the bound counts the connections out for a pass), so nothing is closed for it.
void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting);

// Whether the accept thread takes a client from the backlog now, with `inPasses` connections
// out for a pass and `freeWorkers` workers idle. Below the bound, always. At it, when a silent
// connection or a drip-feeder can be closed for the client; else only when the new client would
// have a worker at once: some connection waits for its peer, and fewer are ready than workers
// are free. Otherwise the clients wait in the backlog until a pass ends: closing one that waits
// for its peer, whose handshake may be moving on, for a client that would only queue for a
// worker behind ready ones gains nothing.
bool hasRoomForAccept(const TlsWaitingSet* set, size_t inPasses, int freeWorkers);
// Adds a connection just accepted on `socket` (ready if its first bytes are there already),
// fresh and numbered. At the bound one is closed for it: the silent one accepted first, else the
// drip-feeder that has waited longest (ready or not), else the longest waiting of all that is
// not ready. The one back from its last pass waits behind every one that stalled before it.
// When every other one turns out ready, it is kept, one past the bound.
void addAcceptedConnection(TlsWaitingSet* set, Connection* connection, int socket,
                           const sockaddr_storage& peer, size_t inPasses);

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

// Takes up to `count` ready connections out of the set for their passes, into `taken` in the
// order they go: those moving on, then fresh ones, then trickling ones, each stage longest
// waiting first.
void takeReadyConnections(TlsWaitingSet* set, int count, std::vector<WaitingConnection>* taken);

// Closes every connection still waiting (the accept thread ends).
void closeWaitingConnections(TlsWaitingSet* set);
