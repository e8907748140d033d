#include "core/connection_id.h"

#include <mutex>

namespace {

std::mutex idCounterMutex;
uint16_t idCounter = 0;

} // namespace

uint16_t nextConnectionId() {
    std::lock_guard<std::mutex> lock(idCounterMutex);
    ++idCounter;
    if (idCounter == 0) ++idCounter;
    return idCounter;
}

void setConnectionIdCounterForTesting(uint16_t value) {
    std::lock_guard<std::mutex> lock(idCounterMutex);
    idCounter = value;
}
