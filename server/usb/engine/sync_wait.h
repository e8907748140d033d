// Server-internal code that must wait for an operation of its own (the reset of a capture):
// the operation's resultCallback is syncOperationDone and its context a SyncWait that lives
// with the waiter.
#pragma once

#include "core/mutex.h"
#include "usb/engine/device_operation.h"

#include <condition_variable>
#include <cstdint>

struct SyncWait {
    Mutex mutex;
    std::condition_variable condition;
    uint8_t done GUARDED_BY(mutex) = 0;
    int32_t result GUARDED_BY(mutex) = 0;
};

// ResultCallback whose context is a SyncWait: stores the result and wakes the waiter.
void syncOperationDone(int32_t result, void* context);

// Queues a control step `op` with syncOperationDone and a SyncWait of its own, and waits for
// its completion whichever thread delivers it (the worker, or the -19 thread when the device
// is gone). Returns the operation's result.
int32_t runSyncOperation(DeviceOperation* op);
