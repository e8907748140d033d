// Taking one device out of the server's hands for good.
#pragma once

#include <cstdint>

// Releases its binding (a surprise release), runs onDeviceUnplug when `runUnplugHook` is 1,
// cancels its URBs, stops its threads, closes its nodes, deletes a node the server made for it,
// unlists and frees the record, and broadcasts its DEVICE_REMOVED state. Nothing happens when
// no device has `address`, or when another removal of it is under way.
void unmanageDevice(uint32_t address, uint8_t runUnplugHook);
