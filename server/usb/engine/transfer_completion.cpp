/*
 * Delivers finished transfers to their callbacks, away from the thread that reaped them. Each
 * device has a thread that drains its completion queue until a stop item arrives; one shared
 * thread does the same for transfers whose device is gone, after setting their result to -19.
 * Without that shared thread, such transfers complete on the caller's thread.
 */
#include "usb/engine/transfer_completion.h"

#include "core/log.h"
#include "core/threads.h"
#include "usb/devices/device_record.h"

#include <atomic>
#include <thread>

LockedList<TransferRecord>* deadDeviceQueue = nullptr;

namespace {

std::thread deadDeviceThread;
std::atomic<bool> deadDeviceThreadRunning{false};

void completeAsGone(TransferRecord* record) {
    record->result->status = -19;
    record->result->actualLength = 0;
    completeTransfer(record);
}

void deadDeviceCompletionThread() {
    while (TransferRecord* record = listPop(deadDeviceQueue))
        completeAsGone(record);
}

} // namespace

void transferCompletionThread(uint32_t address) {
    for (;;) {
        LockedList<TransferRecord>* queue;
        {
            MutexLock lock(deviceList->mutex);
            DeviceRecord* device = findDeviceLocked(address);
            if (!device || !device->completionQueue) return;
            // Only the pointer is fetched under the lock; listPop may block for long and must not
            // keep others from the device list.
            queue = device->completionQueue;
        }
        // The queue outlives this thread: removal destroys it only after the join.
        TransferRecord* record = listPop(queue);
        if (!record) return;
        completeTransfer(record);
    }
}

void queueDeadTransfer(TransferRecord* record) {
    if (deadDeviceThreadRunning.load()) {
        listAppend(deadDeviceQueue, record);
        return;
    }
    completeAsGone(record);
}

int startDeadDeviceCompletion() {
    deadDeviceQueue = listCreate<TransferRecord>();
    // On failure the queue stays allocated and the flag false, so queueDeadTransfer completes
    // records directly; stopDeadDeviceCompletion still frees the queue.
    if (!startNamedThread(&deadDeviceThread, "deadDeviceCompletionThread",
                          deadDeviceCompletionThread))
        return 0;
    deadDeviceThreadRunning = true;
    return 1;
}

void stopDeadDeviceCompletion() {
    if (!deadDeviceQueue) return;
    if (deadDeviceThread.joinable()) {
        // Cleared before the stop item is queued, so that later records are completed by their
        // callers instead of landing behind it.
        deadDeviceThreadRunning = false;
        listPushStop(deadDeviceQueue);
        deadDeviceThread.join();
    }
    // Nothing is dropped: a record that arrived behind the stop item still gets its -19.
    for (std::vector<TransferRecord*> left; !(left = listTakeAll(deadDeviceQueue)).empty();)
        for (TransferRecord* record : left)
            completeAsGone(record);
    listDestroy(deadDeviceQueue);
    deadDeviceQueue = nullptr;
}
