/*
 * Defines the global device list and derives from sysfs paths the numeric addresses by which its
 * records are found.
 */
#include "usb/devices/device_record.h"

#include <cctype>
#include <cstring>

LockedList<DeviceRecord>* deviceList = nullptr;

const char* lastPathComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

uint32_t deviceAddressOf(const char* path) {
    uint64_t value = 0;
    int digits = 0;
    // Fifteen decimal digits stay below 10^15, so the 64-bit sum cannot overflow before it is
    // clamped to 32 bits.
    for (const char* c = lastPathComponent(path); *c && digits < 15; c++) {
        if (!isdigit(static_cast<unsigned char>(*c))) continue;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        digits++;
    }
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

DeviceRecord* findDeviceLocked(uint32_t address) {
    return listFindLocked(deviceList,
                          [&](const DeviceRecord* device) { return device->address == address; });
}
