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

// How long a connection waits for its peer, since its accept or the end of its last pass, before
// it may be closed for room (a drip-feeder may be at once). Counted in time, not accepts: silent
// peers that reconnect at once are accepted by the thousand a second and would turn the whole set
// over in tens of milliseconds, shorter than a ClientHello resent or a flight a second late from
// across the internet. Past the bound a new client rather waits in the backlog until one has
// waited this long.
constexpr std::chrono::milliseconds TLS_CLOSABLE_AFTER{2000};

// Passes in a row that read bytes without moving the handshake on before a connection counts as
// a drip-feeder, to be closed for room ahead of handshakes that wait for their peer, ready or
// not. A flight that comes in two or three pieces (larger than a segment, a resent segment, a
// slow uplink) costs a pass per piece and then moves on, however far apart the pieces come; a
// peer that sends a byte at a time reaches this within a few of its bytes. Counted in passes,
// not time, so that a client whose pieces come 0.5 s apart is never taken for one, while
// feeders past the bound cannot hold their places for seconds and keep new clients out.
constexpr unsigned char TLS_DRIP_AFTER_PASSES = 3;

// Past the bound, fresh connections whose first bytes are in (ClientHellos, as a rule) that may
// wait for their first pass, beyond those the free workers take at once, before no more are
// taken from the backlog: a round of the workers.
constexpr long TLS_FRESH_READY_AT_THE_BOUND = 8;

// Where a connection's handshake stands, by what its last pass did. It orders the next passes
// (handshakes under way: moving on, or a later flight in pieces; then fresh ones; then
// ClientHellos in pieces; then drip-feeders) and the closings for room (silent, then dripping,
// then the longest waiting): peers that send a byte at a time cannot starve a fresh ClientHello,
// reconnecting stallers' ClientHellos cannot starve the rest of a later flight, and a client
// whose next flight comes a round trip later, or in pieces, is not closed for silent sockets or
// drip-feeders.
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
    bool answered; // a pass has moved its handshake on: its ClientHello is in, its peer is live
    std::chrono::steady_clock::time_point waitingSince; // its accept, or the end of its last pass
};

// Owned by the accept thread alone.
struct TlsWaitingSet {
    // In the order they began to wait: from accept, or from the end of their last pass. One whose
    // handshake moves on so starts again at the back, behind those that stall.
    std::deque<WaitingConnection> entries;
    bool overflowing; // the oldest are being closed for room; logged once per episode
};

// Takes a connection back from its pass: it waits from the pass's end. Its place was kept while it
// was out (the bound counts the connections out for a pass), so nothing is closed for it.
void addWaitingConnection(TlsWaitingSet* set, const WaitingConnection& waiting);

// Whether the accept thread takes a client from the backlog `now`, with `inPasses` connections
// out for a pass and `freeWorkers` workers idle. Below the bound, always. At it, when a silent
// connection (fresh, not ready, waiting for TLS_CLOSABLE_AFTER) or a drip-feeder can be closed
// for the client; else only when one not ready has waited TLS_CLOSABLE_AFTER and the new client
// would have a worker at once (fewer are ready than workers are free). Otherwise the clients
// wait in the backlog until a pass ends or one has waited long enough: closing one whose next
// bytes may be on their way, or for a client that would only queue for a worker behind ready
// ones, gains nothing.
bool hasRoomForAccept(const TlsWaitingSet* set, size_t inPasses, int freeWorkers,
                      std::chrono::steady_clock::time_point now);
// Adds a connection just accepted `now` on `socket` (ready if its first bytes are there already),
// fresh. At the bound one is closed for it: the silent one that has waited longest, else the
// drip-feeder that has waited longest (ready or not), else the longest waiting of all that is
// not ready, if it has waited TLS_CLOSABLE_AFTER. The one back from its last pass waits behind
// every one that stalled before it. When none of them is left (one turned out ready), it is
// kept, one past the bound.
void addAcceptedConnection(TlsWaitingSet* set, Connection* connection, int socket,
                           const sockaddr_storage& peer, size_t inPasses,
                           std::chrono::steady_clock::time_point now);

// Milliseconds until the earliest deadline in the set, rounded up, from `now`; at most a second.
int millisecondsToNextDeadline(const TlsWaitingSet* set, std::chrono::steady_clock::time_point now);

// Milliseconds from `now` until the next one not ready has waited TLS_CLOSABLE_AFTER, rounded
// up; at most a second. Those that have already are not counted: a pass's end wakes the thread
// for them.
int millisecondsToNextClosable(const TlsWaitingSet* set, std::chrono::steady_clock::time_point now);

// Waits up to a second, and never past the earliest deadline (nor, `awaitingRoom`, past the next
// one closable for room), for the listening socket (-1: not watched), the wake descriptor or a
// connection that is not ready yet; those that become ready are marked (ready ones are not
// watched again). Poll's result (errno set on -1); `listenReady` and `woken` tell about the
// first two.
int pollWaitingConnections(TlsWaitingSet* set, int listenSocket, int wakeFd, bool awaitingRoom,
                           bool* listenReady, bool* woken);

// Closes every connection whose deadline has passed, each with the handshake-timeout line.
void closeExpiredConnections(TlsWaitingSet* set);

// Takes up to `count` ready connections out of the set for their passes, into `taken` in the
// order they go: handshakes under way (moving on, or answered and trickling fewer passes than a
// drip-feeder), then fresh ones, then ClientHellos in pieces, then drip-feeders, each longest
// waiting first.
void takeReadyConnections(TlsWaitingSet* set, int count, std::vector<WaitingConnection>* taken);

// Closes every connection still waiting (the accept thread ends).
void closeWaitingConnections(TlsWaitingSet* set);
