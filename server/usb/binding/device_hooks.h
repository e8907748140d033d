// Device hooks: configured (or built-in) commands run at points of a device's life. Two command
// forms are carried out by the daemon itself: writing a bConfigurationValue file becomes a
// usbfs set-configuration, and "power_cycle_port" switches the device's hub port off and on.
#pragma once

#include <cstdint>

enum HookResult : int {
    HOOK_NONE = 0,     // no hook for this key and device
    HOOK_HANDLED = 1,  // the hook ran, or its remapped step was done
    HOOK_FAILED = 2,   // the shell did not start, or the remapped step failed
    HOOK_CONTINUE = 3, // the command holds "#continue" and ran: the caller's own step follows
};

// `placeholders`: name, value, name, value ... (`placeholderEntries` counts the texts, two per
// pair; a pair with a null name or value is skipped). `descriptors` may be null. `exitStatus`,
// when given, receives the command's exit code (-1 when a signal ended it); it is left
// untouched when no shell command ran. No lock may be held by the caller.
int findDeviceHook(const char* hookKey, uint16_t vendorId, uint16_t productId,
                   const char* productText, const char* sysfsPath, uint32_t address,
                   const uint8_t* descriptors, const char* const* placeholders,
                   int placeholderEntries, int32_t* exitStatus);

// Fills in the placeholders (each value one literal word) and carries the command out.
// `label` is the configuration key it was found under, for the log lines.
int runDeviceHook(const char* command, const char* label, const char* sysfsPath, uint32_t address,
                  uint16_t vendorId, uint16_t productId, const uint8_t* descriptors,
                  const char* const* placeholders, int placeholderEntries, int32_t* exitStatus);

// Test seam: the pause between switching a port off and on for "power_cycle_port" (5 s).
void setPowerCycleDelayForTesting(int milliseconds);
