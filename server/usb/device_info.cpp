#include "usb/device_info.h"

// Placeholder until device information lands.
void sendDeviceInfo(uint32_t, uint16_t, const uint8_t*) {}
