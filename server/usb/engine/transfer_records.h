// The records of a transfer on its way through the engine: the worker cuts a transfer into
// URBs and submits them, the reaper accounts each URB that comes back, and whoever accounts
// the transfer's last outstanding piece completes it, exactly once.
#pragma once

#include "core/locked_list.h"
#include "core/mutex.h"
#include "usb/engine/device_operation.h"
#include "usb/engine/usbfs_ops.h"

#include <chrono>
#include <cstdint>

struct TransferRecord;

struct TransferResult {
    void* context;
    uint32_t isOut; // endpoint (control: bmRequestType) bit 7 clear
    int32_t status; // 0, or the first failure
    uint16_t connectionId;
    int16_t errorCount; // isochronous and control: summed over the URBs
    uint32_t actualLength;
    uint8_t* inData; // IN transfers: where the data lands (control: the copy-back target)
    uint32_t reserved;
    uint8_t* resultDescriptors; // isochronous: 12 bytes a packet
};

struct TransferRecord {
    uint32_t address;
    uint32_t kind; // OP_BULK_TRANSFER, OP_ISO_TRANSFER or OP_CONTROL_TRANSFER
    TransferCallback callback;
    TransferResult* result;
    // The setup packet of a control transfer (descriptor patching).
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wLength;
    // The worker and the reaper share the rest. The transfer completes when no URB is
    // outstanding and the worker has finished submitting, whichever of them sees it first.
    Mutex mutex;
    uint64_t outstanding GUARDED_BY(mutex); // submitted, not yet accounted; never wraps
    uint8_t submitting GUARDED_BY(mutex);
    uint8_t failed GUARDED_BY(mutex); // status holds a failure already; later ones keep it
};

struct UrbContext {
    uint32_t firstPacket; // isochronous: the URB's first packet in the transfer
    uint32_t byteOffset;  // the URB's data in the transfer
    TransferRecord* record;
    // Control URBs: on the watchdog's deadline list (control_watchdog.h) while `armed`;
    // `done` once the watchdog has let go of the URB. Guarded by the watchdog's lock.
    std::chrono::steady_clock::time_point deadline;
    UrbContext* watchdogPrev;
    UrbContext* watchdogNext;
    uint8_t armed;
    uint8_t done;
    uint32_t address;
    UsbfsUrb* urb; // malloc'd with its packet descriptors; a control URB's buffer too
};

struct InFlightEntry {
    UsbfsUrb* urb;
};

// Largest buffer of one bulk, interrupt or control URB, and largest sum of packet lengths of
// one isochronous URB. Written at start-up before any device exists.
extern uint32_t maxUrbBytes;
extern uint32_t maxIsoUrbBytes;

constexpr uint32_t SMALL_URB_BYTES = 16384;
constexpr uint32_t SMALL_ISO_URB_BYTES = 196608;
constexpr uint32_t LARGE_URB_BYTES = 52428800;

// A new record for a transfer `op` with nothing outstanding and `submitting` set;
// nullptr when memory is short.
TransferRecord* newTransferRecord(const DeviceOperation* op);
void freeTransferRecord(TransferRecord* record);

// Unlinks every in-flight entry of the device holding `urb` (signalling drained when the list
// empties). Takes the device-list lock, then the list's.
void removeInFlightUrb(uint32_t address, UsbfsUrb* urb);
// The same on a device's in-flight list already in hand (the list outlives the device's
// threads), without the device-list lock.
void unlistInFlightUrb(LockedList<InFlightEntry>* list, UsbfsUrb* urb);

// Adds a URB that came back (or is given up) to its transfer, frees the URB and its context,
// and completes the transfer when this was its last outstanding piece. No lock held.
void accountUrb(UsbfsUrb* urb);

// Ends the control watchdog of a URB: takes it off the deadline list, or waits until its
// discard has returned. Idempotent; no lock held.
void stopControlWatchdog(UrbContext* context);

// The worker is done with the record: completes it on the device's completion thread when
// nothing is outstanding, else leaves it to the reaper.
void finishSubmission(TransferRecord* record);

// Hands a complete record to the device's completion thread; when the device is gone, to the
// dead-device thread (status -19). No lock held.
void queueForCompletion(TransferRecord* record);
void queueDeadTransfer(TransferRecord* record);

// Calls the record's callback (descriptor patching first for control transfers) and frees it.
void completeTransfer(TransferRecord* record);
