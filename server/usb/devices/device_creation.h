// Building a DeviceRecord for a device that admission decided to share.
#pragma once

#include <cstdint>

// Reads the device's descriptors, speed and texts from sysfs, opens its node (read-write) and
// its parent hub's node (write-only), lists the record and starts the device's threads.
// `path` is the sysfs path as admission has it; `productText` the uevent PRODUCT value; the
// hub, companion and container id arguments may be null. Logs and makes no record when a
// required file or the node cannot be read or opened, or when a device with `address` is
// listed already (one record per address).
void createDevice(uint32_t address, const char* path, const char* productText, const char* serial,
                  const char* nodePath, const char* parentHubNode, const char* companionHubNode,
                  const uint8_t* containerId, uint8_t nodeCreated);

// The speed a sysfs "speed" text names: "1.5" low, "12" full, "480" high, anything else super.
uint8_t speedOfText(const char* text);

// The port on the parent hub: the number after the last "." of the last component, or after
// the last "-" of the path when that component has none; 0 when there is none.
uint8_t hubPortOf(const char* path);
