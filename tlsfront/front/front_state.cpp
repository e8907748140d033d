/*
 * Keeps the connection count behind countMutex; testing and raising it under one lock keeps two
 * concurrent takes from both using the last free place.
 */
#include "front/front_state.h"

FrontState frontState;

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

bool connectionCountBelow(int32_t limit) {
    MutexLock lock(frontState.countMutex);
    return frontState.connectionCount < limit;
}
