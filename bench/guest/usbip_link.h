// Linux's own USB/IP on the guest's loopback, for comparison: the device is handed to
// usbip-host, both ends of one TCP connection go to the kernel (usbip-host and vhci-hcd), and
// the device shows up again behind vhci-hcd, where the plain usbfs loop can drive it.
#pragma once

// Exports the device with the sysfs name and attaches it to a free high-speed vhci port;
// prints "USBIP port=<port>" and returns 0, or 1 after printing why it failed.
int usbipAttach(const char* sysfsName);

// Detaches the vhci port and gives the device back to the usb driver.
int usbipDetach(const char* sysfsName, int port);
