/*
 * Takes a device's operations off its queue one at a time and turns each into control steps,
 * stream ioctls or a transfer submission. The loop keeps the queue's claim from pop to unclaim, so
 * a transfer that a queuing thread submits through executeOperation cannot overlap it. The result
 * goes to the operation's callback first and the operation is freed afterwards. Once the device is
 * closing, what is popped is completed as gone instead.
 */
#include "usb/engine/device_worker.h"

#include "usb/devices/device_record.h"
#include "usb/engine/endpoint_control.h"
#include "usb/engine/inflight_lookup.h"
#include "usb/engine/urb_submission.h"
#include "usb/engine/usbfs_ops.h"

#include <cerrno>

namespace {

// A set-configuration request carries the alternate settings of 16 interfaces.
constexpr unsigned MAX_ALTERNATE_SETTINGS = 16;

int32_t setConfiguration(const DeviceOperation* op) {
    // The count comes from the client: never read past the settings the request carried.
    if (op->interfaceCount > MAX_ALTERNATE_SETTINGS ||
        (op->interfaceCount && !op->alternateSettings))
        return -22;
    // A non-zero result ends the request here, also the 1 of a hook that took over the reset.
    int32_t result = resetDevice(op->address);
    if (result != 0 || op->configuration == 0) return result;
    result = syncSetConfig(op->address, op->configuration);
    if (result != 0) return result;
    // Setting i goes to interface number i: settings {0, 2} give interface 0 setting 0 and
    // interface 1 setting 2. The node is looked up again each time, so one closed meanwhile gives
    // -19.
    for (unsigned i = 0; i < op->interfaceCount; i++) {
        int fd = usbfsFdOf(op->address);
        if (fd < 0) return -19;
        // Cleared so that an errno left by an earlier call is not returned as this one's.
        errno = 0;
        if (usbfs().setInterface(fd, i, op->alternateSettings[i]) < 0 && errno != 0) return -errno;
    }
    return 0;
}

int32_t streams(const DeviceOperation* op) {
    if (op->streamEndpointCount && !op->streamEndpoints) return -22;
    int fd = usbfsFdOf(op->address);
    if (fd < 0) return -19;
    if (op->kind == OP_ALLOC_STREAMS)
        return usbfs().allocStreams(fd, op->streamCount, op->streamEndpoints,
                                    op->streamEndpointCount);
    return usbfs().freeStreams(fd, op->streamEndpoints, op->streamEndpointCount);
}

void complete(const DeviceOperation* op, int32_t result) {
    if (op->resultCallback) op->resultCallback(result, op->context);
}

void execute(DeviceOperation* op) {
    uint8_t endpoint = static_cast<uint8_t>(op->endpoint);
    switch (op->kind) {
    case OP_CLEAR_HALT:
        return complete(op, clearHalt(op->address, endpoint));
    case OP_ABORT_ENDPOINT:
        return complete(op, abortEndpoint(op->address, op->endpoint));
    case OP_RESET_ENDPOINT:
        return complete(op, resetEndpoint(op->address, endpoint));
    case OP_RESET_DEVICE:
        return complete(op, resetDevice(op->address));
    case OP_SET_CONFIGURATION:
        return complete(op, setConfiguration(op));
    case OP_ALLOC_STREAMS:
    case OP_FREE_STREAMS: {
        int32_t result = streams(op);
        if (op->streamsCallback) op->streamsCallback(op->context, result, op->connectionId);
        return;
    }
    case OP_RECOVER_ENDPOINT:
        // The three results are dropped and 0 is reported. The abort compares the whole endpoint
        // word while the other two get its low byte: 0x181 aborts nothing but still resets and
        // clears 0x81.
        abortEndpoint(op->address, op->endpoint);
        resetEndpoint(op->address, endpoint);
        clearHalt(op->address, endpoint);
        return complete(op, 0);
    case OP_BULK_TRANSFER:
    case OP_ISO_TRANSFER:
    case OP_CONTROL_TRANSFER:
        return startTransfer(op);
    default:
        // Nothing to execute; a caller that asked for a result still gets one.
        return complete(op, -22);
    }
}

} // namespace

void deviceWorkerThread(uint32_t address) {
    for (;;) {
        LockedList<DeviceOperation>* queue;
        {
            MutexLock lock(deviceList->mutex);
            DeviceRecord* device = findDeviceLocked(address);
            if (!device || !device->operationQueue) return;
            queue = device->operationQueue;
        }
        // The queue outlives this thread: removal destroys it only after the join. Taking the
        // claim waits for a transfer that a receive thread is submitting itself.
        DeviceOperation* op = listPopClaim(queue);
        if (!op) return;
        bool closing;
        {
            // Read again after the pop, since removal may have begun while the operation was
            // queued. The lock is dropped before executing because the steps take it themselves.
            MutexLock lock(deviceList->mutex);
            DeviceRecord* device = findDeviceLocked(address);
            closing = !device || device->closing;
        }
        if (closing)
            completeOperationAsGone(op);
        else
            executeOperation(op);
        listUnclaim(queue);
    }
}

void executeOperation(DeviceOperation* op) {
    execute(op);
    freeDeviceOperation(op);
}
