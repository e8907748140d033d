// What code outside the device-list lock works from: a copy of a record's identifying fields,
// taken in one lock hold so that they belong together (sendDeviceInfo, which reads each field
// in a hold of its own, says why). The 64 KiB descriptor block is copied only into a snapshot
// made to carry it.
#pragma once

#include "usb/devices/device_record.h"

#include <cstdint>
#include <memory>

struct DeviceSnapshot {
    uint32_t address = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    char manufacturer[64] = "";
    char product[64] = "";
    char serial[128] = "";
    char sysfsPath[255] = "";
    // DEVICE_DESCRIPTORS_SIZE bytes in a snapshot made by snapshotWithDescriptors (zero until
    // filled), else null.
    std::unique_ptr<uint8_t[]> descriptors;
};

// An empty snapshot with a zero-filled descriptor block; allocate it before taking the lock.
DeviceSnapshot snapshotWithDescriptors();

// Copies `device` into `snapshot`, the descriptor block too when `snapshot` has one. Caller
// holds deviceList->mutex, or owns a record that is not listed yet.
void snapshotDeviceLocked(const DeviceRecord& device, DeviceSnapshot& snapshot);
