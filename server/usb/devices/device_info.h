// MSG_DEVICE_INFO of one device.
#pragma once

#include "usb/devices/device_snapshot.h"

#include <cstdint>

// Reads the device and the user's fields from its binding. With `request` (a MSG_LIST_DEVICES
// of `requesterId`), the answer queued to that connection; without (null), a broadcast to every
// client. Callers collect addresses under the device-list lock and call this without it.
void sendDeviceInfo(uint32_t address, uint16_t requesterId, const uint8_t* request);

// The device as `device` has it, in `state`, with no user, to every client.
void broadcastDeviceState(uint32_t address, const DeviceSnapshot& device, uint8_t state);
