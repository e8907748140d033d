// Passwords a client gave for devices, kept in its Client record until binding the device
// uses them up. At most one entry per device address.
//
// Lock order: clientList, then the client's devicePasswords.
#pragma once

#include "net/transport/client_device_passwords.h"

#include <cstdint>

// True when the first 32-bit fields (the device address of a DevicePassword) are equal.
bool idEquals(const DevicePassword* a, const DevicePassword* b);

// Entries one client may hold; a password for a further device is refused.
constexpr unsigned MAX_DEVICE_PASSWORDS = 64;

// Replaces the client's entry for the device by `entry` (appended at the tail); the list takes
// it over. Called on the client's receive thread only. A client no longer listed gets nothing,
// and a client that holds MAX_DEVICE_PASSWORDS entries for other devices is refused with an
// error line; either way `entry` is freed.
void storeDevicePassword(uint16_t connectionId, DevicePassword* entry);

// Takes the client's entry for the device out of its list and frees it, its text copied into
// `password` (128 bytes, zero-filled first). False when there is no such client or entry.
bool takeDevicePassword(uint16_t connectionId, uint32_t address, char* password);
