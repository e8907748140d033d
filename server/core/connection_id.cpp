/*
 * Hands out ids from one mutex-guarded 16-bit counter and offers each candidate to a replaceable
 * callback until one is free.
 */
#include "core/connection_id.h"

#include "core/mutex.h"

#include <atomic>

namespace {

Mutex idCounterMutex;
uint16_t idCounter GUARDED_BY(idCounterMutex) = 0;
std::atomic<bool (*)(uint16_t)> idInUse{nullptr};

uint16_t advance() {
    MutexLock lock(idCounterMutex);
    ++idCounter;
    if (idCounter == 0) ++idCounter;
    return idCounter;
}

} // namespace

uint16_t nextConnectionId() {
    // Read once, so the whole search asks the same check even when another thread installs a new
    // one meanwhile.
    bool (*inUse)(uint16_t) = idInUse.load();
    // Every value but 0 is tried at most once.
    for (unsigned tried = 0; tried < 65535; ++tried) {
        uint16_t id = advance();
        if (!inUse || !inUse(id)) return id;
    }
    return 0;
}

void installConnectionIdInUse(bool (*inUse)(uint16_t id)) {
    idInUse.store(inUse);
}

void setConnectionIdCounterForTesting(uint16_t value) {
    MutexLock lock(idCounterMutex);
    idCounter = value;
}
