#include "usb/capture.h"

// Placeholder until capture lands.
int captureDevice(uint32_t, uint16_t) {
    return 1;
}
int unmountMassStorage(uint32_t) {
    return 0;
}
