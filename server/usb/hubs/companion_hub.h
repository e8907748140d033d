// The port of a device's companion hub (the USB 3 half of a USB 2.10 hub).
#pragma once

#include <cstdint>

// Switches the device's port on the companion hub on (1) or off (0); nothing when the device
// has no companion hub. Problems are logged, never returned.
void powerCompanionHubPort(uint32_t address, int on);
