/*
 * These tests feed discovery from a made-up sysfs tree and simulated device nodes, and check which
 * devices end up managed. enumerateDevices admits what it finds in the devices directory,
 * handleHotplugEvent admits or removes one device by its kernel path, and stopDeviceManager
 * empties the list. Repeated scans and events must change nothing for a device already managed.
 * The evidence is the address list, the record of opened nodes and the log.
 */
#include "captured_log.h"
#include "device_manager_fixture.h"
#include "usb/discovery/device_discovery.h"
#include "usb/devices/device_manager.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/hotplug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// Counts lines, not occurrences: a line holding the text twice counts once.
size_t linesContaining(const std::string& text, const std::string& part) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(part) != std::string::npos;
    return count;
}

TEST(DeviceScan, AdmitsWhatIsNotManaged) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    world.addDevice(fixtureRootHub(2));
    world.addDevice(fixtureFlashDrive());
    CapturedLog log;
    enumerateDevices();
    std::vector<uint32_t> listed = world.addresses();
    // A directory scan promises no order, so the addresses are sorted before comparing. The hubs
    // are in the tree too, but only the drive, 21, and the keyboard, 114, are admitted.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<uint32_t>{21, 114}));
    EXPECT_EQ(world.device(21)->sysfsPath, "/sys/bus/usb/devices/2-1");
    EXPECT_EQ(world.device(21)->serial, "4C530001");
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Found Super speed device [0781:5567] \"SanDisk, Cruzer "
                                           "Blade\" at address 21"));

    // A rescan opens nothing new and finds nothing twice.
    size_t opens = world.usbfs.calls().size();
    enumerateDevices();
    std::vector<SimCall> calls = world.usbfs.callRecords();
    EXPECT_EQ(std::count_if(calls.begin() + static_cast<long>(opens), calls.end(),
                            [](const SimCall& c) {
                                return c.op == "open" && (c.node == "/dev/bus/usb/001/005" ||
                                                          c.node == "/dev/bus/usb/002/003");
                            }),
              0);
    // Two lines over both scans together, one per device: the rescan announced nothing.
    EXPECT_EQ(linesContaining(log.text(), "Found "), 2u);
}

TEST(DeviceScan, Failures) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    // The device's directory remains but its uevent file is gone, so the scan reaches the keyboard
    // and then fails to read it. The device is left out and the failure is logged twice, once for
    // the file and once for the enumeration.
    unlink(world.sysfs.root().path("/sys" + world.sysfs.kernelPath("1-1.4") + "/uevent").c_str());
    CapturedLog log;
    enumerateDevices();
    EXPECT_TRUE(world.addresses().empty());
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error 2 opening device file "
                                           "'//sys/bus/usb/devices/1-1.4/uevent', No such file or "
                                           "directory"));
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error loading uevent for enumeration"));
}

TEST(DeviceScan, NoDevicesDirectory) {
    // A bare root without a devices directory. No manager fixture is used, so the list is created
    // here and taken down by stopDeviceManager at the end.
    FakeRoot root;
    createDeviceList();
    CapturedLog log;
    enumerateDevices();
    EXPECT_TRUE(log.hasLine("LOG_ERR    ",
                            "Failed to open /sys/bus/usb/devices, 2 (No such file or directory)"));
    stopDeviceManager();
}

TEST(DeviceScan, HotplugEvents) {
    DeviceManagerFixture world;
    // Rules out handing the device back to the kernel, whatever the platform's default, so the
    // bind file must stay empty to the end.
    world.setKey("AutoAttachToKernel", "0");
    world.addKeyboardBehindHub();
    std::string path = world.sysfs.kernelPath("1-1.4");
    // The second field is 1 for a device that arrived and 0 for one that left.
    handleHotplugEvent(HotplugEvent{path, 1});
    ASSERT_TRUE(world.device(114));
    handleHotplugEvent(HotplugEvent{path, 1}); // managed: dropped
    std::vector<std::string> calls = world.usbfs.calls();
    // Two arrival events but a single open: the second is dropped before it touches the node.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open /dev/bus/usb/001/005 rw"), 1);

    // The removal of a device never admitted does nothing.
    handleHotplugEvent(HotplugEvent{world.sysfs.kernelPath("1-1"), 0});
    EXPECT_TRUE(world.device(114));

    CapturedLog log;
    handleHotplugEvent(HotplugEvent{path, 0});
    EXPECT_FALSE(world.device(114));
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/005"), 0);
    // The hub's node, 001/002, must be closed as well as the keyboard's own.
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/002"), 0);
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Unmanaging device 114 [046d:c31c]"));
    // Nothing else is removed: the record of a device at the same address under another name
    // is matched by name (see HotplugThreads.RemovalNamesTheDevice).
    EXPECT_EQ(world.sysfs.bindWrites(), "");
}

TEST(DeviceScan, StopDeviceManagerRemovesEveryDevice) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    world.addDevice(fixtureRootHub(2));
    world.addDevice(fixtureFlashDrive());
    // A second keyboard of the same model, given its own name and device number so that it counts
    // as a separate device.
    FixtureDevice second = fixtureKeyboard();
    second.name = "1-1.2";
    second.devnum = 6;
    world.addDevice(second);
    enumerateDevices();
    // The order is read before stopping, as the list is empty afterwards; the log must name the
    // devices in this same order.
    std::vector<uint32_t> order = world.addresses();
    ASSERT_EQ(order.size(), 3u);
    CapturedLog log;
    stopDeviceManager();
    std::vector<std::string> unmanaged;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("Unmanaging device ");
        // 18 is the length of "Unmanaging device ", so the text from there to the next space is
        // the address: "Unmanaging device 114 [046d:c31c]" gives "114".
        if (at != std::string::npos)
            unmanaged.push_back(line.substr(at + 18, line.find(' ', at + 18) - at - 18));
    }
    std::vector<std::string> expected;
    for (uint32_t address : order)
        expected.push_back(std::to_string(address));
    EXPECT_EQ(unmanaged, expected);
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/005"), 0);
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/002/003"), 0);
    createDeviceList(); // the fixture stops the manager once more
}

} // namespace
