/*
 * Hands out transfer buffers and takes them back, as heap blocks or as pooled mappings of the
 * device node that later transfers on the same endpoint reuse. The header in front of the bytes
 * records which kind it is, and release acts on that. A background thread unmaps pooled buffers
 * that stay free, taking only the pool's lock. While no pool exists, before the start and after
 * the stop, requests are served from the heap.
 */
#include "usb/engine/zero_copy.h"

#include "core/log.h"
#include "core/memory_return.h"
#include "core/mutex.h"
#include "core/threads.h"
#include "usb/devices/device_record.h"
#include "usb/engine/usbfs_ops.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <thread>

LockedList<ZeroCopyBuffer>* zeroCopyBufferList = nullptr;

namespace {

std::thread sweeperThread;
Mutex stopMutex;
std::condition_variable stopCondition;
bool stopRequested GUARDED_BY(stopMutex) = false;

uint8_t* usableBytes(ZeroCopyBuffer* header) {
    return reinterpret_cast<uint8_t*>(header) + ZERO_COPY_HEADER_SIZE;
}

// Zero-filled: a reply built in it never carries what the heap held before.
uint8_t* heapBlock(uint32_t size) {
    // The size is widened before the header is added: in 32 bits, 0xFFFFFFFF + 20 would wrap to
    // 19.
    void* block = allocZeroed(size_t(size) + ZERO_COPY_HEADER_SIZE);
    if (!block) return nullptr;
    // Value-initialised, so `mapped` is 0 and releaseTransferBuffer will free() the block.
    auto* header = new (block) ZeroCopyBuffer();
    header->capacity = size;
    return usableBytes(header);
}

// Caller holds the pool's lock.
ZeroCopyBuffer* takeFreeMappingLocked(uint32_t address, uint8_t endpoint, uint32_t size)
    REQUIRES(zeroCopyBufferList->mutex) {
    // Takes the first fit, not the best: a free 4096-byte mapping serves a 512-byte request and
    // keeps its capacity of 4096, which the unmapping needs later.
    ZeroCopyBuffer* buffer =
        listFindLocked(zeroCopyBufferList, [&](const ZeroCopyBuffer* candidate) {
            return !candidate->inUse && candidate->address == address &&
                   candidate->endpoint == endpoint && candidate->capacity >= size;
        });
    if (!buffer) return nullptr;
    buffer->inUse = 1;
    // Restarts the sweeper's count; with the old mark kept, the buffer could be unmapped at the
    // first pass after its release.
    buffer->idle = 0;
    return buffer;
}

// Sleeps up to `period`; true when the stop flag is set.
bool waitForStop(std::chrono::milliseconds period) {
    // The deadline is fixed once, so a spurious wakeup does not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + period;
    MutexLock lock(stopMutex);
    while (!stopRequested)
        if (!lock.waitUntil(stopCondition, deadline)) break;
    return stopRequested;
}

void zeroCopySweeperThread() {
    for (;;) {
        // Two waits of a second make up the time between passes; a stop request ends either of
        // them at once.
        if (waitForStop(std::chrono::seconds(1)) || waitForStop(std::chrono::seconds(1))) return;
        sweepZeroCopyPool();
    }
}

} // namespace

uint8_t* allocTransferBuffer(uint32_t address, uint8_t endpoint, uint32_t size, int32_t minimum) {
    // A minimum of 0 switches this test off. Comparing in 64 bits keeps sizes of 2^31 and more
    // from turning negative.
    if (minimum != 0 && int64_t(size) < int64_t(minimum)) return heapBlock(size);
    if (!deviceList || !zeroCopyBufferList) return heapBlock(size);
    // Held through the mmap() below, because the record's descriptor and its zeroCopyUsable flag
    // are used until then.
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device || !device->zeroCopyUsable || device->usbfsFd < 0) return heapBlock(size);
    {
        MutexLock poolLock(zeroCopyBufferList->mutex);
        if (ZeroCopyBuffer* buffer = takeFreeMappingLocked(address, endpoint, size))
            return usableBytes(buffer);
    }
    size_t length = size_t(size) + ZERO_COPY_HEADER_SIZE;
    void* mapping = usbfs().mmap(device->usbfsFd, length);
    if (mapping == MAP_FAILED) {
        // EACCES: this node takes no mappings at all; ask again only after the next capture.
        if (errno == EACCES) device->zeroCopyUsable = 0;
        return heapBlock(size);
    }
    auto* header = new (mapping) ZeroCopyBuffer();
    header->mapped = 1;
    header->address = address;
    header->endpoint = endpoint;
    header->capacity = size;
    // Set before the header joins the list, so neither the sweeper nor another transfer can take
    // the buffer before the caller has it.
    header->inUse = 1;
    listAppend(zeroCopyBufferList, header);
    return usableBytes(header);
}

ZeroCopyBuffer* transferBufferHeader(uint8_t* usable) {
    return reinterpret_cast<ZeroCopyBuffer*>(usable - ZERO_COPY_HEADER_SIZE);
}

void releaseTransferBuffer(uint8_t* usable, uint32_t address) {
    if (!usable) return;
    ZeroCopyBuffer* header = transferBufferHeader(usable);
    if (!header->mapped) {
        header->~ZeroCopyBuffer();
        free(header);
        return;
    }
    if (!deviceList || !zeroCopyBufferList) return;
    MutexLock lock(deviceList->mutex);
    // The mapping keeps inUse at 1 here, so neither reuse nor the sweep touches it again.
    if (!findDeviceLocked(address)) return;
    MutexLock poolLock(zeroCopyBufferList->mutex);
    if (listFindLocked(zeroCopyBufferList,
                       [&](const ZeroCopyBuffer* buffer) { return buffer == header; }))
        header->inUse = 0;
}

void sweepZeroCopyPool() {
    MutexLock lock(zeroCopyBufferList->mutex);
    // A buffer free at one sweep is marked idle and unmapped at the next if still free.
    listUnlinkIfLocked(
        zeroCopyBufferList,
        [](ZeroCopyBuffer* buffer) {
            // A buffer released just after one pass is marked at the next and unmapped at the one
            // after, so it stays available for about 2 to 4 seconds.
            if (buffer->inUse || !buffer->idle) {
                if (!buffer->inUse) buffer->idle = 1;
                return false;
            }
            return true;
        },
        [](ZeroCopyBuffer* buffer) {
            // The length must match the one given to mmap(), header included. The header lies
            // inside the mapping, so nothing may read `buffer` after this call.
            usbfs().munmap(buffer, size_t(buffer->capacity) + ZERO_COPY_HEADER_SIZE);
        });
}

int startZeroCopySweeper() {
    zeroCopyBufferList = listCreate<ZeroCopyBuffer>();
    {
        MutexLock lock(stopMutex);
        stopRequested = false;
    }
    // On failure the pool stays allocated; stopZeroCopySweeper still destroys it, as it skips only
    // the join.
    if (!startNamedThread(&sweeperThread, "zeroCopySweeperThread", zeroCopySweeperThread)) return 0;
    return 1;
}

void stopZeroCopySweeper() {
    if (sweeperThread.joinable()) {
        {
            MutexLock lock(stopMutex);
            stopRequested = true;
        }
        stopCondition.notify_all();
        // The thread works on the pool, so it must have ended before the list is destroyed.
        sweeperThread.join();
    }
    if (!zeroCopyBufferList) return;
    listClear<ZeroCopyBuffer>(zeroCopyBufferList, nullptr);
    listDestroy(zeroCopyBufferList);
    // Later allocations see nullptr and use the heap, and a late release of a mapping returns
    // early.
    zeroCopyBufferList = nullptr;
}
