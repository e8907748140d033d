// Readers of the text of a sysfs "uevent" file (KEY=value lines) and the device name rule.
#pragma once

#include <optional>
#include <string>

// The value of `key`'s line (at most 127 characters), or none.
std::optional<std::string> ueventValue(const std::string& text, const char* key);

// The usbfs node of the device the text describes, from DEVICE, else DEVNAME: the value when it
// names an existing file or is absolute, else /proc/<value> or /dev/<value> when one exists,
// else the value unchanged (admission then makes the node). None without either key.
std::optional<std::string> ueventDevicePath(const std::string& text);

// True for a USB device's sysfs name or path: not empty, no leading "."; begins with "usb",
// or its last component holds no ":" and begins with a digit. Interfaces (1-1:1.0) never pass;
// a root hub passes as the bare name usbN but not as a path ending in /usbN.
bool isUsbDeviceName(const char* name);
