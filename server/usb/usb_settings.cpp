/*
 * Copies the configuration's USB keys into the one global usbSettings.
 */
#include "usb/usb_settings.h"

#include "core/config_store.h"

UsbSettings usbSettings{};

void loadUsbSettings() {
    // A fresh object supplies the fallback numbers, so they stay those of the struct's
    // initializers even if usbSettings was changed before the call.
    const UsbSettings defaults;
    usbSettings.enableIsoZeroCopy = getBoolProperty("EnableIsoZeroCopy");
    usbSettings.enableBulkIntZeroCopy = getBoolProperty("EnableBulkIntZeroCopy");
    usbSettings.minIsoZeroCopySize =
        getIntProperty("MinIsoZeroCopySize", defaults.minIsoZeroCopySize);
    usbSettings.minBulkIntZeroCopySize =
        getIntProperty("MinBulkIntZeroCopySize", defaults.minBulkIntZeroCopySize);
    usbSettings.controlTimeoutSeconds =
        getIntProperty("ControlTimeout", defaults.controlTimeoutSeconds);
    usbSettings.udevMode = getBoolProperty("UdevMode");
}
