// MSG_DEVICE_INFO of one device, with the user's fields from its binding.
#pragma once

#include <cstdint>

// With `request` (a MSG_LIST_DEVICES of `requesterId`), the answer queued to that connection;
// without (null), a broadcast to every client. Callers collect addresses under the device-list
// lock and call this without it.
void sendDeviceInfo(uint32_t address, uint16_t requesterId, const uint8_t* request);
