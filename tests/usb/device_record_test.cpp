/*
 * Checks how admitDevice turns what sysfs says about a USB device into a shared record, and when
 * it refuses to. Each admission test lays out a simulated sysfs tree and device nodes, admits by a
 * scan path or a kernel path, and looks the record up under the address derived from that path. A
 * refusal must leave no record, no open node and a log line that names the cause. Separate tests
 * cover the rules for speed, address and port, reads that arrive in pieces, and several threads
 * admitting one device at once.
 */
#include "captured_log.h"
#include "device_manager_fixture.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_creation.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/sysfs_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Admits `device` as the scan finds it; its snapshot when it was shared.
std::optional<RecordedDevice> admitByScan(DeviceManagerFixture& world,
                                          const FixtureDevice& device) {
    // The address is worked out from the same path that is admitted, so "1-1.3" is looked up as
    // 113. The last argument of admitDevice is false for a scan and true for a hot-plug event. A
    // refused device gives an empty result.
    std::string path = SysfsFixture::scanPath(device.name);
    admitDevice(world.sysfs.uevent(device.name), path.c_str(), false);
    return world.device(deviceAddressOf(path.c_str()));
}

TEST(DeviceRecordRules, SpeedText) {
    // Speeds from 5000 up all count as super speed, and so does "53.3", which matches none of the
    // three slower texts.
    struct Case {
        const char* text;
        uint8_t speed;
    } cases[] = {{"1.5", SPEED_LOW},    {"12", SPEED_FULL},     {"480", SPEED_HIGH},
                 {"5000", SPEED_SUPER}, {"10000", SPEED_SUPER}, {"20000", SPEED_SUPER},
                 {"53.3", SPEED_SUPER}};
    for (const Case& c : cases)
        EXPECT_EQ(speedOfText(c.text), c.speed) << c.text;
}

TEST(DeviceRecordRules, AddressAndPort) {
    // The address joins the digits of the last path component: "3-2.1.7" gives 3217. The port is
    // the number after the last dot or dash, and 0 for "usb1", which has neither. Ten nines exceed
    // 32 bits and are held at 4294967295. In the last row fourteen zeros and the 1 use up the 15
    // digits, so 2 and 3 do not enter the address, though the port is still 3.
    struct Case {
        const char* path;
        uint32_t address;
        uint8_t port;
    } cases[] = {
        {"/sys/bus/usb/devices/1-1.4", 114, 4},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-1", 11, 1},
        {"/sys/bus/usb/devices/2-1", 21, 1},
        {"/sys/bus/usb/devices/usb1", 1, 0},
        {"/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.1.7", 3217, 7},
        {"/sys/bus/usb/devices/1-1.256", 11256, 0}, // port cut to 8 bits
        {"/sys/bus/usb/devices/9-9.9.9.9.9.9.9.9", 999999999, 9},
        {"/sys/bus/usb/devices/99-9.9.9.9.9.9.9.9", 4294967295u, 9},
        {"/sys/bus/usb/devices/0-0.0.0.0.0.0.0.0.0.0.0.0.0.1.2.3", 1, 3}, // 15 digits count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deviceAddressOf(c.path), c.address) << c.path;
        EXPECT_EQ(hubPortOf(c.path), c.port) << c.path;
    }
}

TEST(DeviceRecord, FromAScan) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    FixtureDevice keyboard = fixtureKeyboard();
    keyboard.name = "1-1.3";
    // Bus 1 and device number 9 give the node path 001/009 expected below, while the address comes
    // from the name alone.
    keyboard.devnum = 9;
    keyboard.serial = "K-0042";
    // The underscore is deliberate: the record and the log must show a space in its place.
    keyboard.manufacturer = "ACME_Widgets";
    keyboard.speed = "480";
    world.addDevice(keyboard);

    CapturedLog log;
    std::optional<RecordedDevice> record = admitByScan(world, keyboard);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->address, 113u);
    EXPECT_EQ(record->hubPort, 3);
    EXPECT_EQ(record->speed, SPEED_HIGH);
    EXPECT_EQ(record->vendorId, 0x046d);
    EXPECT_EQ(record->productId, 0xc31c);
    EXPECT_EQ(record->manufacturer, "ACME Widgets");
    EXPECT_EQ(record->product, "USB Keyboard");
    EXPECT_EQ(record->serial, "K-0042");
    EXPECT_EQ(record->sysfsPath, "/sys/bus/usb/devices/1-1.3");
    EXPECT_EQ(record->sysfsName, "1-1.3");
    EXPECT_EQ(record->nodePath, "/dev/bus/usb/001/009");
    EXPECT_EQ(record->nodeCreated, 0);
    EXPECT_EQ(record->state, DEVICE_AVAILABLE);
    EXPECT_EQ(record->currentConfiguration, NO_CONFIGURATION);
    EXPECT_EQ(record->patchContainerId, 0);
    EXPECT_EQ(record->companionHubNode, "");
    // The descriptor of the parent hub's node stays open with the record; -1 would mean that the
    // hub could not be opened.
    EXPECT_GE(record->hubFd, 0);
    std::vector<uint8_t> expected = fixtureDescriptors(keyboard);
    // The record keeps a buffer of fixed size, so the shorter expected set is padded with zeros
    // before the comparison.
    expected.resize(DEVICE_DESCRIPTORS_SIZE);
    EXPECT_EQ(record->descriptors, expected);
    // The device read-write, its parent hub write-only.
    std::vector<std::string> calls = world.usbfs.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "open /dev/bus/usb/001/009 rw"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "open /dev/bus/usb/001/002 w"), calls.end());
    EXPECT_TRUE(log.hasLine("LOG_INFO   ",
                            "Found High speed device [046d:c31c] \"ACME Widgets, USB Keyboard\" at "
                            "address 113"));
}

TEST(DeviceRecord, FromAHotPlugPath) {
    DeviceManagerFixture world;
    // This device hangs directly on the root hub, so its name has a dash but no dot and the port
    // comes from the number after the dash.
    world.addDevice(fixtureRootHub(1));
    FixtureDevice device = fixtureKeyboard();
    device.name = "1-1";
    device.parent = "usb1";
    device.devnum = 3;
    device.speed = "12";
    world.addDevice(device);

    // A hot-plug event gives the path without its /sys prefix. The record must hold it with the
    // prefix, and the last component "1-1" still gives address 11.
    std::string path = world.sysfs.kernelPath("1-1");
    CapturedLog log;
    admitDevice(world.sysfs.uevent("1-1"), path.c_str(), true);
    std::optional<RecordedDevice> record = world.device(11);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->hubPort, 1);
    EXPECT_EQ(record->speed, SPEED_FULL);
    EXPECT_EQ(record->sysfsPath, "/sys/" + path);
    EXPECT_EQ(record->sysfsName, "1-1");
    EXPECT_TRUE(log.hasLine("LOG_INFO   ",
                            "Found Full speed device [046d:c31c] \"Logitech, USB Keyboard\" at "
                            "address 11"));
}

TEST(DeviceRecord, FallbackTexts) {
    // A missing manufacturer is replaced by the vendor id, and a missing or empty product by the
    // product id, each written as "0x" and four hex digits. Texts that are too long are cut to 63
    // characters. In the last row the empty expectations stand for those 63 characters and are
    // filled in by the test.
    struct Case {
        std::optional<std::string> manufacturer;
        std::optional<std::string> product;
        const char* wantManufacturer;
        const char* wantProduct;
    } cases[] = {
        {std::nullopt, "Pad", "0x046d", "Pad"},
        {"Maker", "", "Maker", "0xc31c"},
        {"Maker", std::nullopt, "Maker", "0xc31c"},
        {std::string(70, 'm'), std::string(100, 'p'), "", ""},
    };
    for (const Case& c : cases) {
        DeviceManagerFixture world;
        world.addKeyboardBehindHub();
        FixtureDevice device = fixtureKeyboard();
        device.name = "1-1.2";
        device.devnum = 6;
        device.manufacturer = c.manufacturer;
        device.productName = c.product;
        world.addDevice(device);
        std::optional<RecordedDevice> record = admitByScan(world, device);
        ASSERT_TRUE(record);
        std::string wantManufacturer =
            c.wantManufacturer[0] ? c.wantManufacturer : std::string(63, 'm');
        std::string wantProduct = c.wantProduct[0] ? c.wantProduct : std::string(63, 'p');
        EXPECT_EQ(record->manufacturer, wantManufacturer);
        EXPECT_EQ(record->product, wantProduct);
    }
}

// kernfs hands out at most a page per read(): a descriptor set longer than that must still be
// read whole.
TEST(DeviceRecord, DescriptorsLongerThanAPage) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    FixtureDevice device = fixtureKeyboard();
    device.name = "1-1.2";
    device.devnum = 6;
    std::vector<uint8_t> descriptors = fixtureDescriptors(device);
    // The filler changes from byte to byte, so a piece cut off at the end of a page cannot pass
    // unnoticed.
    while (descriptors.size() < 10000)
        descriptors.push_back(static_cast<uint8_t>(descriptors.size() * 7 + 1));
    device.descriptors = descriptors;
    world.addDevice(device);

    // With at most 4096 bytes per read, the 10000 bytes need several reads. A reader that took the
    // first short read for the end would keep only the first page.
    setSysfsReadChunkForTesting(4096);
    std::optional<RecordedDevice> record = admitByScan(world, device);
    // Reset before the ASSERT, which may leave the test, so the small chunk does not carry over
    // into later tests.
    setSysfsReadChunkForTesting(0);
    ASSERT_TRUE(record);
    descriptors.resize(DEVICE_DESCRIPTORS_SIZE);
    EXPECT_EQ(record->descriptors, descriptors);
}

TEST(DeviceRecord, DescriptorsThroughAFifoArriveWhole) {
    FakeRoot root;
    std::string fifo = root.path("/descriptors");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string first(4096, 'a'), second(3000, 'b');
    // Opening a FIFO for writing blocks until it is opened for reading, so the writer needs a
    // thread of its own or the test would hang.
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, first.data(), first.size()), ssize_t(first.size()));
        // The pause lets the reader empty the pipe while the writer still holds it open. An empty
        // pipe is not the end of the data, so the reader has to wait for the second part.
        usleep(20000);
        ASSERT_EQ(write(fd, second.data(), second.size()), ssize_t(second.size()));
        // Closing the last writing end is what makes the reader see the end of the file; without
        // it readToEnd would go on waiting for more.
        close(fd);
    });
    int fd = openHostFile("/descriptors");
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(DEVICE_DESCRIPTORS_SIZE);
    // All 4096 + 3000 = 7096 bytes are expected from the one call, although they were written in
    // two parts.
    EXPECT_EQ(readToEnd(fd, buffer.data(), buffer.size()), ssize_t(first.size() + second.size()));
    close(fd);
    writer.join();
    EXPECT_EQ(std::string(buffer.data(), first.size() + second.size()), first + second);
}

TEST(DeviceRecord, Refusals) {
    // Each row spoils one thing an admission needs and names the log line it must cause. The
    // prepare functions capture nothing, which is what lets them be stored as plain function
    // pointers.
    struct Case {
        const char* title;
        void (*prepare)(DeviceManagerFixture& world, FixtureDevice& device);
        const char* level;
        const char* line;
    } cases[] = {
        {"descriptors missing",
         [](DeviceManagerFixture& world, FixtureDevice&) {
             unlink(world.sysfs.root()
                        .path("/sys" + world.sysfs.kernelPath("1-1.2") + "/descriptors")
                        .c_str());
         },
         "LOG_ERR    ",
         "Error 2 opening device descriptors (/sys/bus/usb/devices/1-1.2/descriptors), No such "
         "file or directory"},
        {"descriptors empty",
         [](DeviceManagerFixture& world, FixtureDevice&) {
             // Reading an empty file succeeds with 0 bytes and sets no error, which is why the
             // expected line says "Error 0" and "Success". An empty file must be refused just like
             // a missing one.
             world.sysfs.root().writeFile("/sys" + world.sysfs.kernelPath("1-1.2") + "/descriptors",
                                          "");
         },
         "LOG_ERR    ",
         "Error 0 reading device descriptors (/sys/bus/usb/devices/1-1.2/descriptors), Success"},
        {"speed missing",
         [](DeviceManagerFixture& world, FixtureDevice&) {
             unlink(world.sysfs.root()
                        .path("/sys" + world.sysfs.kernelPath("1-1.2") + "/speed")
                        .c_str());
         },
         "LOG_ERR    ",
         "Error 2 opening device speed /sys/bus/usb/devices/1-1.2/speed, No such file or "
         "directory"},
        {"speed empty",
         [](DeviceManagerFixture& world, FixtureDevice&) {
             world.sysfs.root().writeFile("/sys" + world.sysfs.kernelPath("1-1.2") + "/speed", "");
         },
         "LOG_ERR    ", "Error 0 reading device speed at /sys/bus/usb/devices/1-1.2/speed"},
        {"node cannot be opened",
         [](DeviceManagerFixture& world, FixtureDevice&) { world.usbfs.failNext("open", EACCES); },
         "LOG_ERR    ",
         "Error 13 opening device (/dev/bus/usb/001/006) file descriptor, Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        DeviceManagerFixture world;
        world.addKeyboardBehindHub();
        FixtureDevice device = fixtureKeyboard();
        device.name = "1-1.2";
        device.devnum = 6;
        world.addDevice(device);
        // Runs after the device has been added, because it damages files that must already exist,
        // and before admission reads them.
        c.prepare(world, device);
        CapturedLog log;
        EXPECT_FALSE(admitByScan(world, device));
        EXPECT_TRUE(world.addresses().empty());
        EXPECT_TRUE(log.hasLine(c.level, c.line)) << log.text();
        // A refusal must close whatever it had opened by then, the device's own node as well as
        // that of its parent hub, or each failed admission would use up descriptors.
        EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/006"), 0);
        EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/002"), 0);
    }
}

TEST(DeviceRecord, PortZeroClosesTheNodes) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    FixtureDevice device = fixtureKeyboard();
    // Port 0 is also what a path without a port gives, so it cannot serve as a hub port and the
    // device is refused.
    device.name = "1-1.0";
    device.devnum = 6;
    world.addDevice(device);
    CapturedLog log;
    EXPECT_FALSE(admitByScan(world, device));
    EXPECT_TRUE(
        log.hasLine("LOG_ERR    ", "Error parsing device port from /sys/bus/usb/devices/1-1.0"));
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/006"), 0);
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/002"), 0);
}

TEST(DeviceRecord, ParentHubNodeUnavailable) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    FixtureDevice device = fixtureKeyboard();
    device.name = "1-1.2";
    device.devnum = 6;
    world.addDevice(device);
    CapturedLog log;
    // The hub's node is gone by the time the device is created.
    std::string path = SysfsFixture::scanPath("1-1.2");
    // Only the hub's node disappears, and the device's own stays. Admission then goes on with a
    // warning and hubFd -1, unlike a failure to open the device itself, which refuses it.
    world.usbfs.unplug("/dev/bus/usb/001/002");
    admitDevice(world.sysfs.uevent("1-1.2"), path.c_str(), false);
    std::optional<RecordedDevice> record = world.device(112);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->hubFd, -1);
    EXPECT_TRUE(log.hasLine("LOG_WARNING",
                            "Warning, error 2 opening the hub (/dev/bus/usb/001/002) file "
                            "descriptor some functionality may not be available, No such file or "
                            "directory"));
}

// Scan, rescan and hot-plug worker may admit one device at the same moment.
TEST(DeviceRecordThreads, OneRecordPerAddress) {
    // Both paths lead to address 114, so threads coming by scan and by hot-plug compete for the
    // same record.
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    std::string uevent = world.sysfs.uevent("1-1.4");
    std::string scanPath = SysfsFixture::scanPath("1-1.4");
    std::string kernelPath = world.sysfs.kernelPath("1-1.4");
    std::vector<std::thread> admitters;
    for (int i = 0; i < 4; i++) {
        // i is captured by value, as the loop changes it while the threads run. Even threads use
        // the kernel path as a hot-plug would, odd ones the scan path.
        admitters.emplace_back(
            [&, i] { admitDevice(uevent, (i % 2 ? scanPath : kernelPath).c_str(), i % 2 == 0); });
    }
    for (std::thread& t : admitters)
        t.join();
    EXPECT_EQ(world.addresses(), std::vector<uint32_t>{114});
    // The losers closed what they opened.
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/005"), 1);
    // One open node each for the device and its hub belongs to the surviving record. A higher
    // count would mean that a losing thread left its own open.
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/002"), 1);
}

} // namespace
