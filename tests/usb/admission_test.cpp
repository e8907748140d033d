/*
 * Checks which USB devices the admission code shares, which it hands back to the kernel and which
 * hub ports it claims. Each table row names a device, the settings and platform in force, and the
 * expected outcome. The single test body builds a fresh simulated device tree for the row, applies
 * the settings, calls admitDevice once and compares four results: shared addresses, bind writes,
 * probe writes and claimed ports. All four are compared for each row, so an effect that a row does
 * not mention has to be absent. Platform data and server serial are globals, which the body
 * therefore sets again for each row.
 */
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "device_manager_fixture.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

struct Key {
    const char* name;
    const char* value;
};

// Devices of the tree: usb1, hub 1-1 (node 001/002, 4 ports), keyboards 1-1.4 (no serial),
// 1-1.2 (serial XYZ) and 1-1.3 (serial ABC), all 46d/c31c; 1-1.1 a 424/ec00 network chip.
struct AdmissionCase {
    // Also becomes the test's name once other characters are turned into underscores, so two
    // titles must still differ after that replacement.
    const char* title;
    // Picks both the path and, unless the row brings its own text, the uevent contents.
    const char* device;
    bool hotPlugged; // the kernel's /devices/... path, else the scan's /sys/bus/usb/devices/...
    // A key left out and a key set to an empty string are different cases: without IgnoredDevices
    // the Raspberry Pi default refuses 1-1.1, while an empty IgnoredDevices replaces that default
    // and the chip is shared.
    std::vector<Key> keys;
    uint32_t platform = PLATFORM_LINUX;
    const char* serial = ""; // the server's
    const char* uevent = ""; // "": the device's own uevent file
    // Outcome
    bool shared = false;
    // Names the device, such as 1-1.4, while the probe write below names its interface, 1-1.4:1.0.
    // Empty means that nothing may be written.
    const char* handedBack = "";        // written to the bind file
    const char* probed = "";            // written to drivers_probe
    std::vector<unsigned> claimed = {}; // ports of hub 1-1
};

// Carries the product of the keyboard but the wrong DEVTYPE, so the event must have no effect at
// all, not even a hand-back with attachOff set.
const char interfaceUevent[] = "DEVTYPE=usb_interface\nPRODUCT=46d/c31c/6400\nTYPE=0/0/0\n";
// Has the right DEVTYPE but no DEVNAME, so there is no device node to open and the event is
// dropped.
const char nodelessUevent[] = "DEVTYPE=usb_device\nPRODUCT=46d/c31c/6400\nTYPE=0/0/0\n";
// Has a node but no TYPE line. Its row ignores vendor 46d and still expects the keyboard to be
// shared, because the filters are skipped without a type.
const char typelessUevent[] =
    "DEVTYPE=usb_device\nDEVNAME=bus/usb/001/005\nPRODUCT=46d/c31c/6400\n";
// With 0 a refused hot-plugged device is written to the bind file and its interface to
// drivers_probe; with 1 the same refusal writes nothing.
const Key attachOff = {"AutoAttachToKernel", "0"};
const Key attachOn = {"AutoAttachToKernel", "1"};

std::vector<AdmissionCase> admissionCases() {
    return {
        {.title = "keyboard shared",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {},
         .shared = true},
        {.title = "hot-plugged keyboard shared",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {attachOff},
         .shared = true},
        {.title = "interface ignored",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {attachOff},
         .uevent = interfaceUevent},
        {.title = "no node key",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {attachOff},
         .uevent = nodelessUevent},
        {.title = "empty type skips the filters",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d"}},
         .uevent = typelessUevent,
         .shared = true},
        {.title = "ignored product",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/c31c"}}},
        {.title = "ignored vendor any product",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/*"}}},
        {.title = "ignored product 0",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/0"}}},
        {.title = "ignored vendor in a list",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "1234,,46d"}}},
        {.title = "other product shared",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/c31d"}},
         .shared = true},
        {.title = "ignored serial, device without one",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/c31c/ABC"}}},
        {.title = "ignored serial, same serial",
         .device = "1-1.3",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/c31c/ABC"}}},
        {.title = "ignored serial, other serial",
         .device = "1-1.2",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", "46d/c31c/ABC"}},
         .shared = true},
        {.title = "allowed vendor",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"AllowedDevices", "46d"}},
         .shared = true},
        {.title = "allowed vendor any product",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"AllowedDevices", "46d/*"}},
         .shared = true},
        {.title = "allowed product",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"AllowedDevices", "1234,46d/c31c"}},
         .shared = true},
        {.title = "not allowed",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"AllowedDevices", "46d/c31d,1234"}}},
        {.title = "not allowed, hot-plugged, handed back",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {{"AllowedDevices", "1234"}, attachOff},
         .handedBack = "1-1.4",
         .probed = "1-1.4:1.0"},
        {.title = "not allowed, hot-plugged, kernel attaches by itself",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {{"AllowedDevices", "1234"}, attachOn}},
        {.title = "platform default of AutoAttachToKernel hands back",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {{"AllowedDevices", "1234"}},
         .platform = PLATFORM_RASPBERRY_PI,
         .handedBack = "1-1.4",
         .probed = "1-1.4:1.0"},
        {.title = "a scan never hands back",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"AllowedDevices", "1234"}, attachOff}},
        {.title = "ClaimPort claims a hub on an ignored bus",
         .device = "1-1",
         .hotPlugged = false,
         .keys = {{"IgnoredBuses", "1-1"}, {"ClaimPort", "113"}},
         .claimed = {3}},
        {.title = "ignored bus, hot-plug path runs through it",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {{"IgnoredBuses", "X,1-1"}, attachOn}},
        {.title = "ignored bus, scan path does not",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredBuses", "1-1"}},
         .shared = true},
        {.title = "ignored bus without regard to case",
         .device = "1-1.4",
         .hotPlugged = true,
         .keys = {{"IgnoredBuses", "USB1"}, attachOn}},
        {.title = "ignored bus ending the path",
         .device = "1-1.4",
         .hotPlugged = false,
         .keys = {{"IgnoredBuses", "1-1.4"}}},
        {.title = "raspberry pi default ignores the network chip",
         .device = "1-1.1",
         .hotPlugged = false,
         .keys = {},
         .platform = PLATFORM_RASPBERRY_PI},
        {.title = "raspberry pi serial selects the default",
         .device = "1-1.1",
         .hotPlugged = false,
         .keys = {},
         .serial = "b827eb123456"},
        {.title = "empty IgnoredDevices overrides the default",
         .device = "1-1.1",
         .hotPlugged = false,
         .keys = {{"IgnoredDevices", ""}},
         .platform = PLATFORM_RASPBERRY_PI,
         .shared = true},
        {.title = "hub never shared", .device = "1-1", .hotPlugged = false, .keys = {}},
        {.title = "hub with ClaimPorts, scan",
         .device = "1-1",
         .hotPlugged = false,
         .keys = {{"ClaimPorts", "1"}},
         .claimed = {1, 2, 3, 4}},
        {.title = "hub with ClaimPorts, hot-plugged",
         .device = "1-1",
         .hotPlugged = true,
         .keys = {{"ClaimPorts", "1"}, attachOff}},
        {.title = "hub with ClaimPort, hot-plugged",
         .device = "1-1",
         .hotPlugged = true,
         .keys = {{"ClaimPort", "113,1110,112"}, attachOff},
         .claimed = {2, 3}},
        {.title = "hub not named by ClaimPort, handed back",
         .device = "1-1",
         .hotPlugged = true,
         .keys = {{"ClaimPort", "1110"}, attachOff},
         .handedBack = "1-1",
         .probed = "1-1:1.0"},
    };
}

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, Decides) {
    const AdmissionCase& c = GetParam();
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    // The copies differ from the first keyboard only in name, number and serial, so a filter on
    // 46d/c31c can tell them apart by serial alone. Each needs its own devnum.
    FixtureDevice keyboard = fixtureKeyboard();
    keyboard.name = "1-1.2";
    keyboard.devnum = 6;
    keyboard.serial = "XYZ";
    world.addDevice(keyboard);
    keyboard.name = "1-1.3";
    keyboard.devnum = 7;
    keyboard.serial = "ABC";
    world.addDevice(keyboard);
    // Starts from a new keyboard record so that the serial ABC set above does not carry over to
    // the network chip.
    FixtureDevice network = fixtureKeyboard();
    network.name = "1-1.1";
    network.devnum = 8;
    network.vendor = 0x424;
    network.product = 0xec00;
    world.addDevice(network);

    for (const Key& key : c.keys)
        world.setKey(key.name, key.value);
    // Set even for rows that use the defaults, since a value from the previous row would otherwise
    // still be in force.
    platformInfo.platformId = c.platform;
    // The fixture fills in the platform's default by hand: "0" on the Raspberry Pi, which makes a
    // row without AutoAttachToKernel expect a hand-back.
    platformInfo.autoAttachDefault = c.platform == PLATFORM_RASPBERRY_PI ? "0" : "1";
    copyText(serverSerial, c.serial);

    // The form of the path decides the IgnoredBuses rows. The kernel path of 1-1.4 passes through
    // usb1 and 1-1, so ignoring 1-1 refuses it; the scan path ends in 1-1.4 and has no component
    // equal to 1-1, so the same setting lets it through.
    std::string path =
        c.hotPlugged ? world.sysfs.kernelPath(c.device) : SysfsFixture::scanPath(c.device);
    std::string uevent = c.uevent[0] ? c.uevent : world.sysfs.uevent(c.device);
    admitDevice(uevent, path.c_str(), c.hotPlugged);

    // The whole address list is compared, so sharing a second device by mistake fails the row as
    // surely as sharing none.
    std::vector<uint32_t> expected;
    if (c.shared) expected.push_back(deviceAddressOf(path.c_str()));
    EXPECT_EQ(world.addresses(), expected);
    EXPECT_EQ(world.sysfs.bindWrites(), c.handedBack);
    EXPECT_EQ(world.sysfs.probeWrites(), c.probed);
    // This node is hub 1-1 whichever device the row admits, so the keyboard rows also prove that
    // no port was claimed.
    EXPECT_EQ(world.usbfs.claimedPorts("/dev/bus/usb/001/002"), c.claimed);
}

INSTANTIATE_TEST_SUITE_P(Cases, Admission, ::testing::ValuesIn(admissionCases()),
                         [](const ::testing::TestParamInfo<AdmissionCase>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "hot-plugged keyboard shared" becomes hot_plugged_keyboard_shared.
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string name;
                             for (const char* c = info.param.title; *c; c++)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

} // namespace
