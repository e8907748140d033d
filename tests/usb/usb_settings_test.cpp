// The USB tunables come from the configuration file once, each key with its own default.
#include "config_file.h"
#include "usb/usb_settings.h"

#include <gtest/gtest.h>

// The table's order matters. The case without keys follows the one that sets all six fields, so a
// loader that stored only the keys it found would leave 7 and 4096 behind and fail there. Fields
// that an expected record doesn't name take the defaults of UsbSettings itself. In the last case
// udevmode=yes and ENABLEISOZEROCOPY=2 must both read as false.
TEST(UsbSettings, FileValuesReachTheRecordAndAbsentKeysKeepTheirDefaults) {
    struct Case {
        const char* title;
        const char* file;
        UsbSettings expected;
    } cases[] = {
        {"every key set",
         "ControlTimeout=7\nUdevMode=1\nEnableBulkIntZeroCopy=1\nMinBulkIntZeroCopySize=4096\n"
         "EnableIsoZeroCopy=1\nMinIsoZeroCopySize=512\n",
         {.controlTimeoutSeconds = 7,
          .udevMode = true,
          .enableBulkIntZeroCopy = true,
          .minBulkIntZeroCopySize = 4096,
          .enableIsoZeroCopy = true,
          .minIsoZeroCopySize = 512}},
        // After a file that set everything: nothing of it is left over.
        {"no keys", "", {}},
        {"keys in any case; a bool is on only for 1",
         "udevmode=yes\nENABLEISOZEROCOPY=2\nenablebulkintzerocopy=1\ncontroltimeout=1\n",
         {.controlTimeoutSeconds = 1, .enableBulkIntZeroCopy = true}},
    };
    // The callback compares field by field, so a field added to UsbSettings goes unchecked until
    // it gets a line here.
    checkSettingsFromFiles(usbSettings, loadUsbSettings, cases, [](const Case& c) {
        EXPECT_EQ(usbSettings.controlTimeoutSeconds, c.expected.controlTimeoutSeconds);
        EXPECT_EQ(usbSettings.udevMode, c.expected.udevMode);
        EXPECT_EQ(usbSettings.enableBulkIntZeroCopy, c.expected.enableBulkIntZeroCopy);
        EXPECT_EQ(usbSettings.minBulkIntZeroCopySize, c.expected.minBulkIntZeroCopySize);
        EXPECT_EQ(usbSettings.enableIsoZeroCopy, c.expected.enableIsoZeroCopy);
        EXPECT_EQ(usbSettings.minIsoZeroCopySize, c.expected.minIsoZeroCopySize);
    });
}
