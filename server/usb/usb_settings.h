// Tunables of the USB layer that start-up reads once from the configuration (main loads them
// before the first device is admitted; they are read-only afterwards).
#pragma once

#include <cstdint>

struct UsbSettings {
    int controlTimeoutSeconds = 3; // ControlTimeout: seconds a control URB may go unanswered
    bool udevMode = false;         // UdevMode: hot-plug events in udev's format, not the kernel's

    // Transfer buffers from the devices' usbfs mappings (zero_copy.h) for large transfers; with
    // either on, capture probes each device for the mapping.
    bool enableBulkIntZeroCopy = false;     // EnableBulkIntZeroCopy
    int32_t minBulkIntZeroCopySize = 16384; // MinBulkIntZeroCopySize
    bool enableIsoZeroCopy = false;         // EnableIsoZeroCopy
    int32_t minIsoZeroCopySize = 16384;     // MinIsoZeroCopySize
};

extern UsbSettings usbSettings;

// Reads every key above from the configuration store into usbSettings; an absent key leaves the
// default (a bool is on only for "1").
void loadUsbSettings();
