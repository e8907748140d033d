/*
 * Makes copies of a record's fields that stay usable after the device-list lock is released.
 */
#include "usb/devices/device_snapshot.h"

#include "core/text.h"

#include <cstring>

DeviceSnapshot snapshotWithDescriptors() {
    DeviceSnapshot snapshot;
    // The trailing () zeroes the block, so a device that is gone before its descriptors are copied
    // leaves zeros, not indeterminate bytes.
    snapshot.descriptors.reset(new uint8_t[DEVICE_DESCRIPTORS_SIZE]());
    return snapshot;
}

void snapshotDeviceLocked(const DeviceRecord& device, DeviceSnapshot& snapshot) {
    snapshot.address = device.address;
    snapshot.vendorId = device.vendorId;
    snapshot.productId = device.productId;
    copyText(snapshot.manufacturer, device.manufacturer);
    copyText(snapshot.product, device.product);
    copyText(snapshot.serial, device.serial);
    copyText(snapshot.sysfsPath, device.sysfsPath);
    if (snapshot.descriptors)
        memcpy(snapshot.descriptors.get(), device.descriptors, DEVICE_DESCRIPTORS_SIZE);
}
