// Checks a handler makes before it reads a request. Each refusal is logged as a warning and
// the request is dropped.
#pragma once

#include <cstdint>

// True when the payload holds at least `needed` bytes.
bool payloadHolds(uint16_t connectionId, const uint8_t* message, uint32_t needed);

// True when RemoteAdmin is on; administration requests are dropped otherwise.
bool remoteAdminAllows(uint16_t connectionId, const uint8_t* message);
