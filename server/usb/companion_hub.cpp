#include "usb/companion_hub.h"

// Placeholder until hub port requests land.
void powerCompanionHubPort(uint32_t, int) {}
