/*
 * Cancels URBs in two steps: collectInFlightUrbs snapshots the pointers under the locks, then
 * discardUrbs works through them unlocked. The reaper may free a URB in between, so the second
 * step passes on and prints only its address and never reads through it.
 */
#include "usb/engine/urb_discard.h"

#include "core/log.h"
#include "core/text.h"
#include "usb/engine/inflight_lookup.h"
#include "usb/devices/device_record.h"
#include "usb/engine/transfer_records.h"

#include <cerrno>

void reportDiscardError(uint32_t address, const UsbfsUrb* urb, const char* reason) {
    // Saved first, because the lock and lookup below may overwrite errno.
    int err = errno;
    if (err == ENODEV) return;
    char path[255] = "";
    {
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* record = findDeviceLocked(address)) copyText(path, record->sysfsPath);
    }
    logWarning("Error %d discarding urb %p for device %s, %s (%s)", err,
               static_cast<const void*>(urb), path, errorText(err), reason);
}

std::vector<UsbfsUrb*> collectInFlightUrbs(uint32_t address, bool allEndpoints, uint32_t endpoint) {
    std::vector<UsbfsUrb*> urbs;
    MutexLock lock(deviceList->mutex);
    DeviceRecord* record = findDeviceLocked(address);
    if (!record || !record->inFlightList) return urbs;
    MutexLock listLock(record->inFlightList->mutex);
    listForEachLocked(record->inFlightList, [&](const InFlightEntry* entry) {
        if (allEndpoints || entry->urb->endpoint == endpoint) urbs.push_back(entry->urb);
    });
    return urbs;
}

void discardUrbs(uint32_t address, const std::vector<UsbfsUrb*>& urbs, const char* reason) {
    for (UsbfsUrb* urb : urbs) {
        // Looked up afresh because the device can go away during the loop; the remaining URBs are
        // then skipped.
        int fd = usbfsFdOf(address);
        if (fd < 0) continue;
        if (usbfs().discardUrb(fd, urb) < 0) reportDiscardError(address, urb, reason);
    }
}
