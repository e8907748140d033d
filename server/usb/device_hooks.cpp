/*
 * Answers both hook calls with HOOK_NONE, ignoring the arguments and writing nothing through the
 * result pointer.
 */
#include "usb/device_hooks.h"

// Placeholder until the hook runner lands.
int findDeviceHook(const char*, uint16_t, uint16_t, const char*, const char*, uint32_t,
                   const uint8_t*, const char* const*, int, int32_t*) {
    return HOOK_NONE;
}

int runDeviceHook(const char*, const char*, const char*, uint32_t, uint16_t, uint16_t,
                  const uint8_t*, const char* const*, int, int32_t*) {
    return HOOK_NONE;
}
