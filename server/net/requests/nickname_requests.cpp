/*
 * Hands nickname changes from the threads that receive them to a single worker through a bounded
 * queue. A handler copies the message and queues it; the worker takes the oldest entry and serves
 * it with the queue unlocked, so new requests can still be queued meanwhile. One mutex guards the
 * queue, the stop flag and the thread object. A change that was queued belongs to the worker, a
 * refused one is freed by the handler.
 */
#include "net/requests/nickname_requests.h"

#include "core/log.h"
#include "core/mutex.h"
#include "net/requests/handlers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "usb/devices/nicknames.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

namespace {

Mutex queueMutex;
std::condition_variable queueChanged;
std::deque<NicknameChange*> waiting GUARDED_BY(queueMutex);
bool stopping GUARDED_BY(queueMutex) = false;
std::thread worker GUARDED_BY(queueMutex);

void nicknameWorker() {
    for (;;) {
        NicknameChange* change;
        {
            MutexLock lock(queueMutex);
            // The condition is checked again after each wake, since a wait can end without a
            // notification.
            while (!stopping && waiting.empty())
                lock.wait(queueChanged);
            // Reached with an empty queue only when stopping, so entries still waiting at shutdown
            // are served first.
            if (waiting.empty()) return;
            change = waiting.front();
            waiting.pop_front();
        }
        ClientLogLines lines(change->connectionId);
        changeNicknameThread(change);
    }
}

// Queues the request, starting the worker when none runs. False when it was refused (logged).
bool queueChange(NicknameChange* change) {
    MutexLock lock(queueMutex);
    if (!worker.joinable()) {
        try {
            worker = std::thread(nicknameWorker);
        } catch (const std::system_error& e) {
            logError("Error %d creating the nickname thread of connection %u, %s", e.code().value(),
                     unsigned(change->connectionId), e.what());
            return false;
        }
    }
    // The change being served has already left the queue and does not count.
    if (waiting.size() >= NICKNAME_QUEUE_BOUND) {
        logError("Refused nickname change from connection %u, %zu nickname changes are "
                 "already waiting",
                 unsigned(change->connectionId), waiting.size());
        return false;
    }
    waiting.push_back(change);
    queueChanged.notify_one();
    return true;
}

} // namespace

void waitForNicknameThreads() {
    std::thread ending;
    {
        MutexLock lock(queueMutex);
        stopping = true;
        queueChanged.notify_one();
        // The thread is moved out under the lock but joined without it, because the worker needs
        // the mutex to empty the queue; joining under the lock would deadlock. The member is then
        // no longer joinable, which lets queueChange start a new worker.
        ending = std::move(worker);
    }
    if (ending.joinable()) ending.join();
    MutexLock lock(queueMutex);
    // Left set, this would make a later worker end as soon as its queue ran empty.
    stopping = false;
}

// The rename may wait on a hook command, so the worker serves it from a private copy of the
// request; the receive thread goes on at once.
void handleChangeNickname(uint16_t connectionId, const uint8_t* message, uint8_t type) {
    uint32_t size = messageSize(message);
    uint8_t* copy = newMessage(type, size);
    if (!copy) return;
    memcpy(copy, message, MESSAGE_HEADER_SIZE + size_t(size));
    auto* change = new NicknameChange{copy, connectionId};
    if (queueChange(change)) return;
    freeMessage(copy);
    delete change;
}
