// Tunables of the network server that start-up reads once from the configuration (main loads
// them before the first service starts; they are read-only afterwards). The zero-copy tunables
// belong to the USB layer (usb/usb_settings.h).
#pragma once

#include <cstdint>

struct NetSettings {
    bool remoteAdmin = false;    // RemoteAdmin: administration requests allowed
    int32_t pingTimeout = 9;     // PingTimeout: idle seconds before a client is removed
    bool traceMsgs = false;      // TraceMsgs: one debug line per message
    bool hideClientInfo = false; // HideClientInfo: carried in MSG_DEVICE_INFO
};

extern NetSettings netSettings;

// Reads every key above from the configuration store into netSettings; an absent key leaves the
// default (a bool is on only for "1").
void loadNetSettings();
