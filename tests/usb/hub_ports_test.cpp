/*
 * Checks what admitting a device does to the hubs around it: claiming ports, making device nodes
 * the system lacks, and finding the parent hub with its companion and container id. Each test
 * fills a simulated sysfs and usbfs, sets its keys before calling admitDevice, and then reads the
 * recorded calls, the log or the device record. Claims and made hub nodes outlive the admission
 * until releaseClaimedHubsAndCreatedNodes undoes them. The node directory in commandLineOptions is
 * global, so tests that set it put it back to null themselves.
 */
#include "captured_log.h"
#include "core/command_line.h"
#include "device_manager_fixture.h"
#include "usb/discovery/admission.h"
#include "usb/discovery/device_discovery.h"
#include "usb/devices/device_manager.h"
#include "usb/discovery/device_nodes.h"
#include "usb/hubs/hub_ports.h"
#include "usb/hubs/parent_hub.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <iterator>
#include <vector>

namespace {

const char hubNode[] = "/dev/bus/usb/001/002";

// Hub 1-1 behind usb1, admitted as a scan finds it.
void admitHubByScan(DeviceManagerFixture& world) {
    admitDevice(world.sysfs.uevent("1-1"), SysfsFixture::scanPath("1-1").c_str(), false);
}

// The number is the digits of the last path component with the separators dropped: 2-1.3 becomes
// 213, usb2 becomes 2. The ClaimPort key and the record addresses used below follow the same
// scheme.
TEST(HubPorts, HubNumber) {
    EXPECT_EQ(hubNumberOf("/sys/bus/usb/devices/1-1"), "11");
    EXPECT_EQ(hubNumberOf("/sys/bus/usb/devices/usb2"), "2");
    EXPECT_EQ(hubNumberOf("/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.3"), "213");
}

TEST(HubPorts, ClaimAllPortsInOrderOnce) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    world.setKey("ClaimPorts", "1");
    CapturedLog log;
    admitHubByScan(world);
    admitHubByScan(world); // a rescan
    // Four claims and one open after two admissions: the rescan has to recognise the hub as
    // already recorded, or the claims would be doubled and a second descriptor held.
    EXPECT_EQ(world.usbfs.callsOf("claimPort"),
              (std::vector<SimCall>{{"claimPort", hubNode, "1"},
                                    {"claimPort", hubNode, "2"},
                                    {"claimPort", hubNode, "3"},
                                    {"claimPort", hubNode, "4"}}));
    EXPECT_EQ(world.usbfs.callsOf("open"), (std::vector<SimCall>{{"open", hubNode, "w"}}));
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Claiming 4 ports on hub /dev/bus/usb/001/002"));

    // The claims are tied to the one descriptor kept open since admission, so release has to give
    // back the ports and also bring the open count to 0.
    releaseClaimedHubsAndCreatedNodes();
    EXPECT_TRUE(world.usbfs.claimedPorts(hubNode).empty());
    EXPECT_EQ(world.usbfs.openCount(hubNode), 0);
    EXPECT_TRUE(
        log.hasLine("LOG_INFO   ", "Releasing all claimed ports on hub /sys/bus/usb/devices/1-1"));
}

// One busy port does not stop the loop: port 1 fails with EBUSY (16), and ports 2 to 4 are still
// claimed. The descriptor stays open because it holds those claims.
TEST(HubPorts, ClaimFailuresStillRecordTheHub) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    world.setKey("ClaimPorts", "1");
    world.usbfs.failNext("claimPort", EBUSY);
    CapturedLog log;
    admitHubByScan(world);
    EXPECT_EQ(world.usbfs.claimedPorts(hubNode), (std::vector<unsigned>{2, 3, 4}));
    EXPECT_TRUE(
        log.hasLine("LOG_WARNING", "Warning, error 16 claiming port 1, Device or resource busy"));
    EXPECT_EQ(world.usbfs.openCount(hubNode), 1);
}

// Three ways to have no port count, each with its own message: no file gives ENOENT (2), an empty
// file reads nothing and leaves error 0, and text that is no number gives EINVAL (22). No port is
// claimed in these cases.
TEST(HubPorts, PortCountUnknown) {
    struct Case {
        const char* maxchild; // nullptr: no file
        const char* line;
    } cases[] = {
        {nullptr, "Error 2 determining ports for hub /sys/bus/usb/devices/1-1, No such file or "
                  "directory"},
        {"", "Error 0 reading num ports for hub /sys/bus/usb/devices/1-1, Success"},
        {"four\n", "Error 22 parsing num ports for hub /sys/bus/usb/devices/1-1, Invalid argument"},
    };
    for (const Case& c : cases) {
        // A fresh world for each case, as a hub recorded by the case before would not be examined
        // again.
        DeviceManagerFixture world;
        world.addKeyboardBehindHub();
        world.setKey("ClaimPorts", "1");
        std::string file = "/sys" + world.sysfs.kernelPath("1-1") + "/maxchild";
        // The fixture's hub comes with a maxchild file, so the missing-file case has to delete it.
        if (c.maxchild)
            world.sysfs.root().writeFile(file, c.maxchild);
        else
            unlink(world.sysfs.root().path(file).c_str());
        CapturedLog log;
        admitHubByScan(world);
        EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.line)) << log.text();
        EXPECT_TRUE(world.usbfs.callsOf("claimPort").empty());
        EXPECT_EQ(world.usbfs.openCount(hubNode), 1); // recorded, released at shutdown
    }
}

TEST(HubPorts, ListedPorts) {
    DeviceManagerFixture world;
    world.addKeyboardBehindHub();
    // An entry is the hub number followed by the port. For hub 11, 113 means port 3 and 111 port
    // 1; 21 belongs to hub 2, and 1110 claims nothing here. Claims follow the order of the list,
    // so 3 comes before 1.
    world.setKey("ClaimPort", "113,21,1110,111");
    CapturedLog log;
    admitHubByScan(world);
    EXPECT_EQ(world.usbfs.callsOf("claimPort"),
              (std::vector<SimCall>{{"claimPort", hubNode, "3"}, {"claimPort", hubNode, "1"}}));
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Claiming port 3 on hub /sys/bus/usb/devices/1-1"));
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Claiming port 1 on hub /sys/bus/usb/devices/1-1"));
}

// Device nodes are made with mknod, which needs root.
class DeviceNodes : public ::testing::Test {
  protected:
    // Skipping in SetUp keeps the test body from running, so without root these tests count as
    // skipped, not failed.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: mknod makes the device nodes";
    }
};

TEST_F(DeviceNodes, MadeOwnerOnlyAndReused) {
    DeviceManagerFixture world;
    world.sysfs.root().makeDirectory("/var/run/usbnodes");
    commandLineOptions.deviceNodeDirectory = "/var/run/usbnodes";
    // Slashes in the given path become underscores, which makes one flat file name. The numbers
    // follow Linux's numbering of USB nodes: major 189, and minor 4 for device 5 on bus 1.
    std::optional<MadeNode> made = makeDeviceNode("/dev/bus/usb/001/005", 189, 4);
    std::optional<MadeNode> again = makeDeviceNode("/dev/bus/usb/001/005", 189, 4);
    // Reset before the first ASSERT, since a failing one returns at once and would leave the
    // directory set for later tests.
    commandLineOptions.deviceNodeDirectory = nullptr;
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, "/var/run/usbnodes/_dev_bus_usb_001_005");
    EXPECT_TRUE(made->created);
    struct stat info;
    ASSERT_EQ(stat(world.sysfs.root().path(made->path).c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(major(info.st_rdev), 189u);
    EXPECT_EQ(minor(info.st_rdev), 4u);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, made->path);
    // The flag tells whether this very call made the node; finding the existing one gives the same
    // path with created false.
    EXPECT_FALSE(again->created);
}

// With no directory option set, the node goes next to the executable, and if that cannot be found,
// under HOME.
TEST_F(DeviceNodes, DirectoryFallbacks) {
    DeviceManagerFixture world;
    // The executable's directory, from /proc/self/exe.
    world.sysfs.root().makeSymlink("/proc/self/exe", "/opt/tl/bin/tlusbd");
    world.sysfs.root().makeDirectory("/opt/tl/bin");
    std::optional<MadeNode> made = makeDeviceNode("/dev/bus/usb/001/007", 189, 6);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, "/opt/tl/bin/_dev_bus_usb_001_007");

    // Without that link, HOME.
    CapturedLog log;
    unlink(world.sysfs.root().path("/proc/self/exe").c_str());
    const char* home = getenv("HOME");
    // Copied, because setenv may invalidate the string that getenv returned.
    std::string savedHome = home ? home : "";
    // This directory is never made, so the attempt fails with ENOENT and the logged path shows
    // that HOME was chosen.
    setenv("HOME", "/missing-home", 1);
    EXPECT_FALSE(makeDeviceNode("/dev/bus/usb/001/009", 189, 8));
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_TRUE(log.hasLine("LOG_ERR    ",
                            "Error 2 creating device node at /missing-home/_dev_bus_usb_001_009, "
                            "No such file or directory"));
}

// A device whose node the system lacks (DEVNAME names none under /proc or /dev): the node is
// made from its name, used, and deleted at removal.
TEST_F(DeviceNodes, AdmissionMakesTheNode) {
    // DEVNAME has no leading slash, so the made name is bus_usb_001_005, without the leading
    // underscore seen in the tests above.
    DeviceManagerFixture world;
    world.addDevice(fixtureRootHub(1));
    world.addDevice(fixtureHub("1-1", "usb1", 2));
    FixtureDevice keyboard = fixtureKeyboard();
    keyboard.node = false;
    world.addDevice(keyboard);
    world.sysfs.root().makeDirectory("/nodes");
    commandLineOptions.deviceNodeDirectory = "/nodes";
    admitDevice(world.sysfs.uevent("1-1.4"), SysfsFixture::scanPath("1-1.4").c_str(), false);
    commandLineOptions.deviceNodeDirectory = nullptr;
    // The record's address is made of the digits of 1-1.4.
    std::optional<RecordedDevice> record = world.device(114);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nodePath, "/nodes/bus_usb_001_005");
    EXPECT_EQ(record->nodeCreated, 1);
    // Taken before the stop, so that the same path can be checked once the record is gone.
    std::string node = world.sysfs.root().path("/nodes/bus_usb_001_005");
    EXPECT_EQ(access(node.c_str(), F_OK), 0);
    stopDeviceManager();
    createDeviceList();
    EXPECT_NE(access(node.c_str(), F_OK), 0);
}

TEST_F(DeviceNodes, TooLongForTheRecord) {
    DeviceManagerFixture world;
    world.addDevice(fixtureRootHub(1));
    world.addDevice(fixtureHub("1-1", "usb1", 2));
    FixtureDevice keyboard = fixtureKeyboard();
    keyboard.node = false;
    world.addDevice(keyboard);
    // 239 + "/bus_usb_001_005" = 255 characters, one more than the record holds.
    std::string directory = "/" + std::string(238, 'd');
    world.sysfs.root().makeDirectory(directory);
    commandLineOptions.deviceNodeDirectory = directory.c_str();
    CapturedLog log;
    admitDevice(world.sysfs.uevent("1-1.4"), SysfsFixture::scanPath("1-1.4").c_str(), false);
    commandLineOptions.deviceNodeDirectory = nullptr;
    std::string node = directory + "/bus_usb_001_005";
    // Guards the arithmetic above: if the form of the node name changes, this fails instead of the
    // test quietly trying another length.
    ASSERT_EQ(node.size(), 255u);
    // An overlong path is refused, not shortened: neither a record nor a node may be left behind.
    EXPECT_TRUE(world.addresses().empty());
    EXPECT_NE(access(world.sysfs.root().path(node).c_str(), F_OK), 0);
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error, device node path " + node +
                                               " is too long. This device will be unavailable "
                                               "for sharing"));
}

TEST_F(DeviceNodes, ParentHubNodeMadeAndRemovedAtShutdown) {
    DeviceManagerFixture world;
    world.addDevice(fixtureRootHub(1));
    FixtureDevice hub = fixtureHub("1-1", "usb1", 2);
    // Only the hub lacks a node. Admitting the keyboard makes one for its parent, so that hubFd
    // can be opened.
    hub.node = false;
    world.addDevice(hub);
    world.addDevice(fixtureKeyboard());
    world.sysfs.root().makeDirectory("/nodes");
    commandLineOptions.deviceNodeDirectory = "/nodes";
    admitDevice(world.sysfs.uevent("1-1.4"), SysfsFixture::scanPath("1-1.4").c_str(), false);
    commandLineOptions.deviceNodeDirectory = nullptr;
    std::optional<RecordedDevice> record = world.device(114);
    ASSERT_TRUE(record);
    EXPECT_GE(record->hubFd, 0);
    std::string node = world.sysfs.root().path("/nodes/bus_usb_001_002");
    EXPECT_EQ(access(node.c_str(), F_OK), 0);
    // The hub's node goes with this release although the keyboard's record is still in the list,
    // so its removal does not depend on the device being removed.
    releaseClaimedHubsAndCreatedNodes();
    EXPECT_NE(access(node.c_str(), F_OK), 0);
}

std::vector<uint8_t> bosWithContainerId(const std::vector<uint8_t>& id) {
    std::vector<uint8_t> bos = {5, 15, 0, 0, 2, 7, 16, 2, 6, 0, 0, 0, 20, 16, 4, 0};
    std::copy(id.begin(), id.end(), std::back_inserter(bos));
    // The total size covers the whole array: 16 fixed bytes plus a 16-byte id give 32. That fits
    // the low byte, so the high byte at index 3 stays 0.
    bos[2] = static_cast<uint8_t>(bos.size());
    return bos;
}

TEST(ParentHub, ContainerIdOfBos) {
    std::vector<uint8_t> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> good = bosWithContainerId(id);
    std::optional<std::array<uint8_t, 16>> found = containerIdOfBos(good.data(), good.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(std::vector<uint8_t>(found->begin(), found->end()), id);

    std::vector<uint8_t> zeroLength = good;
    // A walk that steps by this length would stay on the same capability for ever.
    zeroLength[5] = 0; // the first capability claims length 0: the walk ends
    EXPECT_FALSE(containerIdOfBos(zeroLength.data(), zeroLength.size()));
    // The last capability starts at offset 12 and claims 20 bytes, so it needs 32 where only 31
    // are left.
    std::vector<uint8_t> cut(good.begin(), good.end() - 1); // last capability does not fit
    EXPECT_FALSE(containerIdOfBos(cut.data(), cut.size()));
    // Well formed, but its single capability is not a container id.
    std::vector<uint8_t> none = {5, 15, 12, 0, 1, 7, 16, 2, 6, 0, 0, 0};
    EXPECT_FALSE(containerIdOfBos(none.data(), none.size()));
}

// usb2-style parent hubs: 2.10 gets companion and container id, 3.00 the container id only,
// 2.00 neither; a root hub has no companion.
TEST(ParentHub, CompanionAndContainerId) {
    std::vector<uint8_t> id = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    struct Case {
        const char* version;
        bool onRootHub;
        bool companion;
        bool containerId;
    } cases[] = {
        {" 2.10", false, true, true},
        {" 3.00", false, false, true},
        {" 2.00", false, false, false},
        {" 2.10", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.onRootHub ? " root hub" : ""));
        DeviceManagerFixture world;
        // Companion look-up depends on this key, so it is set before the admission.
        world.setKey("CoalesceCompanionHub", "1");
        FixtureDevice root1 = fixtureRootHub(1);
        FixtureDevice root2 = fixtureRootHub(2);
        FixtureDevice hub = fixtureHub("1-1", "usb1", 2);
        // The companion has the same port path as hub 1-1, only on bus 2, which gives the node
        // /dev/bus/usb/002/002 expected below.
        FixtureDevice companion = fixtureHub("2-1", "usb2", 2);
        companion.busnum = 2;
        (c.onRootHub ? root1 : hub).version = c.version;
        world.addDevice(root1);
        world.addDevice(root2);
        world.addDevice(hub);
        world.addDevice(companion);
        // Has to be added after the fixture's hubs: it replaces the simulated device at the same
        // node with one that has a BOS to read.
        SimUsbDevice parent;
        parent.nodePath = c.onRootHub ? "/dev/bus/usb/001/001" : hubNode;
        parent.bos = bosWithContainerId(id);
        world.usbfs.addDevice(parent); // takes the place of the fixture's own
        FixtureDevice keyboard = fixtureKeyboard();
        // Port 1 of the root hub is taken by hub 1-1, so the keyboard moves to port 2 and its
        // address becomes 12 instead of 114.
        if (c.onRootHub) keyboard.name = "1-2", keyboard.parent = "usb1";
        world.addDevice(keyboard);
        admitDevice(world.sysfs.uevent(keyboard.name),
                    SysfsFixture::scanPath(keyboard.name).c_str(), false);
        std::optional<RecordedDevice> record = world.device(c.onRootHub ? 12 : 114);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->companionHubNode, c.companion ? "/dev/bus/usb/002/002" : "");
        EXPECT_EQ(record->patchContainerId, c.containerId ? 1 : 0);
        if (c.containerId) {
            EXPECT_EQ(record->containerId, id);
        }
    }
}

TEST(ParentHub, NotFound) {
    DeviceManagerFixture world;
    world.addDevice(fixtureRootHub(1));
    FixtureDevice keyboard = fixtureKeyboard();
    keyboard.name = "1-3";
    keyboard.parent = "usb1";
    world.addDevice(keyboard);
    CapturedLog log;
    // The doubled slash in the expected message comes from putting /sys/ before a path that
    // already starts with a slash.
    EXPECT_FALSE(findParentHub("/devices/none/9-9", nullptr));
    EXPECT_TRUE(log.hasLine(
        "LOG_ERR    ", "Failed to determine path to parent hub for device /sys//devices/none/9-9"));
    // A device plugged straight into a root hub has that root hub as its parent. The null second
    // argument is accepted when a hub is found, too.
    std::optional<std::string> parent =
        findParentHub(world.sysfs.kernelPath("1-3").c_str(), nullptr);
    // Comparing the optional itself makes an empty result a plain mismatch, with no need to check
    // it before reading the value.
    EXPECT_EQ(parent, "/dev/bus/usb/001/001");
}

} // namespace
