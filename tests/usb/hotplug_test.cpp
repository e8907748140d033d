// The monitor and the hot-plug worker end to end: datagrams sent unicast to the monitor's
// netlink port (the process id), each test in a network namespace of its own.
#include "captured_log.h"
#include "core/process.h"
#include "device_manager_fixture.h"
#include "usb/discovery/device_discovery.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/hotplug.h"
#include "usb/usb_settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The calling thread (and the threads and children it starts) in a fresh network namespace.
class NetworkNamespace {
  public:
    static constexpr const char* needsRoot = "needs root: a network namespace of its own";
    NetworkNamespace() {
        original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(original, 0);
        EXPECT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    }
    ~NetworkNamespace() {
        EXPECT_EQ(setns(original, CLONE_NEWNET), 0);
        close(original);
    }

  private:
    int original;
};

// A NETLINK_KOBJECT_UEVENT socket on a port of its own (never the monitor's, which autobind
// would hand out first).
class UeventSender {
  public:
    UeventSender() {
        fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        EXPECT_GE(fd, 0);
        struct sockaddr_nl self = {};
        self.nl_family = AF_NETLINK;
        self.nl_pid = 0x7ff00000u + static_cast<uint32_t>(getpid() & 0xfffff);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0) << strerror(errno);
    }
    ~UeventSender() { close(fd); }

    // Sends to the monitor, waiting for it to have bound its socket. With `uid`, the datagram
    // claims that user's credentials (root may).
    bool send(const std::vector<char>& message, int uid = -1) {
        struct sockaddr_nl monitor = {};
        monitor.nl_family = AF_NETLINK;
        monitor.nl_pid = static_cast<uint32_t>(getpid());
        struct iovec data = {const_cast<char*>(message.data()), message.size()};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
        struct msghdr header = {};
        header.msg_name = &monitor;
        header.msg_namelen = sizeof monitor;
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        if (uid >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            struct cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_CREDENTIALS;
            c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
            struct ucred credentials = {getpid(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)};
            memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
        }
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sendmsg(fd, &header, 0) >= 0) return true;
            if (errno != ECONNREFUSED) break;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "cannot send to the monitor: " << strerror(errno);
        return false;
    }

  private:
    int fd;
};

std::vector<char> kernelEvent(const std::string& action, const std::string& path) {
    std::string text = action + "@" + path;
    std::vector<char> message(text.begin(), text.end());
    for (const char* extra : {"ACTION=x", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}) {
        message.push_back('\0');
        message.insert(message.end(), extra, extra + strlen(extra));
    }
    message.push_back('\0');
    return message;
}

std::vector<char> udevEvent(const std::string& action, const std::string& path) {
    std::vector<char> message(40, '\0');
    memcpy(message.data(), "libudev", 8);
    uint32_t magic = htonl(0xfeedcafe), offset = 40;
    memcpy(message.data() + 8, &magic, 4);
    memcpy(message.data() + 12, &offset, 4);
    memcpy(message.data() + 16, &offset, 4);
    for (std::string property :
         {"ACTION=" + action, "DEVPATH=" + path, std::string("SUBSYSTEM=usb")}) {
        message.insert(message.end(), property.begin(), property.end());
        message.push_back('\0');
    }
    return message;
}

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void stopDiscovery() {
    stopUeventMonitor();
    releaseClaimedHubsAndCreatedNodes();
    stopHotplugThread();
}

// usb1 with hub 1-1; usb2 with a storage device 2-1, plugged in later.
void layOutTree(DeviceManagerFixture& world) {
    world.addDevice(fixtureRootHub(1));
    world.addDevice(fixtureHub("1-1", "usb1", 2));
    world.addDevice(fixtureRootHub(2));
}

// The flash drive at high speed, without a serial.
FixtureDevice storage() {
    FixtureDevice device = fixtureFlashDrive();
    device.speed = FixtureDevice{}.speed;
    device.serial.reset();
    return device;
}

TEST(HotplugThreads, KernelEventsAddAndRemove) {
    if (geteuid() != 0) GTEST_SKIP() << NetworkNamespace::needsRoot;
    NetworkNamespace netns;
    DeviceManagerFixture world(false);
    world.setKey("AutoAttachToKernel", "0");
    layOutTree(world);
    CapturedLog log;
    startUeventMonitor();
    enumerateDevices();
    startHotplugThread();
    EXPECT_TRUE(world.addresses().empty());

    UeventSender sender;
    world.addDevice(fixtureKeyboard());
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(waitFor([&] { return world.device(114).has_value(); }));
    EXPECT_EQ(world.device(114)->sysfsPath, "/sys/" + world.sysfs.kernelPath("1-1.4"));

    // Dropped: a sender without root's credentials, a bind, an interface, a new root hub.
    world.addDevice(storage());
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("2-1")), 1000));
    ASSERT_TRUE(sender.send(kernelEvent("bind", world.sysfs.kernelPath("2-1"))));
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1.4") + "/1-1.4:1.0")));
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("usb2"))));
    // A second add of a managed device does nothing.
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(sender.send(kernelEvent("remove", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(waitFor([&] { return !world.device(114).has_value(); }));
    EXPECT_TRUE(world.addresses().empty()); // the forged add of 2-1 came before it
    EXPECT_EQ(world.usbfs.openCount("/dev/bus/usb/001/005"), 0);

    // Queued in order: the genuine add of 2-1 after all of the above.
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("2-1"))));
    ASSERT_TRUE(waitFor([&] { return world.device(21).has_value(); }));
    stopDiscovery();

    std::string text = log.text();
    EXPECT_EQ(text.find("Found Low speed device [046d:c31c]"),
              text.rfind("Found Low speed device [046d:c31c]"))
        << "the keyboard was admitted twice";
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Found Low speed device [046d:c31c] \"Logitech, USB "
                                           "Keyboard\" at address 114"));
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Unmanaging device 114 [046d:c31c]"));
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Found High speed device [0781:5567] \"SanDisk, Cruzer "
                                           "Blade\" at address 21"));
    // Nothing was handed to the kernel: every device was shared.
    EXPECT_EQ(world.sysfs.bindWrites(), "");
}

TEST(HotplugThreads, UdevEvents) {
    if (geteuid() != 0) GTEST_SKIP() << NetworkNamespace::needsRoot;
    NetworkNamespace netns;
    DeviceManagerFixture world(false);
    usbSettings.udevMode = true;
    layOutTree(world);
    world.addDevice(fixtureKeyboard());
    world.addDevice(storage());
    startUeventMonitor();
    startHotplugThread();

    UeventSender sender;
    // A kernel message is skipped in udev mode; the udev one after it is handled.
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(sender.send(udevEvent("change", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(sender.send(udevEvent("add", world.sysfs.kernelPath("2-1"))));
    ASSERT_TRUE(waitFor([&] { return world.device(21).has_value(); }));
    EXPECT_FALSE(world.device(114).has_value());
    ASSERT_TRUE(sender.send(udevEvent("remove", world.sysfs.kernelPath("2-1"))));
    ASSERT_TRUE(waitFor([&] { return world.addresses().empty(); }));
    stopDiscovery();
}

// Two names with one address (1-12 on bus 1, 11-2 on bus 11): only the listed one is
// removed by its own event.
TEST(HotplugThreads, RemovalNamesTheDevice) {
    if (geteuid() != 0) GTEST_SKIP() << NetworkNamespace::needsRoot;
    NetworkNamespace netns;
    DeviceManagerFixture world(false);
    world.addDevice(fixtureRootHub(1, 12));
    FixtureDevice root11 = fixtureRootHub(11);
    world.addDevice(root11);
    FixtureDevice first = fixtureKeyboard();
    first.name = "1-12";
    first.parent = "usb1";
    world.addDevice(first);
    FixtureDevice second = storage();
    second.name = "11-2";
    second.parent = "usb11";
    second.busnum = 11;
    world.addDevice(second);
    startUeventMonitor();
    enumerateDevices();
    startHotplugThread();
    ASSERT_EQ(world.addresses(), std::vector<uint32_t>{112});
    std::string listedName = world.device(112)->sysfsName;

    UeventSender sender;
    std::string other = listedName == "1-12" ? "11-2" : "1-12";
    ASSERT_TRUE(sender.send(kernelEvent("remove", world.sysfs.kernelPath(other))));
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath(other))));
    // A marker behind them: its removal shows both were handled.
    world.addDevice(fixtureHub("1-1", "usb1", 9));
    FixtureDevice marker = fixtureKeyboard();
    marker.devnum = 10;
    world.addDevice(marker);
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(waitFor([&] { return world.device(114).has_value(); }));
    EXPECT_EQ(world.device(112)->sysfsName, listedName);

    ASSERT_TRUE(sender.send(kernelEvent("remove", world.sysfs.kernelPath(listedName))));
    ASSERT_TRUE(waitFor([&] { return !world.device(112).has_value(); }));
    stopDiscovery();
}

// The kernel's own events of a network device in this namespace reach the socket and are all
// dropped: none names a USB device.
TEST(HotplugThreads, BridgeEventsAreDropped) {
    if (geteuid() != 0) GTEST_SKIP() << NetworkNamespace::needsRoot;
    NetworkNamespace netns;
    DeviceManagerFixture world(false);
    layOutTree(world);
    world.addDevice(fixtureKeyboard());
    startUeventMonitor();
    UeventSender sender;
    // Bound: a datagram to its port is taken (and dropped: 1-1:1.0 is an interface).
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1") + "/1-1:1.0")));

    // A listener of our own shows that the kernel's events were sent.
    int listener = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(listener, 0);
    struct sockaddr_nl groups = {};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = 1;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&groups), sizeof groups), 0);

    const char* ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    const char* argv[] = {ip, "link", "add", "br0", "type", "bridge", nullptr};
    int status = -1;
    ASSERT_EQ(spawnAndWait(argv, &status), 0);
    ASSERT_EQ(status, 0);
    bool sawBridge = false;
    struct pollfd entry = {listener, POLLIN, 0};
    while (!sawBridge && poll(&entry, 1, 10000) > 0) {
        char message[2048] = {};
        if (recv(listener, message, sizeof message - 1, 0) <= 0) break;
        sawBridge = strncmp(message, "add@/devices/virtual/net/br0", 28) == 0;
    }
    close(listener);
    EXPECT_TRUE(sawBridge);

    // Behind them, a USB add: the only event queued.
    ASSERT_TRUE(sender.send(kernelEvent("add", world.sysfs.kernelPath("1-1.4"))));
    ASSERT_TRUE(waitFor([&] {
        MutexLock lock(hotplugQueue->mutex);
        return listFrontLocked(hotplugQueue) != nullptr;
    }));
    stopUeventMonitor();
    std::vector<std::string> queued;
    {
        MutexLock lock(hotplugQueue->mutex);
        listForEachLocked(hotplugQueue,
                          [&](const auto* event) { queued.push_back(event->sysfsPath); });
    }
    EXPECT_EQ(queued, std::vector<std::string>{world.sysfs.kernelPath("1-1.4")});
    releaseClaimedHubsAndCreatedNodes();
    stopHotplugThread();
}

} // namespace
