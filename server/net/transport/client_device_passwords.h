// The passwords a client gave for devices, kept in its Client record (`devicePasswords`) until
// binding the device uses them up. The request layer stores and takes them
// (net/requests/device_passwords.h); the client list only frees what is left.
#pragma once

#include <cstdint>

struct DevicePassword {
    uint32_t deviceAddress;
    char password[128]; // at most 127 characters
};

// Frees one entry (the clearing callback of a devicePasswords list).
void freeDevicePassword(DevicePassword* entry);
