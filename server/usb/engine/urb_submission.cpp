#include "usb/engine/urb_submission.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "core/memory_return.h"
#include "usb/devices/device_record.h"
#include "usb/engine/control_watchdog.h"
#include "usb/engine/endpoint_control.h"
#include "usb/engine/inflight_lookup.h"
#include "usb/engine/transfer_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t MAX_ISO_PACKETS_PER_URB = 128;

bool isIn(const DeviceOperation* op) {
    if (op->kind == OP_CONTROL_TRANSFER) return op->bmRequestType & 0x80;
    return op->endpoint & 0x80;
}

// The device's node when it still takes URBs; the entry is then listed in flight. Both
// happen under the device-list lock, so removal (which first marks the device closing) never
// misses a URB it has to cancel.
int listInFlight(uint32_t address, InFlightEntry* entry) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device || device->closing || device->usbfsFd < 0 || !device->inFlightList) return -1;
    listAppend(device->inFlightList, entry);
    return device->usbfsFd;
}

UrbContext* newUrbContext(TransferRecord* record, uint32_t byteOffset) {
    auto* context = new (std::nothrow) UrbContext();
    if (!context) return nullptr;
    context->byteOffset = byteOffset;
    context->record = record;
    context->address = record->address;
    return context;
}

// Only a control transfer's URBs own their buffers; the rest point into the request's own.
void freeUrb(UsbfsUrb* urb, const TransferRecord* record) {
    if (!urb) return;
    if (record->kind == OP_CONTROL_TRANSFER) free(urb->buffer);
    delete static_cast<UrbContext*>(urb->userContext);
    free(urb);
}

// Submits one URB whose context is set. 0, or the errno that stopped it (ENODEV: the device
// is gone or being removed). On failure the URB is still the caller's.
int submitOne(TransferRecord* record, UsbfsUrb* urb) {
    auto* context = static_cast<UrbContext*>(urb->userContext);
    auto* entry = new (std::nothrow) InFlightEntry{urb};
    if (!entry) return ENOMEM;
    {
        MutexLock lock(record->mutex);
        record->outstanding++;
    }
    int fd = listInFlight(record->address, entry);
    int err = ENODEV;
    if (fd >= 0) {
        if (record->kind == OP_CONTROL_TRANSFER) armControlWatchdog(context);
        if (usbfs().submitUrb(fd, urb) == 0) return 0;
        err = errno;
        if (record->kind == OP_CONTROL_TRANSFER) stopControlWatchdog(context);
        removeInFlightUrb(record->address, urb);
    } else {
        delete entry;
    }
    MutexLock lock(record->mutex);
    record->outstanding--;
    return err;
}

// A submission that stopped at URB `index`: the URBs already out still come back; the
// transfer completes once they have.
void submissionStopped(const DeviceOperation* op, TransferRecord* record, uint32_t index, int err,
                       uint64_t byteOffset, uint32_t firstPacket) {
    if (index == 0 && err == ENODEV) {
        zeroUnfilledReply(op, 0, 0);
        queueDeadTransfer(record);
        return;
    }
    // A bulk continuation the kernel refuses after an earlier URB ended short is the end of
    // a short transfer, not a failure.
    bool shortEnd = op->kind == OP_BULK_TRANSFER && index > 0 && err == EREMOTEIO;
    {
        MutexLock lock(record->mutex);
        if (!shortEnd && !record->failed) {
            record->failed = 1;
            record->result->status = -err;
        }
    }
    zeroUnfilledReply(op, byteOffset, firstPacket);
    finishSubmission(record);
}

// Where a submission stands: the URB about to go out, and the data and packets before it.
struct SubmissionPoint {
    uint32_t index;
    uint64_t byteOffset;
    uint32_t firstPacket;
};

// Sends `urb` with its data (`length` bytes at `buffer`) and `context`. False when the kernel
// refused it: the URB is freed and the submission stopped there.
bool submitAt(const DeviceOperation* op, TransferRecord* record, UsbfsUrb* urb, UrbContext* context,
              uint8_t* buffer, uint32_t length, SubmissionPoint at) {
    urb->buffer = buffer;
    urb->bufferLength = static_cast<int32_t>(length);
    urb->userContext = context;
    context->urb = urb;
    int err = submitOne(record, urb);
    if (!err) return true;
    freeUrb(urb, record);
    submissionStopped(op, record, at.index, err, at.byteOffset, at.firstPacket);
    return false;
}

void startBulk(const DeviceOperation* op, TransferRecord* record) {
    bool in = isIn(op);
    uint8_t* base = in ? op->inData : const_cast<uint8_t*>(op->outData);
    bool shortNotOk = op->transferFlags & TRANSFER_SHORT_NOT_OK;
    uint32_t offset = 0;
    uint32_t index = 0;
    do {
        uint32_t chunk = std::min(op->length - offset, maxUrbBytes);
        bool last = offset + chunk == op->length;
        auto* urb = static_cast<UsbfsUrb*>(calloc(1, sizeof(UsbfsUrb)));
        UrbContext* context = urb ? newUrbContext(record, offset) : nullptr;
        if (!context) {
            free(urb);
            return submissionStopped(op, record, index, ENOMEM, offset, 0);
        }
        urb->type = op->streamId ? uint8_t(USBFS_URB_TYPE_BULK) : op->urbType;
        urb->endpoint = static_cast<uint8_t>(op->endpoint);
        urb->streamId = op->streamId;
        uint32_t continuation = index ? uint32_t(USBFS_URB_BULK_CONTINUATION) : 0u;
        if (!in)
            urb->flags = continuation;
        else if (!last || shortNotOk)
            urb->flags = continuation | USBFS_URB_SHORT_NOT_OK;
        else
            urb->flags = continuation;
        if (!submitAt(op, record, urb, context, base ? base + offset : nullptr, chunk,
                      {index, offset, 0}))
            return;
        offset += chunk;
        index++;
    } while (offset < op->length);
    finishSubmission(record);
}

void startIso(const DeviceOperation* op, TransferRecord* record) {
    uint32_t packets = op->isoPacketCount;
    const uint8_t* descriptors = op->isoRequestDescriptors;
    uint64_t total = 0;
    for (uint32_t i = 0; i < packets; i++)
        total += getU32(descriptors + 12 * size_t(i));
    // Without packets, or with lengths that do not add up to the data, no URB could be right.
    if (packets == 0 || total != op->isoLength)
        return submissionStopped(op, record, 0, EINVAL, 0, 0);

    uint8_t* base = isIn(op) ? op->isoInData : const_cast<uint8_t*>(op->isoOutData);
    uint32_t first = 0;
    uint64_t byteOffset = 0;
    uint32_t index = 0;
    while (first < packets) {
        uint32_t count = 0;
        uint64_t bytes = 0;
        while (first + count < packets && count < MAX_ISO_PACKETS_PER_URB) {
            uint32_t length = getU32(descriptors + 12 * size_t(first + count));
            if (bytes + length > maxIsoUrbBytes) break;
            bytes += length;
            count++;
        }
        // A packet larger than an isochronous URB may be: the kernel takes no URB without
        // packets, so the transfer ends here with its refusal.
        if (count == 0) return submissionStopped(op, record, index, EINVAL, byteOffset, first);
        auto* urb =
            static_cast<UsbfsUrb*>(calloc(1, sizeof(UsbfsUrb) + count * sizeof(UsbfsIsoPacket)));
        UrbContext* context =
            urb ? newUrbContext(record, static_cast<uint32_t>(byteOffset)) : nullptr;
        if (!context) {
            free(urb);
            return submissionStopped(op, record, index, ENOMEM, byteOffset, first);
        }
        context->firstPacket = first;
        urb->type = USBFS_URB_TYPE_ISO;
        urb->endpoint = static_cast<uint8_t>(op->endpoint);
        urb->flags = USBFS_URB_ISO_ASAP;
        urb->numberOfPackets = static_cast<int32_t>(count);
        UsbfsIsoPacket* urbPackets = usbfsIsoPackets(urb);
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* descriptor = descriptors + 12 * size_t(first + i);
            urbPackets[i] = {getU32(descriptor), getU32(descriptor + 4), getU32(descriptor + 8)};
        }
        if (!submitAt(op, record, urb, context, base ? base + byteOffset : nullptr,
                      static_cast<uint32_t>(bytes), {index, byteOffset, first}))
            return;
        first += count;
        byteOffset += bytes;
        index++;
    }
    finishSubmission(record);
}

enum StandardRequest { NOT_STANDARD, SET_CONFIGURATION, SET_INTERFACE, CLEAR_HALT };

StandardRequest standardRequestOf(const DeviceOperation* op) {
    if (op->kind != OP_CONTROL_TRANSFER) return NOT_STANDARD;
    if (op->bmRequestType == 0x00 && op->bRequest == 9) return SET_CONFIGURATION;
    if (op->bmRequestType == 0x01 && op->bRequest == 11) return SET_INTERFACE;
    if (op->bmRequestType == 0x02 && op->bRequest == 1 && op->wValue == 0) return CLEAR_HALT;
    return NOT_STANDARD;
}

// SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT) go through usbfs's own
// calls, so the kernel keeps track of them; true when `op` was one of them.
bool runStandardRequest(const DeviceOperation* op, TransferRecord* record) {
    int32_t status;
    StandardRequest request = standardRequestOf(op);
    if (request == SET_CONFIGURATION) {
        status = syncSetConfig(op->address, op->wValue ? int32_t(op->wValue) : -1);
    } else if (request == SET_INTERFACE) {
        int fd = usbfsFdOf(op->address);
        if (fd < 0)
            status = -19;
        else
            status = usbfs().setInterface(fd, op->wIndex, op->wValue) < 0 ? -errno : 0;
    } else if (request == CLEAR_HALT) {
        status = abortAndClearHalt(op->address, op->wIndex);
    } else {
        return false;
    }
    record->result->status = status;
    finishSubmission(record);
    return true;
}

void startControl(const DeviceOperation* op, TransferRecord* record) {
    if (runStandardRequest(op, record)) return;
    bool in = isIn(op);
    uint32_t offset = 0;
    uint32_t index = 0;
    do {
        uint32_t chunk = std::min<uint32_t>(op->wLength - offset, maxUrbBytes);
        auto* urb = static_cast<UsbfsUrb*>(calloc(1, sizeof(UsbfsUrb)));
        // Zero-filled, so data the device does not send copies back as zeros.
        auto* buffer = static_cast<uint8_t*>(allocZeroed(size_t(chunk) + 8));
        UrbContext* context = urb && buffer ? newUrbContext(record, offset) : nullptr;
        if (!context) {
            free(urb);
            free(buffer);
            return submissionStopped(op, record, index, ENOMEM, offset, 0);
        }
        buffer[0] = op->bmRequestType;
        buffer[1] = op->bRequest;
        putU16(buffer + 2, op->wValue);
        putU16(buffer + 4, op->wIndex);
        putU16(buffer + 6, static_cast<uint16_t>(chunk));
        if (!in && chunk) memcpy(buffer + 8, op->controlOutData + offset, chunk);
        urb->type = USBFS_URB_TYPE_CONTROL;
        urb->endpoint = static_cast<uint8_t>(op->endpoint);
        urb->flags = in && (op->controlFlags & TRANSFER_SHORT_NOT_OK)
                         ? uint32_t(USBFS_URB_SHORT_NOT_OK)
                         : 0u;
        if (!submitAt(op, record, urb, context, buffer, chunk + 8, {index, offset, 0})) return;
        offset += chunk;
        index++;
    } while (offset < op->wLength);
    finishSubmission(record);
}

} // namespace

void zeroUnfilledReply(const DeviceOperation* op, uint64_t byteOffset, uint32_t firstPacket) {
    bool in = isIn(op);
    switch (op->kind) {
    case OP_BULK_TRANSFER:
        if (in && op->inData && byteOffset < op->length)
            memset(op->inData + byteOffset, 0, op->length - byteOffset);
        break;
    case OP_ISO_TRANSFER:
        if (op->isoResultDescriptors && firstPacket < op->isoPacketCount)
            memset(op->isoResultDescriptors + 12 * size_t(firstPacket), 0,
                   12 * size_t(op->isoPacketCount - firstPacket));
        if (in && op->isoInData && byteOffset < op->isoLength)
            memset(op->isoInData + byteOffset, 0, op->isoLength - byteOffset);
        break;
    case OP_CONTROL_TRANSFER:
        if (in && op->controlInData && byteOffset < op->wLength)
            memset(op->controlInData + byteOffset, 0, op->wLength - byteOffset);
        break;
    default:
        break;
    }
}

bool transferOnlySubmits(const DeviceOperation* op) {
    return (op->kind == OP_BULK_TRANSFER || op->kind == OP_ISO_TRANSFER ||
            op->kind == OP_CONTROL_TRANSFER) &&
           standardRequestOf(op) == NOT_STANDARD;
}

void startTransfer(const DeviceOperation* op) {
    TransferRecord* record = newTransferRecord(op);
    if (!record) {
        logError("Out of memory starting a transfer for device %u", op->address);
        TransferCallback callback = op->kind == OP_BULK_TRANSFER  ? op->bulkCallback
                                    : op->kind == OP_ISO_TRANSFER ? op->isoCallback
                                                                  : op->controlCallback;
        zeroUnfilledReply(op, 0, 0);
        if (callback) callback(op->context, -ENOMEM, 0, 0, 0, op->connectionId);
        return;
    }
    switch (op->kind) {
    case OP_BULK_TRANSFER:
        return startBulk(op, record);
    case OP_ISO_TRANSFER:
        return startIso(op, record);
    default:
        return startControl(op, record);
    }
}
