// Whether a USB device that discovery reports is shared, claimed or left to the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Decides for the device whose uevent text is `uevent` and whose sysfs path is `sysfsPath` (as
// discovery has it); `hotPlugged` is true from the hot-plug worker, false from a scan. A shared
// device gets its node (made when missing) and its record; a hub gets its ports claimed when
// ClaimPorts or ClaimPort say so; a hot-plugged device that is not shared is handed to the
// kernel unless AutoAttachToKernel is "1".
void admitDevice(const std::string& uevent, const char* sysfsPath, bool hotPlugged);

// The built-in IgnoredDevices, used when the key is absent: by platform, or by a server serial
// of a Raspberry Pi. None elsewhere.
std::optional<std::string> defaultIgnoredDevices();

// The IgnoredDevices value in force: the key's value, or the built-in default when it is absent.
std::optional<std::string> ignoredDevicesValue();

// True when the IgnoredDevices entry (vendor[/product[/serial]], hexadecimal ids; a product of
// 0 or "*" is any product) keeps back a device with these ids and serial. An entry's serial
// also keeps back a device that has no serial.
bool ignoredEntryCovers(const std::string& entry, uint16_t vendorId, uint16_t productId,
                        const std::string& serial);
