// Settings of the network server that start-up reads once (main assigns them before the
// first service starts; they are read-only afterwards).
#pragma once

#include <cstdint>

extern bool remoteAdmin;    // RemoteAdmin, default off: administration requests allowed
extern int32_t pingTimeout; // PingTimeout, default 9: idle seconds before a client is removed
extern bool traceMsgs;      // TraceMsgs, default off: one debug line per message
extern bool hideClientInfo; // HideClientInfo, default off: carried in MSG_DEVICE_INFO

// Transfer buffers from the devices' usbfs mappings (zero_copy.h) for large transfers.
extern bool enableBulkIntZeroCopy;     // EnableBulkIntZeroCopy, default off
extern int32_t minBulkIntZeroCopySize; // MinBulkIntZeroCopySize, default 16384
extern bool enableIsoZeroCopy;         // EnableIsoZeroCopy, default off
extern int32_t minIsoZeroCopySize;     // MinIsoZeroCopySize, default 16384
