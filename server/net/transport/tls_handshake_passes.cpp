/*
 * Moves TLS handshakes forward on a pool of threads so that the accept thread does not run them
 * itself. The accept thread queues a ready connection, a worker takes it and runs one pass, and
 * the result is a listed client, a discarded connection or an entry in `returned`. Each finished
 * pass also writes the eventfd, which wakes the accept thread to collect what came back. One mutex
 * guards both lists, the pass count and the ending flag, and it is not held during a pass.
 */
#include "net/transport/tls_handshake_passes.h"

#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/transport/client_list.h"
#include "net/transport/tls_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often a pool short of workers tries to start them again.
constexpr std::chrono::seconds WORKER_START_RETRY{1};

// Wakes the accept thread for the next ready connection. The eventfd outlives the workers: the
// accept thread joins them before the service can be destroyed.
void endPass(TlsHandshakePasses* passes, const WaitingConnection* returned) {
    {
        // Both changes happen under one lock, so the total in `handshakePassLoad` stays right: 3
        // under way and 1 returned make 4, and after a hand-back 2 and 2 still make 4.
        MutexLock lock(passes->mutex);
        if (returned) passes->returned.push_back(*returned);
        --passes->passesUnderWay;
    }
    // Written after the list is updated, so the woken thread finds the entry. Several writes
    // before a read add up to a single wake.
    uint64_t one = 1;
    (void)!write(passes->passEndedFd, &one, sizeof one);
}

void runPass(TlsHandshakePasses* passes, WaitingConnection waiting) {
    bool movedOn;
    TlsHandshakePass pass = tlsHandshakePass(waiting.connection, &movedOn);
    if (pass == TLS_PASS_WANTS_READ || pass == TLS_PASS_WANTS_WRITE) {
        waiting.events = pass == TLS_PASS_WANTS_READ ? POLLIN : POLLOUT;
        waiting.ready = false;
        waiting.stage = movedOn ? HANDSHAKE_MOVING_ON : HANDSHAKE_TRICKLING;
        // The sum is an int and is capped before the cast: at 255 it stays 255, where a plain
        // increment would wrap to 0.
        waiting.tricklingPasses =
            movedOn ? 0 : (unsigned char)std::min(waiting.tricklingPasses + 1, 255);
        waiting.answered = waiting.answered || movedOn;
        waiting.waitingSince = Clock::now();
        endPass(passes, &waiting);
        return;
    }
    // `addConnection` is tried only for a finished handshake; if it refuses, the connection is
    // discarded like a failed one. The pass is counted as under way until either is over.
    if (pass != TLS_PASS_DONE || !addConnection(waiting.connection, &waiting.peer))
        discardConnection(waiting.connection);
    endPass(passes, nullptr);
}

void* passWorker(void* argument) {
    auto* passes = static_cast<TlsHandshakePasses*>(argument);
    for (;;) {
        WaitingConnection waiting;
        {
            MutexLock lock(passes->mutex);
            // The loop guards against spurious wakeups. Ending is tested before the queue is
            // touched, so connections still queued are left for `endHandshakeWorkers`.
            while (passes->queued.empty() && !passes->ending)
                lock.wait(passes->handedOver);
            if (passes->ending) return nullptr;
            waiting = passes->queued.front();
            passes->queued.pop_front();
        }
        runPass(passes, waiting);
    }
}

} // namespace

void startHandshakeWorkers(TlsHandshakePasses* passes) {
    if (passes->workerCount == TLS_HANDSHAKE_WORKERS) return;
    Clock::time_point now = Clock::now();
    if (now < passes->nextStartTry) return;
    while (passes->workerCount < TLS_HANDSHAKE_WORKERS) {
        // The count grows only after a successful start, so the join loop sees valid thread ids
        // only. If the sixth start fails, the count stays 5 and the next try fills slot 5.
        int rc = startThread(passWorker, passes, false, &passes->workers[passes->workerCount]);
        if (rc != 0) {
            if (!passes->shortageLogged)
                logError("Error %d creating a handshake thread, %s", rc, errorText(rc));
            passes->shortageLogged = true;
            passes->nextStartTry = now + WORKER_START_RETRY;
            return;
        }
        ++passes->workerCount;
    }
    passes->shortageLogged = false;
}

void endHandshakeWorkers(TlsHandshakePasses* passes) {
    {
        // Set under the mutex, or a worker that had just tested the flag and was about to sleep
        // could miss the notification and never be joined.
        MutexLock lock(passes->mutex);
        passes->ending = true;
    }
    passes->handedOver.notify_all();
    for (int i = 0; i < passes->workerCount; ++i)
        pthread_join(passes->workers[i], nullptr);
    passes->workerCount = 0;
    passes->nextStartTry = {};
    std::vector<WaitingConnection> left;
    // Must come before the queued entries are appended, because it clears `left` first. It also
    // takes the mutex itself, so it is called outside the locked block.
    takeReturnedConnections(passes, &left);
    {
        MutexLock lock(passes->mutex);
        left.insert(left.end(), passes->queued.begin(), passes->queued.end());
        passes->queued.clear();
        // Passes that ran have already counted themselves off; what remains stands for the queued
        // entries just removed. Resetting `ending` lets the pool be started again.
        passes->passesUnderWay = 0;
        passes->ending = false;
    }
    for (const WaitingConnection& waiting : left)
        discardConnection(waiting.connection);
}

void queueHandshakePass(TlsHandshakePasses* passes, const WaitingConnection& ready) {
    {
        MutexLock lock(passes->mutex);
        passes->queued.push_back(ready);
        ++passes->passesUnderWay;
    }
    passes->handedOver.notify_one();
}

HandshakePassLoad handshakePassLoad(TlsHandshakePasses* passes) {
    MutexLock lock(passes->mutex);
    // With 8 workers and 10 passes queued or running, `freeWorkers` is -2.
    return HandshakePassLoad{.inPasses = size_t(passes->passesUnderWay) + passes->returned.size(),
                             .freeWorkers = passes->workerCount - passes->passesUnderWay};
}

void takeReturnedConnections(TlsHandshakePasses* passes, std::vector<WaitingConnection>* out) {
    // The eventfd is cleared before the list is taken. A pass ending in between causes at worst
    // one needless wake; in the opposite order its wake could be lost and its connection left
    // lying.
    uint64_t count;
    (void)!read(passes->passEndedFd, &count, sizeof count);
    out->clear();
    MutexLock lock(passes->mutex);
    out->swap(passes->returned);
}
