#include "usb/engine/device_operation.h"

#include "core/log.h"
#include "core/threads.h"
#include "usb/devices/device_record.h"
#include "usb/engine/device_worker.h"
#include "usb/engine/urb_submission.h"

#include <cstdlib>
#include <new>
#include <thread>

namespace {

void noDeviceCompletionThread(DeviceOperation* op) {
    completeOperationAsGone(op);
}

} // namespace

DeviceOperation* newDeviceOperation(uint32_t kind, uint32_t address) {
    auto* op = new (std::nothrow) DeviceOperation();
    if (!op) return nullptr;
    op->kind = kind;
    op->address = address;
    return op;
}

void freeDeviceOperation(DeviceOperation* op) {
    if (op->kind == OP_ALLOC_STREAMS || op->kind == OP_FREE_STREAMS) free(op->streamEndpoints);
    delete op;
}

void completeOperationAsGone(DeviceOperation* op) {
    switch (op->kind) {
    case OP_BULK_TRANSFER:
    case OP_ISO_TRANSFER:
    case OP_CONTROL_TRANSFER: {
        zeroUnfilledReply(op, 0, 0);
        TransferCallback callback = op->kind == OP_BULK_TRANSFER  ? op->bulkCallback
                                    : op->kind == OP_ISO_TRANSFER ? op->isoCallback
                                                                  : op->controlCallback;
        if (callback) callback(op->context, -19, 0, 0, 0, op->connectionId);
        break;
    }
    case OP_ALLOC_STREAMS:
    case OP_FREE_STREAMS:
        if (op->streamsCallback) op->streamsCallback(op->context, -19, op->connectionId);
        break;
    default:
        if (op->resultCallback) op->resultCallback(-19, op->context);
        break;
    }
    freeDeviceOperation(op);
}

int queueDeviceOperation(DeviceOperation* op) {
    if (deviceList) {
        LockedList<DeviceOperation>* queue = nullptr;
        {
            MutexLock lock(deviceList->mutex);
            DeviceRecord* device = findDeviceLocked(op->address);
            // A device being removed takes no more work; its worker completes what it has.
            if (device && device->operationQueue && !device->closing) {
                // Submitting a transfer blocks on nothing: with the device idle it saves the
                // hand-off to the worker.
                if (!transferOnlySubmits(op) || !listClaimIfIdle(device->operationQueue)) {
                    listAppend(device->operationQueue, op);
                    return 1;
                }
                queue = device->operationQueue;
            }
        }
        if (queue) {
            // The worker waits for the claim, and removal for the worker, so the queue lives on.
            executeOperation(op);
            listUnclaim(queue);
            return 1;
        }
    }
    // The reply must still go out: a thread that cannot start leaves it to be completed here.
    if (!startNamedThread(nullptr, "noDeviceCompletionThread",
                          [op] { noDeviceCompletionThread(op); }))
        completeOperationAsGone(op);
    return 0;
}
