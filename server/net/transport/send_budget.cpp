#include "net/transport/send_budget.h"

#include "core/mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace {

std::atomic<size_t> queuedTotal{0};
std::atomic<size_t> limitOverride{0}; // 0: SEND_QUEUES_LIMIT
// Threads waiting for the total to go below the low mark, and threads waiting for a large
// message's room. Each counts itself before it reads the total, so that whoever brings the total
// down either sees it and wakes it, or did so before it read the total.
std::atomic<int> waiters{0};
std::atomic<int> largeWaiters{0};

Mutex roomMutex;
std::condition_variable roomFreed;
size_t largeReserved GUARDED_BY(roomMutex) = 0;

thread_local LargeMessageRoom* currentRoom = nullptr;

size_t limit() {
    size_t value = limitOverride.load();
    return value ? value : SEND_QUEUES_LIMIT;
}

size_t lowMark() {
    return limit() / 4 * 3;
}

void wakeWaiters() {
    MutexLock lock(roomMutex);
    roomFreed.notify_all();
}

// Takes room for a large message, or waits up to a second for some to be given back: false.
bool takeRoomOrWait(size_t bytes) {
    largeWaiters++;
    bool taken = false;
    {
        MutexLock lock(roomMutex);
        if (queuedTotal.load() + largeReserved + bytes <= limit()) {
            largeReserved += bytes;
            taken = true;
        } else {
            lock.waitFor(roomFreed, std::chrono::seconds(1));
        }
    }
    largeWaiters--;
    return taken;
}

} // namespace

void sendBytesQueued(size_t bytes) {
    queuedTotal += bytes;
}

void sendBytesDone(size_t bytes) {
    size_t after = queuedTotal -= bytes;
    size_t low = lowMark();
    bool crossed = after < low && after + bytes >= low;
    if (largeWaiters.load() > 0 || (crossed && waiters.load() > 0)) wakeWaiters();
}

size_t sendBytesHeld() {
    return queuedTotal.load();
}

bool heldForSendQueues(size_t queued, bool held) {
    if (queued <= SEND_FAIR_SHARE) return false;
    return queuedTotal.load() >= (held ? lowMark() : limit());
}

void waitForSendQueuesBelowLow() {
    waiters++;
    {
        MutexLock lock(roomMutex);
        if (queuedTotal.load() >= lowMark()) lock.waitFor(roomFreed, std::chrono::seconds(1));
    }
    waiters--;
}

LargeMessageRoom::LargeMessageRoom(uint16_t connectionId, const ReceiveWait* wait)
    : connectionId_(connectionId), wait_(wait) {
    currentRoom = this;
}

LargeMessageRoom::~LargeMessageRoom() {
    currentRoom = nullptr;
    if (reserved_ == 0) return;
    MutexLock lock(roomMutex);
    largeReserved -= reserved_;
    roomFreed.notify_all();
}

bool reserveLargeMessage(size_t bytes) {
    LargeMessageRoom* room = currentRoom;
    if (!room || bytes < LARGE_MESSAGE_BYTES) return true;
    bool held = false;
    bool taken;
    while (!(taken = takeRoomOrWait(bytes))) {
        if (!held) room->wait_->held(room->connectionId_, true);
        held = true;
        if (!room->wait_->keepWaiting(room->connectionId_)) break;
    }
    if (held) room->wait_->held(room->connectionId_, false);
    if (taken) room->reserved_ += bytes;
    return taken;
}

void setSendQueuesLimitForTesting(size_t limit) {
    limitOverride.store(limit);
    wakeWaiters();
}
