#include "front/front_state.h"

#include "front/monotonic.h"

#include <chrono>

FrontState frontState;

bool handshakeSlotEnter(long long deadlineMs) {
    MutexLock lock(frontState.handshakeMutex);
    while (frontState.handshakesInProgress >= kHandshakeSlots) {
        long long left = deadlineMs - monotonicMs();
        if (left <= 0) return false;
        lock.waitFor(frontState.handshakeFinished, std::chrono::milliseconds(left));
    }
    ++frontState.handshakesInProgress;
    return true;
}

void handshakeSlotLeave() {
    {
        MutexLock lock(frontState.handshakeMutex);
        --frontState.handshakesInProgress;
    }
    frontState.handshakeFinished.notify_one();
}

bool connectionCountTake(int32_t limit) {
    MutexLock lock(frontState.countMutex);
    if (frontState.connectionCount >= limit) return false;
    ++frontState.connectionCount;
    return true;
}

void connectionCountGive() {
    MutexLock lock(frontState.countMutex);
    --frontState.connectionCount;
}
