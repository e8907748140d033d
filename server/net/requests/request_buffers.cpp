/*
 * Pairs taking and returning a transfer buffer, with the flag choosing pool or heap.
 */
#include "net/requests/request_buffers.h"

#include "usb/engine/zero_copy.h"

#include <cstdlib>

uint8_t* takeRequestBuffer(bool pooled, uint32_t address, uint8_t endpoint, uint32_t length) {
    if (pooled) return allocTransferBuffer(address, endpoint, length, 0);
    // malloc(0) may return null, which callers would take for a shortage of memory.
    return static_cast<uint8_t*>(malloc(length ? length : 1));
}

void giveBackRequestBuffer(bool pooled, uint8_t* buffer, uint32_t address) {
    if (pooled)
        releaseTransferBuffer(buffer, address);
    else
        free(buffer);
}
