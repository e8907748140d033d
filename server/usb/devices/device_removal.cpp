#include "usb/devices/device_removal.h"

#include "core/log.h"
#include "usb/binding/binding.h"
#include "usb/binding/device_hooks.h"
#include "usb/binding/device_release.h"
#include "usb/devices/device_info.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_snapshot.h"
#include "usb/devices/nicknames.h"
#include "usb/discovery/device_nodes.h"
#include "usb/engine/device_threads.h"
#include "usb/engine/usbfs_ops.h"

#include <cstdio>
#include <string>

namespace {

// True for the one removal that claims the listed record.
bool claimRemoval(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* record = findDeviceLocked(address);
    if (!record || record->unmanaging) return false;
    record->unmanaging = 1;
    return true;
}

// A surprise release of the device's binding, when it has one. (Tools and tests may run the
// manager without a binding list.)
void releaseBindingOf(uint32_t address) {
    if (uint16_t bindingId = bindingList ? bindingOfDevice(address) : 0)
        unbindDevice(bindingId, 0, 0);
}

// Marks the device removed and copies what the hook and the last broadcast need (`device`
// carries a descriptor block). From here on the device takes no work: what is queued to it is
// answered with -19.
void markRemoved(uint32_t address, DeviceSnapshot& device) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* record = findDeviceLocked(address);
    if (!record) return;
    record->state = DEVICE_REMOVED;
    record->closing = 1;
    snapshotDeviceLocked(*record, device);
}

void runDeviceUnplugHook(uint32_t address, const DeviceSnapshot& device) {
    std::string nickname = nicknameOf(device.vendorId, device.productId, address, device.serial);
    const char* placeholders[] = {"$NICKNAME$",  nickname.c_str(), "$SERIAL$",
                                  device.serial, "$PRODUCT$",      device.product};
    findDeviceHook("onDeviceUnplug", device.vendorId, device.productId, nullptr, device.sysfsPath,
                   address, device.descriptors.get(), placeholders, 6, nullptr);
}

// Closes what is still open of the device's nodes and deletes a node the server made.
void closeNodes(uint32_t address) {
    std::string nodePath;
    bool nodeCreated = false;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* record = findDeviceLocked(address);
        if (!record) return;
        if (record->usbfsFd >= 0) usbfs().close(record->usbfsFd);
        record->usbfsFd = -1;
        if (record->hubFd >= 0) usbfs().close(record->hubFd);
        record->hubFd = -1;
        nodePath = record->nodePath;
        nodeCreated = record->nodeCreated;
    }
    if (nodeCreated) remove(hostNodePath(nodePath).c_str());
}

// Unlinks and frees every record with `address`; its threads are joined and its queues empty.
void unlistDevice(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    listUnlinkIfLocked(
        deviceList, [&](const DeviceRecord* record) { return record->address == address; },
        [](DeviceRecord* record) {
            listDestroy(record->inFlightList);
            listDestroy(record->operationQueue);
            listDestroy(record->completionQueue);
            delete record;
        });
}

} // namespace

void unmanageDevice(uint32_t address, uint8_t runUnplugHook) {
    if (!claimRemoval(address)) return;

    // The user learns first that the device is gone from under it.
    releaseBindingOf(address);

    DeviceSnapshot device = snapshotWithDescriptors();
    markRemoved(address, device);
    // A bind that listed its binding before the device was marked removed is not undone by
    // the bind itself; without this second look it would outlive the device.
    releaseBindingOf(address);
    logInfo("Unmanaging device %u [%04x:%04x]", address, device.vendorId, device.productId);
    if (runUnplugHook == 1) runDeviceUnplugHook(address, device);

    // The worker goes first and the descriptors last: every thread that uses the node is
    // joined before it is closed, and every operation queued meanwhile is answered with -19.
    stopDeviceThreads(address);
    closeNodes(address);
    unlistDevice(address);
    broadcastDeviceState(address, device, DEVICE_REMOVED);
}
