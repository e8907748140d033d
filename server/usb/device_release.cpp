#include "usb/device_release.h"

// Placeholder until releasing lands.
void unbindDevice(uint16_t, uint8_t, uint8_t) {}

int runOnDeviceKick(const char*, uint16_t, uint16_t) {
    return 0;
}
