// Handing a device the server does not share back to the kernel's drivers.
#pragma once

// Binds the device to the kernel's generic USB driver, then asks the kernel to probe drivers
// for its interfaces.
void passToKernel(const char* sysfsPath);

// Writes "<name>:1.<i>" to drivers_probe for interface 0 and each further interface that
// exists under /sys/bus/usb/devices.
void probeInterfaceDrivers(const char* sysfsPath);
