/*
 * Runs TLS handshakes on a fixed set of worker threads. The accept loop queues connections whose
 * sockets are ready; a worker takes the oldest and runs one pass. The connection then moves on to
 * its own thread, is ended, or goes into the returned list for the accept loop to watch again. One
 * mutex guards both lists and the underWay count, and an eventfd wakes the accept loop after each
 * pass.
 */
#include "front/handshake_passes.h"

#include "core/text.h"
#include "front/front_log.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

// Never destroyed: the workers wait on it until the process is gone.
HandshakePasses& handshakePasses = *new HandshakePasses;

namespace {

pthread_attr_t* threadAttributes; // set once before the workers start

// The accept loop is woken for every pass that ends: one deferring accepts at the limit may go on
// once a connection is back waiting for its peer or the count has dropped.
void endPass(FrontConnection* returned) {
    {
        // The returned connection and the lower count appear together under the lock, and before
        // the wake-up, so the woken loop finds both.
        MutexLock lock(handshakePasses.mutex);
        if (returned) handshakePasses.returned.push_back(returned);
        --handshakePasses.underWay;
    }
    uint64_t one = 1;
    (void)!write(handshakePasses.wakeFd, &one, sizeof one);
}

void runPass(FrontConnection* c) {
    switch (handshakePass(c)) {
    case PASS_DONE:
        // Once the thread has started, the connection is its own and must not be touched here. If
        // it cannot start, the connection is ended on the spot.
        if (!startFrontThread(connectionThread, c, threadAttributes)) frontConnectionEnd(c);
        endPass(nullptr);
        return;
    case PASS_WANTS_PEER:
        endPass(c);
        return;
    case PASS_FAILED:
        // Ended before the wake-up, so a loop that waits for room looks at the count after this
        // connection is gone.
        frontConnectionEnd(c);
        endPass(nullptr);
        return;
    }
}

// Argument: the worker's number, unused but for debugging.
void* passWorker(void*) {
    for (;;) {
        FrontConnection* c;
        {
            MutexLock lock(handshakePasses.mutex);
            while (handshakePasses.ready.empty())
                lock.wait(handshakePasses.readyChanged);
            c = handshakePasses.ready.front();
            handshakePasses.ready.pop_front();
        }
        // Run without the lock, or the workers would take turns and the accept loop would wait for
        // whole handshakes.
        runPass(c);
    }
}

} // namespace

bool startFrontThread(void* (*entry)(void*), void* argument, pthread_attr_t* attributes) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // A new thread inherits the signal mask, so the signals are blocked before it is created;
    // blocking them inside the thread would leave a moment in which it could receive one.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t thread;
    int error = pthread_create(&thread, attributes, entry, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error == 0) return true;
    logLine("pthread_create: %s", errorText(error));
    return false;
}

bool handshakePassesStart(pthread_attr_t* attributes) {
    threadAttributes = attributes;
    // Non-blocking, so reading it when no pass has ended returns at once instead of stopping the
    // accept loop.
    handshakePasses.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handshakePasses.wakeFd < 0) {
        logLine("eventfd: %s", errorText(errno));
        return false;
    }
    for (intptr_t i = 0; i < kHandshakeSlots; ++i)
        if (!startFrontThread(passWorker, reinterpret_cast<void*>(i), attributes)) return false;
    return true;
}

void handshakePassesQueue(const std::vector<FrontConnection*>& ready) {
    if (ready.empty()) return;
    {
        MutexLock lock(handshakePasses.mutex);
        handshakePasses.ready.insert(handshakePasses.ready.end(), ready.begin(), ready.end());
        // Raised in the same locked step as the insert: three queued connections add 3, and each
        // endPass takes off 1.
        handshakePasses.underWay += int(ready.size());
    }
    handshakePasses.readyChanged.notify_all();
}

int handshakePassesUnderWay() {
    MutexLock lock(handshakePasses.mutex);
    return handshakePasses.underWay;
}

void handshakePassesTakeReturned(std::vector<FrontConnection*>* out) {
    uint64_t count;
    (void)!read(handshakePasses.wakeFd, &count, sizeof count);
    // The descriptor was cleared before the list is taken. A pass that ends in between makes it
    // readable again, which costs at worst one empty round; the other order could lose a wake-up.
    out->clear();
    MutexLock lock(handshakePasses.mutex);
    out->swap(handshakePasses.returned);
}
