// The handshakes run in passes on a small pool of workers, one pass per worker at a time, so
// kHandshakeSlots caps the handshakes running at once, not those under way. A pass runs the
// handshake until it finishes, fails or wants more from the peer; then the connection goes back
// to the accept loop, whose poll watches it without a worker until its socket is ready again.
#pragma once

#include "core/mutex.h"
#include "front/front_connection.h"

#include <condition_variable>
#include <deque>
#include <pthread.h>
#include <vector>

constexpr int kHandshakeSlots = 8;

struct HandshakePasses {
    Mutex mutex;
    std::condition_variable readyChanged;
    // Their socket is ready: for the next free worker, in the order they became ready.
    std::deque<FrontConnection*> ready GUARDED_BY(mutex);
    // Their pass wants the peer again: for the accept loop to watch.
    std::vector<FrontConnection*> returned GUARDED_BY(mutex);
    // Queued or in a pass: their bytes have come, so none of them may be closed for room.
    int underWay GUARDED_BY(mutex) = 0;
    int wakeFd = -1; // eventfd, written at the end of every pass
};

extern HandshakePasses& handshakePasses;

// Opens the wake descriptor and starts the workers (with `attributes`, detached). False after
// logging why.
bool handshakePassesStart(pthread_attr_t* attributes);

// Starts `entry` on a detached thread that leaves the stop and reload signals to the accept loop;
// false after logging why.
bool startFrontThread(void* (*entry)(void*), void* argument, pthread_attr_t* attributes);

// Hands connections whose socket is ready to the workers.
void handshakePassesQueue(const std::vector<FrontConnection*>& ready);

// Connections queued for a pass or in one.
int handshakePassesUnderWay();

// Moves the connections back from their pass into `out`, and clears the wake descriptor.
void handshakePassesTakeReturned(std::vector<FrontConnection*>* out);
