/*
 * Turns queued hot-plug events into admissions and removals by comparing the event's address and
 * name with the device list. The consumer owns each event it pops and deletes it after handling.
 */
#include "usb/discovery/hotplug.h"

#include "usb/discovery/admission.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/discovery/sysfs_files.h"

#include <cstring>
#include <optional>

LockedList<HotplugEvent>* hotplugQueue = nullptr;
std::atomic<bool> hotplugStop{false};

void handleHotplugEvent(const HotplugEvent& event) {
    const char* path = event.sysfsPath.c_str();
    uint32_t address = deviceAddressOf(path);
    bool listed;
    bool sameDevice;
    {
        // Both answers are taken under one lock and kept as booleans, so the record pointer is not
        // used after the lock is released.
        MutexLock lock(deviceList->mutex);
        DeviceRecord* record = findDeviceLocked(address);
        listed = record != nullptr;
        sameDevice = record && strcmp(record->sysfsName, lastPathComponent(path)) == 0;
    }
    if (event.isAdd) {
        if (listed) return;
        std::optional<std::string> uevent = readSysfsFile(path, "uevent", true);
        if (uevent) admitDevice(*uevent, path, true);
        return;
    }
    // Another device can have the same address (1-12 and 11-2): it must stay.
    if (sameDevice) unmanageDevice(address, 1);
}

void hotplugThread() {
    // The flag is looked at between events only: an event already popped is handled to its end.
    while (!hotplugStop.load()) {
        HotplugEvent* event = listPop(hotplugQueue);
        if (!event) return;
        handleHotplugEvent(*event);
        delete event;
    }
}
