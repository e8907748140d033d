// Handing a device the server does not share back to the kernel's drivers.
#pragma once

#include <cstdint>

// Binds the device to the kernel's generic USB driver, asks the kernel to probe drivers for
// its interfaces, then runs the onPassToKernel hook.
void passToKernel(uint32_t address, uint16_t vendorId, uint16_t productId, const char* sysfsPath);

// Writes "<name>:1.<i>" to drivers_probe for interface 0 and each further interface that
// exists under /sys/bus/usb/devices.
void probeInterfaceDrivers(const char* sysfsPath);
