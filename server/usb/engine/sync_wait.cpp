#include "usb/engine/sync_wait.h"

void syncOperationDone(int32_t result, void* context) {
    auto* wait = static_cast<SyncWait*>(context);
    MutexLock lock(wait->mutex);
    wait->result = result;
    wait->done = 1;
    wait->condition.notify_all();
}

int32_t runSyncOperation(DeviceOperation* op) {
    SyncWait wait;
    op->resultCallback = syncOperationDone;
    op->context = &wait;
    // The wait lives on this stack: leaving before the completion ran would let it write
    // into a dead frame, so there is no early return, queued or not.
    queueDeviceOperation(op);
    MutexLock lock(wait.mutex);
    while (wait.done == 0)
        lock.wait(wait.condition);
    return wait.result;
}
