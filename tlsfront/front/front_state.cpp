#include "front/front_state.h"

FrontState frontState;

void handshakeSlotEnter() {
    std::unique_lock<std::mutex> lock(frontState.handshakeMutex);
    frontState.handshakeFinished.wait(
        lock, [] { return frontState.handshakesInProgress < kHandshakeSlots; });
    ++frontState.handshakesInProgress;
}

void handshakeSlotLeave() {
    {
        std::lock_guard<std::mutex> lock(frontState.handshakeMutex);
        --frontState.handshakesInProgress;
    }
    frontState.handshakeFinished.notify_one();
}

bool connectionCountTake(int32_t limit) {
    std::lock_guard<std::mutex> lock(frontState.countMutex);
    if (frontState.connectionCount >= limit) return false;
    ++frontState.connectionCount;
    return true;
}

void connectionCountGive() {
    std::lock_guard<std::mutex> lock(frontState.countMutex);
    --frontState.connectionCount;
}
