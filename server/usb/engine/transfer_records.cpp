/*
 * Keeps the books of a transfer from its first URB to its callback. newTransferRecord hands out a
 * record with submitting set; accountUrb adds each returned URB to the shared result, and
 * finishSubmission clears submitting. Both test outstanding and submitting under the record's
 * mutex, so just one of them finds the transfer complete. accountUrb then completes it directly,
 * while finishSubmission passes it to a queue. completeTransfer frees the record, so nothing may
 * touch it afterwards.
 */
#include "usb/engine/transfer_records.h"

#include "core/byte_order.h"
#include "usb/devices/device_record.h"
#include "usb/engine/descriptor_patch.h"
#include "usb/engine/transfer_completion.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The data of a bulk IN URB that ended short, was cut off by the kernel after an earlier
// short URB (EREMOTEIO, ECONNRESET) or simply succeeded counts; for OUT only success does.
bool bulkUrbSucceeded(bool isOut, int32_t status) {
    if (status >= 0) return true;
    return !isOut && (status == -EREMOTEIO || status == -ECONNRESET);
}

// The first failure is the cause: the cancellations the kernel gives the rest of the
// transfer's URBs afterwards (ECONNRESET, ENOENT) must not hide it.
void recordFailureLocked(TransferRecord* record, int32_t status) REQUIRES(record->mutex) {
    if (record->failed) return;
    record->failed = 1;
    record->result->status = status;
}

// Reply bytes the device did not write go out as zeros, never as what the buffer held.
void zeroRange(uint8_t* base, size_t from, size_t to) {
    if (base && to > from) memset(base + from, 0, to - from);
}

// Clamps the kernel's count to 0..bufferLength, since the caller zeroes the buffer from there: 600
// reported for a 512-byte buffer gives 512, a negative count gives 0.
uint32_t actualOf(const UsbfsUrb* urb) {
    if (urb->actualLength <= 0) return 0;
    return static_cast<uint32_t>(std::min(urb->actualLength, std::max(urb->bufferLength, 0)));
}

void accountIsoLocked(TransferRecord* record, const UrbContext* context, UsbfsUrb* urb)
    REQUIRES(record->mutex) {
    TransferResult* result = record->result;
    if (urb->status < 0) recordFailureLocked(record, urb->status);
    result->errorCount = static_cast<int16_t>(result->errorCount + urb->errorCount);
    const UsbfsIsoPacket* packets = usbfsIsoPackets(urb);
    auto* data = static_cast<uint8_t*>(urb->buffer);
    // Packets sit at their requested lengths, not packed by what arrived. With two packets of 1024
    // bytes where the first brought 100, bytes 100 to 1023 are zeroed and the second still starts
    // at 1024.
    size_t offset = 0;
    for (int32_t i = 0; i < urb->numberOfPackets; i++) {
        const UsbfsIsoPacket& packet = packets[i];
        // The result table covers the whole transfer: firstPacket 128 and i 2 give entry 130, at
        // byte 1560.
        uint8_t* descriptor = result->resultDescriptors + 12 * size_t(context->firstPacket + i);
        putU32(descriptor, packet.length);
        putU32(descriptor + 4, packet.actualLength);
        putU32(descriptor + 8, packet.status);
        if (!result->isOut)
            zeroRange(data, offset + std::min(packet.actualLength, packet.length),
                      offset + packet.length);
        offset += packet.length;
    }
    result->actualLength += urb->actualLength > 0 ? uint32_t(urb->actualLength) : 0;
}

// A control URB's buffer begins with the 8-byte setup packet, which bufferLength includes: for an
// 18-byte reply it is 26, and 18 bytes are copied to byteOffset. A failed URB is copied too, so
// its share of the reply is still overwritten.
void accountControlLocked(TransferRecord* record, const UrbContext* context, UsbfsUrb* urb)
    REQUIRES(record->mutex) {
    TransferResult* result = record->result;
    if (urb->status < 0) recordFailureLocked(record, urb->status);
    result->errorCount = static_cast<int16_t>(result->errorCount + urb->errorCount);
    // The buffer was zero-filled: what the device did not send copies back as zeros.
    if (!result->isOut && urb->bufferLength > 8)
        memcpy(result->inData + context->byteOffset, static_cast<uint8_t*>(urb->buffer) + 8,
               size_t(urb->bufferLength) - 8);
    result->actualLength += urb->actualLength > 0 ? uint32_t(urb->actualLength) : 0;
}

// A short IN transfer adds up without becoming a failure: if the first URB ends with EREMOTEIO
// after 100 bytes and the next comes back with ECONNRESET and none, the total is 100 and status
// stays 0.
void accountBulkLocked(TransferRecord* record, UsbfsUrb* urb) REQUIRES(record->mutex) {
    TransferResult* result = record->result;
    uint32_t actual = actualOf(urb);
    if (bulkUrbSucceeded(result->isOut, urb->status))
        result->actualLength += actual;
    else
        recordFailureLocked(record, urb->status);
    if (!result->isOut)
        zeroRange(static_cast<uint8_t*>(urb->buffer), actual,
                  size_t(std::max(urb->bufferLength, 0)));
}

} // namespace

TransferRecord* newTransferRecord(const DeviceOperation* op) {
    // Value-initialised, so outstanding, failed and status begin at 0 and inData stays null for
    // OUT transfers.
    auto* record = new (std::nothrow) TransferRecord();
    auto* result = new (std::nothrow) TransferResult();
    if (!record || !result) {
        delete record;
        delete result;
        return nullptr;
    }
    record->address = op->address;
    record->kind = op->kind;
    record->result = result;
    {
        // Nobody else sees the record yet; the lock only keeps the field's rule uniform.
        MutexLock lock(record->mutex);
        // Stays set until finishSubmission: without it, a first URB returning before the second is
        // sent would bring outstanding to 0 and free the record under the worker.
        record->submitting = 1;
    }
    result->context = op->context;
    result->connectionId = op->connectionId;
    switch (op->kind) {
    case OP_BULK_TRANSFER:
        record->callback = op->bulkCallback;
        result->isOut = (op->endpoint & 0x80) ? 0 : 1;
        if (!result->isOut) result->inData = op->inData;
        break;
    case OP_ISO_TRANSFER:
        record->callback = op->isoCallback;
        result->isOut = (op->endpoint & 0x80) ? 0 : 1;
        if (!result->isOut) result->inData = op->isoInData;
        result->resultDescriptors = op->isoResultDescriptors;
        break;
    default:
        record->callback = op->controlCallback;
        result->isOut = (op->bmRequestType & 0x80) ? 0 : 1;
        if (!result->isOut) result->inData = op->controlInData;
        record->bmRequestType = op->bmRequestType;
        record->bRequest = op->bRequest;
        record->wValue = op->wValue;
        record->wLength = op->wLength;
        break;
    }
    return record;
}

void freeTransferRecord(TransferRecord* record) {
    if (!record) return;
    delete record->result;
    delete record;
}

void removeInFlightUrb(uint32_t address, UsbfsUrb* urb) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (device && device->inFlightList) unlistInFlightUrb(device->inFlightList, urb);
}

// Must run before the URB is freed, because collectInFlightUrbs reads the endpoint through the
// listed pointers.
void unlistInFlightUrb(LockedList<InFlightEntry>* list, UsbfsUrb* urb) {
    MutexLock listLock(list->mutex);
    listUnlinkIfLocked(
        list, [&](const InFlightEntry* entry) { return entry->urb == urb; },
        [](InFlightEntry* entry) { delete entry; });
}

void accountUrb(UsbfsUrb* urb) {
    auto* context = static_cast<UrbContext*>(urb->userContext);
    TransferRecord* record = context->record;
    // The operation's kind decides, never the URB's type byte: for bulk transfers the client
    // chose it.
    bool control = record->kind == OP_CONTROL_TRANSFER;
    // Comes before anything is freed: until it returns, the watchdog may still be discarding this
    // URB.
    if (control) stopControlWatchdog(context);
    bool complete;
    {
        MutexLock lock(record->mutex);
        switch (record->kind) {
        case OP_ISO_TRANSFER:
            accountIsoLocked(record, context, urb);
            break;
        case OP_CONTROL_TRANSFER:
            accountControlLocked(record, context, urb);
            break;
        default:
            accountBulkLocked(record, urb);
            break;
        }
        record->outstanding--;
        complete = record->outstanding == 0 && !record->submitting;
    }
    // When complete is false, another thread may already have completed and freed the record, so
    // from here on it is not read.
    if (control) free(urb->buffer);
    delete context;
    free(urb);
    if (complete) completeTransfer(record);
}

void finishSubmission(TransferRecord* record) {
    bool complete;
    {
        MutexLock lock(record->mutex);
        record->submitting = 0;
        complete = record->outstanding == 0;
    }
    if (complete) queueForCompletion(record);
}

void queueForCompletion(TransferRecord* record) {
    {
        MutexLock lock(deviceList->mutex);
        // Lookup and append share one hold of the device-list lock, so the device cannot leave the
        // list in between. The lock is released before queueDeadTransfer is called.
        DeviceRecord* device = findDeviceLocked(record->address);
        if (device && device->completionQueue) {
            listAppend(device->completionQueue, record);
            return;
        }
    }
    queueDeadTransfer(record);
}

void completeTransfer(TransferRecord* record) {
    TransferResult* result = record->result;
    // The reply must be in its final form before the callback announces it.
    if (record->kind == OP_CONTROL_TRANSFER) patchDescriptorReply(record);
    if (record->callback)
        record->callback(result->context, result->status, result->actualLength, result->errorCount,
                         result->reserved, result->connectionId);
    freeTransferRecord(record);
}
