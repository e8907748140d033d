// The handshake passes of a TLS listener run on a fixed pool of workers that its accept thread
// starts and joins: no pass runs once the accept thread has ended, and a segment a peer sends
// costs a pass, not a thread start. A pass runs one connection's handshake until it is done,
// fails or waits for the peer; the connection is then served, dropped, or handed back to the
// accept thread to wait for its peer again.
#pragma once

#include "core/mutex.h"
#include "net/transport/tls_waiting_set.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <pthread.h>
#include <vector>

// Workers in the pool: handshake passes at most running at once. A pass never waits for its
// peer, only for the processor and, once its handshake is done, for `addConnection` to list the
// client; more of them would only make each pass slower.
constexpr int TLS_HANDSHAKE_WORKERS = 8;

struct TlsHandshakePasses {
    Mutex mutex;
    std::condition_variable handedOver; // a connection for the workers, or the pool's end
    // Ready for a pass, for the next free worker.
    std::deque<WaitingConnection> queued GUARDED_BY(mutex);
    // Their pass waits for the peer again: for the accept thread's waiting set.
    std::vector<WaitingConnection> returned GUARDED_BY(mutex);
    int passesUnderWay GUARDED_BY(mutex) = 0; // queued or running
    bool ending GUARDED_BY(mutex) = false;    // workers end after their pass
    int passEndedFd = -1; // eventfd the accept thread polls, written at the end of every pass
    // Only the accept thread touches these.
    pthread_t workers[TLS_HANDSHAKE_WORKERS];
    int workerCount = 0;
    bool shortageLogged = false; // until the pool is whole again: not logged at every retry
    std::chrono::steady_clock::time_point nextStartTry; // a short pool's next try, once a second
};

// Starts the workers the pool lacks, up to the first that cannot be started (logged once until
// the pool is whole). The accept thread calls it at every wake; while the pool is short it tries
// again at most once a second, so that a process at its thread limit is not asked at every
// wake. No lock is held while a thread is started.
void startHandshakeWorkers(TlsHandshakePasses* passes);
// Lets every worker finish its pass and joins it, then discards the connections still queued or
// handed back.
void endHandshakeWorkers(TlsHandshakePasses* passes);

// For the next free worker.
void queueHandshakePass(TlsHandshakePasses* passes, const WaitingConnection& ready);

// The connections the accept thread holds no more but still counts: queued, in a pass, or back
// from one and not taken yet; and the workers free for another pass (below zero when passes
// are queued ahead of them).
struct HandshakePassLoad {
    size_t inPasses;
    int freeWorkers;
};
HandshakePassLoad handshakePassLoad(TlsHandshakePasses* passes);

// Moves the connections back from their pass into `out`, and clears the eventfd.
void takeReturnedConnections(TlsHandshakePasses* passes, std::vector<WaitingConnection>* out);
