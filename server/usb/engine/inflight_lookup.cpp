/*
 * Answers questions about a listed device by address, so callers need not keep a record pointer
 * beyond the lock. Both results are snapshots that may be outdated once the lock is released.
 */
#include "usb/engine/inflight_lookup.h"

#include "usb/devices/device_record.h"
#include "usb/engine/transfer_records.h"

int usbfsFdOf(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* record = findDeviceLocked(address);
    return record ? record->usbfsFd : -1;
}

unsigned inFlightUrbsOn(uint32_t address, uint32_t endpoint) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* record = findDeviceLocked(address);
    if (!record || !record->inFlightList) return 0;
    unsigned count = 0;
    // Taken inside the device-list lock, the same order in which operations are queued.
    MutexLock listLock(record->inFlightList->mutex);
    listForEachLocked(record->inFlightList, [&](const InFlightEntry* entry) {
        if (entry->urb->endpoint == endpoint) count++;
    });
    return count;
}
