// Clients asking the server to stop sharing a device, or to share it again: both edit
// IgnoredDevices, which admission consults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The most a serial of an ignore request holds (the record's serial field).
constexpr size_t IGNORE_SERIAL_SIZE = 128;

// Runs OnDeviceIgnore for the request (`serial` null when it has none) and waits. 1 when the
// ignore may go ahead (exit status 1), else 0; exit status 2 also tells the requester
// INSUFFICIENT_PERMISSIONS_MSG.
int runOnDeviceIgnore(const std::string& commandTemplate, uint16_t connectionId, uint16_t vendorId,
                      uint16_t productId, const char* serial);

// The entry an ignore request stores, "%x/%x" or "%x/%x/%s"; none, with an error, when the
// serial is not a storable client text or holds ',' or '/'. A request is checked with this
// before OnDeviceIgnore is asked about it.
std::optional<std::string> ignoreEntryFor(uint16_t vendorId, uint16_t productId,
                                          const char* serial);

// Adds the request's entry to IgnoredDevices unless an entry covers it already, then removes
// every managed device the new entry keeps back. A request that ignoreEntryFor refuses, or one
// that would take the list past its bound (stored_list_bound.h), is refused with an error and
// nothing changes.
void ignoreDevice(uint16_t vendorId, uint16_t productId, const char* serial);

// Drops the IgnoredDevices entries that name `entryText` (vendor/product[/serial], hexadecimal)
// and starts a rescan. Nothing when the key is absent and the platform has no default. An
// entry that a ${NAME} in the value holds cannot be dropped: an error names the reference and
// nothing changes.
void unignoreDevice(const char* entryText);
