/*
 * Pins down three helpers for device event text: one looks up a key in KEY=value lines, one
 * decides whether a name or path is that of a USB device, and one derives the device node's path.
 * Each runs through a table, and the last also needs a fake root because its result depends on
 * which nodes exist.
 */
#include "captured_log.h"
#include "fake_root.h"
#include "usb/discovery/uevent_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(UeventText, Value) {
    const std::string text = "MAJOR=189\nMINOR=4\nDEVNAME=bus/usb/001/005\nDEVTYPE=usb_device\n"
                             "PRODUCT=46d/c52b/1201\nTYPE=0/0/0";
    // A key with nothing after the = gives an empty string, a missing key gives nullopt. Values
    // are cut to 127 characters.
    struct Case {
        std::string text;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {text, "MAJOR", "189"},
        {text, "DEVTYPE", "usb_device"},
        {text, "TYPE", "0/0/0"}, // last line without a newline
        {text, "PRODUCT", "46d/c52b/1201"},
        {text, "DEVICE", std::nullopt},
        {text, "MINO", std::nullopt},        // a prefix of a key is not the key
        {"XTYPE=1\n", "TYPE", std::nullopt}, // nor is a key ending in it
        {"TYPE=\n", "TYPE", ""},
        {"A=1\nLONG=" + std::string(200, 'v') + "\n", "LONG", std::string(127, 'v')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ueventValue(c.text, c.key), c.value) << c.key;
}

TEST(UeventText, UsbDeviceName) {
    // In a path the last component decides, and there a usb prefix doesn't help: usb1 passes
    // alone, .../usb3 fails. The colon rules out 1-1:1.0, but usb1:1.0 passes on its prefix.
    struct Case {
        const char* name;
        bool device;
    } cases[] = {
        {"usb1", true},
        {"1-1", true},
        {"1-1.4", true},
        {"1-1:1.0", false},
        {"usb1:1.0", true}, // begins with usb
        {"", false},
        {".", false},
        {"..", false},
        {"port1", false},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-1", true},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", false},
        {"/devices/pci0000:00/0000:00:14.0/usb3", false}, // a new root hub by hot-plug
        {"/devices/virtual/net/br0", false},
        {"/devices/virtual/net/br0/queues/rx-0", false},
        {"/module/bridge", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUsbDeviceName(c.name), c.device) << c.name;
}

TEST(UeventText, DevicePath) {
    FakeRoot root;
    // 001/005 exists under /dev alone, 002/003 under both directories and 001/009 under neither.
    root.writeFile("/dev/bus/usb/001/005", "");
    root.writeFile("/proc/bus/usb/002/003", "");
    root.writeFile("/dev/bus/usb/002/003", "");
    // DEVICE wins over DEVNAME and is returned even if no such node exists, as is an absolute
    // DEVNAME.
    struct Case {
        const char* text;
        std::optional<std::string> path;
    } cases[] = {
        {"DEVNAME=bus/usb/001/005\n", "/dev/bus/usb/001/005"},
        {"DEVNAME=bus/usb/002/003\n", "/proc/bus/usb/002/003"}, // /proc is looked at first
        {"DEVNAME=bus/usb/001/009\n", "bus/usb/001/009"},       // missing: left to admission
        {"DEVICE=/proc/bus/usb/001/009\nDEVNAME=bus/usb/001/005\n", "/proc/bus/usb/001/009"},
        {"DEVNAME=/dev/bus/usb/003/001\n", "/dev/bus/usb/003/001"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ueventDevicePath(c.text), c.path) << c.text;

    // Created after the table, so the warning must come from the call below.
    CapturedLog log;
    EXPECT_EQ(ueventDevicePath("DEVTYPE=usb_device\n"), std::nullopt);
    EXPECT_TRUE(log.hasLine("LOG_WARNING",
                            "Finding device path, neither DEVICE nor DEVNAME are available"));
}

} // namespace
