/*
 * Runs captureDevice and passToKernel against a simulated usbfs and a fake sysfs tree, then checks
 * the usbfs calls, the log, the files written and the notices queued for the client. CaptureWorld
 * sets the scene: it puts the keyboard in both simulations, admits it to the device manager and
 * routes notices into the global `notices`. Tests then adjust settings, inject failures and make
 * the call under test, in that order. Table-driven cases build a new world or root each time, so
 * that nothing injected in one case reaches the next. Two of the hand-back tests need no managed
 * device and use a bare FakeRoot.
 */
#include "captured_log.h"
#include "core/config_store.h"
#include "core/platform.h"
#include "device_manager_fixture.h"
#include "usb/discovery/admission.h"
#include "usb/devices/capture.h"
#include "usb/binding/client_port.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/kernel_handback.h"
#include "usb/engine/transfer_threads.h"
#include "usb/engine/usbfs_ops.h"
#include "usb/usb_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string node = "/dev/bus/usb/001/005"; // the device 1-1.4
// The address the manager gives the keyboard; the CaptureWorld constructor checks that a device is
// managed there.
constexpr uint32_t address = 114;
// An arbitrary client id; it must come back unchanged with each queued notice.
constexpr uint16_t connection = 7;

// Text notices queued to connections, through a client port of our own.
struct Notices {
    // Taken for every access to `queued`, so a notice may arrive from another thread than the
    // test's.
    std::mutex mutex;
    std::vector<std::pair<uint16_t, std::string>> queued;
};
Notices notices;

// The copy comes from malloc and belongs to whoever receives it; here queueNotice frees it.
uint8_t* makeNotice(const char* text) {
    return reinterpret_cast<uint8_t*>(strdup(text));
}

void queueNotice(uint16_t connectionId, uint8_t* message) {
    // strdup returns null when memory runs out; then there is no text to record or free.
    if (!message) return;
    std::lock_guard<std::mutex> lock(notices.mutex);
    // Building the std::string copies the text, which has to happen before the free below.
    notices.queued.emplace_back(connectionId, reinterpret_cast<char*>(message));
    free(message);
}

// The defaults give one HID interface (class 3) with no drivers and no usbfs capabilities. One
// test fills the fields by position, so their order matters.
struct DeviceSetup {
    unsigned interfaces = 1;
    uint8_t interfaceClass = 3;
    // Interface number to the name of the driver bound to it.
    std::map<unsigned, std::string> drivers;
    uint32_t capabilities = 0;
};

// The transfer engine with one device at 1-1.4 behind hub 1-1, and the client port above.
class CaptureWorld {
  public:
    // Members are initialised in declaration order, so the transfer threads already run when this
    // body starts. Hubs come before the device behind them, and the device must be in both sysfs
    // and usbfs before it is admitted.
    explicit CaptureWorld(const DeviceSetup& setup = {}) : savedNas(platformInfo.isNas) {
        world.addDevice(fixtureRootHub(1));
        world.addDevice(fixtureHub("1-1", "usb1", 2));
        FixtureDevice device = fixtureKeyboard();
        device.interfaces = setup.interfaces;
        device.interfaceClass = setup.interfaceClass;
        directory = world.sysfs.addDevice(device);
        SimUsbDevice simulated;
        simulated.nodePath = node;
        // usbfs minors count 128 to a bus, from zero: bus 1, device 5 gives 0 * 128 + 4 = 4, in
        // line with the node path.
        simulated.minor = 4;
        simulated.deviceDescriptor = fixtureDescriptors(device);
        // Keeps the device descriptor only, which is 18 bytes long, and cuts off whatever follows
        // it.
        simulated.deviceDescriptor.resize(18);
        simulated.interfaceCount = setup.interfaces;
        simulated.drivers = setup.drivers;
        simulated.capabilities = setup.capabilities;
        world.usbfs.addDevice(simulated);
        admitDevice(world.sysfs.uevent("1-1.4"), SysfsFixture::scanPath("1-1.4").c_str(), false);
        // gtest's ASSERT macros cannot be used in a constructor, so a failure here is reported and
        // the test carries on.
        EXPECT_TRUE(world.device(address)) << "the device is not managed";
        ClientPort port{};
        port.queueMessage = queueNotice;
        port.makeTextNotice = makeNotice;
        installClientPort(port);
    }
    // `notices` and platformInfo are global and outlive this object, so both are put back for the
    // next case. The manager stops first, while the port is still installed.
    ~CaptureWorld() {
        world.stopManager();
        resetClientPort();
        platformInfo.isNas = savedNas;
        std::lock_guard<std::mutex> lock(notices.mutex);
        notices.queued.clear();
    }

    std::vector<SimCall> callsOf(const std::string& op) const { return world.usbfs.callsOf(op); }
    std::vector<std::pair<uint16_t, std::string>> queuedNotices() const {
        std::lock_guard<std::mutex> lock(notices.mutex);
        return notices.queued;
    }
    // The lock covers both the lookup and the write. Like the getter below, this relies on the
    // device still being managed.
    void setZeroCopyUsable(uint8_t usable) {
        MutexLock lock(deviceList->mutex);
        findDeviceLocked(address)->zeroCopyUsable = usable;
    }
    uint8_t zeroCopyUsable() const {
        MutexLock lock(deviceList->mutex);
        return findDeviceLocked(address)->zeroCopyUsable;
    }

    // Outlives the threads: it puts back the settings they read. The destructor stops its
    // device manager before the threads, as at shutdown.
    DeviceManagerFixture world;
    std::string directory; // the device's logical sysfs directory

  private:
    // Ties starting and stopping the threads to member order, so they also stop when a test
    // returns early.
    struct Threads {
        Threads() { startTransferThreads(); }
        ~Threads() { stopTransferThreads(); }
    };
    Threads threads;
    bool savedNas;
};

TEST(CaptureThreads, DetachesEveryDriverButUsbfsThenResets) {
    // Interfaces 0 and 2 have drivers of their own and 1 already belongs to usbfs, so only 0 and 2
    // may be disconnected.
    CaptureWorld world({3, 3, {{0, "usbhid"}, {1, "usbfs"}, {2, "snd-usb-audio"}}, 0});
    EXPECT_EQ(captureDevice(address, connection), 1);
    EXPECT_EQ(world.callsOf("getDriver").size(), 16u) << "interfaces 0 to 15 are asked";
    EXPECT_EQ(world.callsOf("disconnect"),
              (std::vector<SimCall>{{"disconnect", node, "0"}, {"disconnect", node, "2"}}));
    std::vector<SimCall> calls = world.world.usbfs.callRecords();
    // Both indexes start at 0, so the comparison below also fails when no reset was made at all.
    size_t lastDisconnect = 0, reset = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].op == "disconnect") lastDisconnect = i;
        if (calls[i] == SimCall{"resetDevice", node, ""}) reset = i;
    }
    EXPECT_GT(reset, lastDisconnect) << "the reset follows the detaching";
    EXPECT_TRUE(world.queuedNotices().empty());
    EXPECT_EQ(world.world.usbfs.openCount(node), 1) << "the descriptor used is closed again";
}

TEST(CaptureThreads, FailedResetTellsTheClient) {
    // The injected EIO does not show in the texts: they carry the result -1, whose number 1 reads
    // as EPERM. For address 999 there is no device, hence -19 (ENODEV) and zero ids in the log.
    struct Case {
        const char* title;
        uint32_t address;
        bool failReset;
        const char* line;
        const char* notice;
    } cases[] = {
        {"the reset fails", address, true, "Error -1 resetting device 0x046d/0xc31c for capture",
         "Error \"Operation not permitted\" (-1) trying to use this device."},
        {"the device is gone", 999, false, "Error -19 resetting device 0x0000/0x0000 for capture",
         "Error \"No such device\" (-19) trying to use this device."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        CaptureWorld world;
        // With this key on, a capture that went on would probe the capabilities; otherwise the
        // check for no probe below would prove nothing.
        usbSettings.enableIsoZeroCopy = true;
        if (c.failReset) world.world.usbfs.failNext("resetDevice", EIO);
        CapturedLog log;
        EXPECT_EQ(captureDevice(c.address, connection), -1);
        EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.line)) << log.text();
        EXPECT_EQ(world.queuedNotices(),
                  (std::vector<std::pair<uint16_t, std::string>>{{connection, c.notice}}));
        EXPECT_TRUE(world.callsOf("getCapabilities").empty()) << "no probe after a failure";
    }
}

TEST(CaptureThreads, ZeroCopyProbe) {
    // With either key on, one probe decides the flag: 1 if USBFS_CAP_MMAP is reported, 0 if it is
    // not or if the call fails. With both keys off there is no probe and the flag stays as it was.
    struct Case {
        const char* title;
        // A pointer to member, so that each case can name the setting it turns on.
        bool UsbSettings::*key; // switched on, or null
        uint32_t capabilities;
        bool failProbe;
        // Where a probe runs, this is the opposite of `after`, so the check can only pass if the
        // flag was really written.
        uint8_t before;
        uint8_t after;
        size_t probes;
    } cases[] = {
        {"neither key: kept as it was", nullptr, USBFS_CAP_MMAP, false, 0, 0, 0},
        {"neither key: kept even when unsupported", nullptr, 0, false, 1, 1, 0},
        {"iso key, mmap supported", &UsbSettings::enableIsoZeroCopy, USBFS_CAP_MMAP, false, 0, 1,
         1},
        {"bulk key, mmap supported", &UsbSettings::enableBulkIntZeroCopy, USBFS_CAP_MMAP | 0x1,
         false, 0, 1, 1},
        {"iso key, no mmap in usbfs", &UsbSettings::enableIsoZeroCopy, 0x1f, false, 1, 0, 1},
        {"capabilities cannot be read", &UsbSettings::enableBulkIntZeroCopy, USBFS_CAP_MMAP, true,
         1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DeviceSetup setup;
        setup.capabilities = c.capabilities;
        CaptureWorld world(setup);
        if (c.key) usbSettings.*c.key = true;
        // This case does have the mmap bit in its capabilities, so the flag can only drop to 0
        // because of the failed call.
        if (c.failProbe) world.world.usbfs.failNext("getCapabilities", ENOTTY);
        // Set after admission and right before the capture, so that nothing done while adding the
        // device decides the result.
        world.setZeroCopyUsable(c.before);
        EXPECT_EQ(captureDevice(address, connection), 1);
        EXPECT_EQ(world.zeroCopyUsable(), c.after);
        EXPECT_EQ(world.callsOf("getCapabilities").size(), c.probes);
    }
}

// Unmounting on a NAS: /sys/block entries, the mount table and a umount standing in for the
// host's, which records its arguments.
TEST(CaptureThreads, UnmountsTheFirstMountedVolumeOnNas) {
    struct Case {
        const char* title;
        bool nas;
        uint8_t interfaceClass;
        // A line counts if its device is sdb itself or a partition of it: sdb1 does, sdba1 does
        // not. With sdb1 and sdb2 both mounted, only the first in table order is unmounted.
        const char* mtab;
        // An exit status such as 32 does not stop the capture, but a umount that is killed or
        // cannot be started does. `kill -KILL $$` makes the script kill itself, which gives the
        // signal 9 in the log.
        const char* umountBody; // after the recording line; null: no umount program
        int result;
        const char* unmounted; // the arguments umount got, one a line
        const char* line;      // an error logged, or null
    } cases[] = {
        {"first partition mounted", true, 8,
         "proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /share/usb vfat rw 0 0\n"
         "/dev/sdb2 /share/usb2 vfat rw 0 0\n",
         "", 1, "/dev/sdb1\n", nullptr},
        {"sdba is another disk", true, 8,
         "/dev/sdba1 /share/other ext4 rw 0 0\n/dev/sdb /share/usb vfat rw 0 0\n", "", 1,
         "/dev/sdb\n", nullptr},
        {"only another disk mounted", true, 8, "/dev/sdba1 /share/other ext4 rw 0 0\n", "", 1, "",
         nullptr},
        {"umount fails: capture goes on", true, 8, "/dev/sdb1 /share/usb vfat rw 0 0\n", "exit 32",
         1, "/dev/sdb1\n", nullptr},
        {"umount killed", true, 8, "/dev/sdb1 /share/usb vfat rw 0 0\n", "kill -KILL $$", -1,
         "/dev/sdb1\n", "Error 0 (Success) unhandled signal 0:9 while unmounting, not grabbing"},
        {"no umount program", true, 8, "/dev/sdb1 /share/usb vfat rw 0 0\n", nullptr, -1, "",
         "Error 2 (No such file or directory) unmounting before grabbing, not grabbing"},
        {"HID device", true, 3, "/dev/sdb1 /share/usb vfat rw 0 0\n", "", 1, "", nullptr},
        {"desktop platform", false, 8, "/dev/sdb1 /share/usb vfat rw 0 0\n", "", 1, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DeviceSetup setup;
        setup.interfaceClass = c.interfaceClass;
        CaptureWorld world(setup);
        FakeRoot& root = world.world.sysfs.root();
        // The disk lies below the interface directory of 1-1.4; this path is what ties sdb to the
        // captured device.
        std::string disk = world.directory + "/1-1.4:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
        root.makeDirectory(disk);
        // As in a real sysfs, the entry is a relative link. Cutting "/sys/devices" off the path
        // and putting "../devices" in front makes it resolve from /sys/block.
        root.makeSymlink("/sys/block/sdb", "../devices" + disk.substr(strlen("/sys/devices")));
        // A disk on another controller. It is mounted as / ahead of sdb1 in the first case and
        // must be passed over.
        std::string other = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/"
                            "0:0:0:0/block/sda";
        root.makeDirectory(other);
        root.makeSymlink("/sys/block/sda", "../devices" + other.substr(strlen("/sys/devices")));
        // A block device with no hardware parent, to be passed over as well.
        root.makeDirectory("/sys/devices/virtual/block/loop0");
        root.makeSymlink("/sys/block/loop0", "../devices/virtual/block/loop0");
        root.writeFile("/etc/mtab", c.mtab);
        // The script and the ifstream below both need the real path on the host, not the one
        // inside the fake root.
        std::string record = root.path("/umount.args");
        root.writeFile("/umount.args", "");
        // An empty body is not null: it still creates a umount, which records its arguments and
        // succeeds.
        if (c.umountBody)
            root.writeScript("/bin/umount",
                             "printf '%s\\n' \"$@\" >> '" + record + "'\n" + c.umountBody + "\n");
        platformInfo.isNas = c.nas;
        CapturedLog log;

        EXPECT_EQ(captureDevice(address, connection), c.result);
        std::ifstream arguments(record);
        // Comparing the whole file also shows that umount ran at most once and got the device as
        // its only argument.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arguments), {}), c.unmounted);
        if (c.line) {
            EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        }
        EXPECT_EQ(world.callsOf("resetDevice").size(), c.result == 1 ? 1u : 0u)
            << "no reset when the capture stops at the unmount";
    }
}

TEST(CaptureThreads, HandBackBindsProbesAndRunsTheHook) {
    DeviceSetup setup;
    setup.interfaces = 2;
    CaptureWorld world(setup);
    std::string marker = world.world.sysfs.root().path("/hook.out");
    // The key for this exact model. The marker path is quoted for the shell that runs the hook.
    world.world.setKey("onPassToKernel.046d.c31c",
                       "echo $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $DEVPATH$ > '" + marker + "'");
    std::string path = world.world.sysfs.kernelPath("1-1.4");
    passToKernel(address, 0x046d, 0xc31c, path.c_str());
    EXPECT_EQ(world.world.sysfs.bindWrites(), "1-1.4");
    // The two writes carry no newline and are shown joined: "1-1.4:1.0" followed by "1-1.4:1.1".
    EXPECT_EQ(world.world.sysfs.probeWrites(), "1-1.4:1.01-1.4:1.1");
    std::ifstream hook(marker);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hook), {}),
              "114 046d c31c " + path + "\n");
}

TEST(CaptureThreads, HandBackWithoutBindFileStillRunsTheHook) {
    // No device manager runs here: passToKernel gets by with the values it is given. The bind file
    // is left out on purpose, so opening it fails with error 2 (ENOENT).
    FakeRoot root;
    std::string marker = root.path("/hook.out");
    setProperty("onPassToKernel", "echo $ADDRESS$ > '" + marker + "'");
    // The file exists so that a probe, if one were made, would leave its text here.
    root.writeFile("/sys/bus/usb/drivers_probe", "");
    CapturedLog log;
    passToKernel(21, 0x1234, 0x5678, "/sys/bus/usb/devices/2-1");
    // No fixture cleans up this key, so it is removed before it can reach another test.
    removeProperty("onPassToKernel");
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error 2 opening usb bind, No such file or directory"))
        << log.text();
    std::ifstream probe(root.path("/sys/bus/usb/drivers_probe"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(probe), {}), "")
        << "no probe after a failed bind";
    std::ifstream hook(marker);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hook), {}), "21\n");
}

// A bind the kernel refuses: a device still with the generic driver only needs its interfaces
// probed again; one without a driver is reported and left alone.
TEST(CaptureThreads, RefusedBindProbesOnlyADeviceThatHasItsDriver) {
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "still with the generic driver" : "no driver");
        FakeRoot root;
        // Writes to /dev/full fail (ENOSPC), as a bind the kernel refuses does.
        std::filesystem::create_directories(root.path("/sys/bus/usb/drivers/usb"));
        // The link leads out of the fake root to the host's own /dev/full: opening it works and
        // only the write fails.
        std::filesystem::create_symlink("/dev/full", root.path("/sys/bus/usb/drivers/usb/bind"));
        root.writeFile("/sys/bus/usb/drivers_probe", "");
        root.writeFile("/sys/devices/usb2/2-1/idVendor", "1234\n");
        // The presence of this driver directory is all that tells the bound case from the other.
        if (bound) root.writeFile("/sys/devices/usb2/2-1/driver/bind", "");
        CapturedLog log;
        passToKernel(21, 0x1234, 0x5678, "/sys/devices/usb2/2-1");
        std::ifstream probe(root.path("/sys/bus/usb/drivers_probe"));
        // The tree lists no interfaces, and the only one probed is interface 0.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(probe), {}), bound ? "2-1:1.0" : "");
        EXPECT_EQ(log.hasLine("LOG_ERR    ",
                              "Error 28 writing \"2-1\" to usb bind, No space left on device"),
                  !bound)
            << log.text();
    }
}

} // namespace
