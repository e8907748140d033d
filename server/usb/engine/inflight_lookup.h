// The usbfs node of a device, looked up by address under the device-list lock for one call.
#pragma once

#include <cstdint>

// The listed device's usbfsFd, or -1 when it is not listed or its node is closed.
int usbfsFdOf(uint32_t address);

// URBs in flight on the device whose endpoint byte equals `endpoint`.
unsigned inFlightUrbsOn(uint32_t address, uint32_t endpoint);
