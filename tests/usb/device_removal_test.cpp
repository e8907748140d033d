/*
 * These tests take devices out of management, singly with unmanageDevice or all together at
 * shutdown, and check what clients, the log and the unplug hook learn of it. A device that is
 * bound is first released as a surprise, and then every client is told that it is removed.
 * RemovalWorld prepares two devices, two clients and a hook that writes its values to a file. The
 * threaded test holds a removal open inside that hook and queues transfers meanwhile, to show that
 * each gets exactly one answer.
 */
#include "captured_log.h"
#include "managed_devices_world.h"
#include "transfer_world.h"
#include "usb/discovery/admission.h"
#include "usb/binding/binding.h"
#include "usb/engine/device_operation.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/devices/nicknames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// USER holds the scanner in the tests that bind it. WATCHER is a second client that holds nothing.
constexpr uint16_t USER = 31;
constexpr uint16_t WATCHER = 32;

// The common starting point: keyboard and scanner managed, two clients connected, a nickname and
// an unplug hook configured, and no messages recorded yet.
struct RemovalWorld {
    RemovalWorld() {
        devices.admitKeyboardAndScanner();
        devices.port.addClient(USER, "Bob", "192.0.2.7");
        devices.port.addClient(WATCHER, "Carol", "192.0.2.8");
        // The key has to be set before loadDeviceNicknames reads it. The hook output
        // "Printer|55AB12|..." shows that the scanner received the name.
        devices.world.setKey("DeviceNicknames", "Printer55AB12,0000,0000,6");
        loadDeviceNicknames();
        // Each value is followed by a bar, so an empty one would still be visible, and appending
        // would reveal a second run.
        devices.world.setKey("onDeviceUnplug", "printf '%s|' $NICKNAME$ $SERIAL$ $PRODUCT$ "
                                               "$ADDRESS$ $DEVPATH$ >> " +
                                                   devices.scratch("unplug"));
        devices.port.clearMessages();
    }
    bool bound(uint32_t address) {
        // The lock is held for the whole search, as listFindLocked needs. The pointer found is
        // only compared with null, so nothing uses the binding once the lock is gone.
        MutexLock lock(bindingList->mutex);
        return listFindLocked(bindingList, [&](const Binding* binding) {
                   return binding->deviceAddress == address;
               }) != nullptr;
    }
    ManagedDevicesWorld devices;
};

// What every client learns last: the device is gone, with what it was.
void expectRemovedAnnouncement(const RecordedMessage& info,
                               const std::vector<uint8_t>& descriptors) {
    EXPECT_TRUE(info.broadcast);
    EXPECT_EQ(info.kind, MessageKind::DeviceInfo);
    EXPECT_EQ(info.address, ManagedDevicesWorld::scanner);
    EXPECT_EQ(info.state, DEVICE_REMOVED);
    EXPECT_EQ(info.vendorId, 0x04a9);
    EXPECT_EQ(info.productId, 0x1909);
    EXPECT_EQ(info.manufacturer, "Canon");
    EXPECT_EQ(info.product, "CanoScan");
    EXPECT_EQ(info.serial, "55AB12");
    // No user, even when the device was bound a moment ago: the release comes before this
    // announcement.
    EXPECT_FALSE(info.hasUser);
    EXPECT_EQ(info.descriptors, descriptors);
}

TEST(DeviceRemoval, BoundDeviceUnplugged) {
    RemovalWorld w;
    w.devices.bind(ManagedDevicesWorld::scanner, USER, "Bob's laptop");
    // Copied before the removal, because afterwards there is no record left to compare with.
    std::vector<uint8_t> descriptors =
        w.devices.world.device(ManagedDevicesWorld::scanner)->descriptors;
    std::string node = SysfsFixture::nodePath(1, 9);
    CapturedLog log;
    // The second argument decides whether the unplug hook runs: 1 here, 0 in WithoutTheUnplugHook.
    unmanageDevice(ManagedDevicesWorld::scanner, 1);

    std::vector<RecordedMessage> sent = w.devices.port.messages();
    // Exactly two messages. A surprise release does not announce the device as available, so no
    // client is offered a device that is about to vanish.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, MessageKind::DeviceUnbound);
    EXPECT_EQ(sent[0].target, USER);
    EXPECT_EQ(sent[0].reason, 1u);
    expectRemovedAnnouncement(sent[1], descriptors);

    std::string text = log.text();
    size_t release = text.find("Device 113 [04a9:1909] SURPRISE UNBOUND from connection 31");
    size_t unmanaging = text.find("LOG_INFO    Unmanaging device 113 [04a9:1909]");
    // Both lines must be found before their order is compared: npos is the largest size_t, so a
    // missing second line would otherwise pass as coming later.
    ASSERT_NE(release, std::string::npos) << text;
    ASSERT_NE(unmanaging, std::string::npos) << text;
    EXPECT_LT(release, unmanaging);
    EXPECT_EQ(w.devices.scratchText("unplug"),
              "Printer|55AB12|CanoScan|113|/sys/bus/usb/devices/1-1.3|");

    EXPECT_FALSE(w.devices.world.device(ManagedDevicesWorld::scanner));
    EXPECT_FALSE(w.bound(ManagedDevicesWorld::scanner));
    // The removal must close the device's node, and must leave the keyboard alone.
    EXPECT_EQ(w.devices.world.usbfs.openCount(node), 0);
    EXPECT_TRUE(w.devices.world.device(ManagedDevicesWorld::keyboard));
}

// Without a binding there is nobody to notify, so the removal announcement is the only message,
// and the hook still runs.
TEST(DeviceRemoval, FreeDeviceUnplugged) {
    RemovalWorld w;
    std::vector<uint8_t> descriptors =
        w.devices.world.device(ManagedDevicesWorld::scanner)->descriptors;
    CapturedLog log;
    unmanageDevice(ManagedDevicesWorld::scanner, 1);
    std::vector<RecordedMessage> sent = w.devices.port.messages();
    ASSERT_EQ(sent.size(), 1u);
    expectRemovedAnnouncement(sent[0], descriptors);
    EXPECT_EQ(log.text().find("UNBOUND"), std::string::npos);
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Unmanaging device 113 [04a9:1909]")) << log.text();
    EXPECT_EQ(w.devices.scratchText("unplug"),
              "Printer|55AB12|CanoScan|113|/sys/bus/usb/devices/1-1.3|");
}

// Ignored devices and shutdown: no unplug hook; the surprise release and the announcement stay.
TEST(DeviceRemoval, WithoutTheUnplugHook) {
    RemovalWorld w;
    w.devices.bind(ManagedDevicesWorld::scanner, USER, "Bob's laptop");
    std::vector<uint8_t> descriptors =
        w.devices.world.device(ManagedDevicesWorld::scanner)->descriptors;
    unmanageDevice(ManagedDevicesWorld::scanner, 0);
    std::vector<RecordedMessage> sent = w.devices.port.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, MessageKind::DeviceUnbound);
    expectRemovedAnnouncement(sent[1], descriptors);
    // No text at all, rather than empty text: the hook never created its file.
    EXPECT_FALSE(w.devices.scratchText("unplug"));
    EXPECT_FALSE(w.bound(ManagedDevicesWorld::scanner));
}

TEST(DeviceRemoval, UnknownAddressDoesNothing) {
    RemovalWorld w;
    CapturedLog log;
    // No device has this address, so the call must not log, send, run the hook or shorten the
    // list.
    unmanageDevice(4242, 1);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(w.devices.port.messages().empty());
    EXPECT_FALSE(w.devices.scratchText("unplug"));
    EXPECT_EQ(w.devices.world.addresses().size(), 2u);
}

// Shutdown removes every device, first listed first, each announced as gone; a binding left
// behind is reported.
TEST(DeviceRemoval, ShutdownRemovesEveryDevice) {
    // The lists and the port are declared outside the inner block so that they outlive the device
    // manager and can be examined after it stops.
    SharedDeviceLists lists;
    RecordingClientPort port;
    CapturedLog log;
    // None of its numbers is the address of a device admitted below, 114 or 113, so no removal
    // releases it and it is still listed when the manager stops.
    listAppend(bindingList, new Binding{77, 78, 999, 0, "stale"});
    {
        DeviceManagerFixture world;
        world.addKeyboardBehindHub();
        world.addDevice(ManagedDevicesWorld::scannerDevice());
        // The order of admission is the order in the list, and so the order in which shutdown must
        // announce them: keyboard, then scanner.
        for (const char* name : {"1-1.4", "1-1.3"}) {
            std::string path = SysfsFixture::scanPath(name);
            admitDevice(world.sysfs.uevent(name), path.c_str(), false);
        }
        port.clearMessages();
    } // stopDeviceManager
    std::vector<RecordedMessage> sent = port.broadcasts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].address, ManagedDevicesWorld::keyboard);
    EXPECT_EQ(sent[1].address, ManagedDevicesWorld::scanner);
    for (const RecordedMessage& m : sent)
        EXPECT_EQ(m.state, DEVICE_REMOVED);
    EXPECT_TRUE(
        log.hasLine("LOG_WARNING", "Warning, stopping DeviceManager while there are bound devices"))
        << log.text();
}

// Owns a new temporary directory and deletes it with its contents at the end of the test.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
        // string literal. If it fails, the path stays empty and the destructor deletes nothing.
        char pattern[] = "/tmp/tl-removal-XXXXXX";
        path = mkdtemp(pattern) ? pattern : "";
        EXPECT_NE(path, "");
    }
    ~ScratchDirectory() {
        // With an error code the removal reports failure without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Polls for up to 400 times 50 ms, 20 seconds, and returns false if the file never appears.
bool waitForFile(const std::string& path) {
    for (int i = 0; i < 400; i++) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Requests that arrive while the unplug hook holds the removal up are answered with -19, one
// that is still out on the device is cancelled: each is answered exactly once, none is dropped.
TEST(DeviceRemovalThreads, OperationsQueuedDuringRemovalAllComplete) {
    ScratchDirectory scratch;
    RecordingClientPort port;
    TransferWorld world;
    // The hook announces itself through "started" and then waits for "go". It gives up after 600
    // rounds of 0.1 s, about a minute, so a failed test does not block for good.
    world.world.setKey("onDeviceUnplug",
                       "touch " + scratch.path + "/started; i=0; while [ ! -e " + scratch.path +
                           "/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done");
    std::vector<uint8_t> held(64);
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 64, held.data())), 1);
    // The read must be out on the device before the removal begins; only then is it cancelled
    // instead of being refused like the later ones.
    ASSERT_TRUE(world.world.usbfs.waitForPending(TransferWorld::node, 0x81, 1));

    std::thread removal([] { unmanageDevice(TransferWorld::address, 1); });
    ASSERT_TRUE(waitForFile(scratch.path + "/started"));
    constexpr uint32_t QUEUED = 60;
    // Each operation has its own buffer, which must stay valid until its completion arrives.
    std::vector<std::vector<uint8_t>> buffers(QUEUED, std::vector<uint8_t>(32));
    for (uint32_t i = 0; i < QUEUED; i++) {
        uint32_t id = 100 + i;
        // Rotates through bulk, clear-halt and control operations, 20 of each, because all kinds
        // must be answered alike.
        if (i % 3 == 0)
            queueDeviceOperation(bulkOperation(id, 0x81, 32, buffers[i].data()));
        else if (i % 3 == 1)
            queueDeviceOperation(stepOperation(OP_CLEAR_HALT, id, 0x81));
        else
            queueDeviceOperation(controlOperation(id, 0xc0, 1, 0, 0, 32, buffers[i].data()));
    }
    // Creating the file lets the hook finish. This happens after all 60 operations are queued, so
    // every one arrives during the removal.
    FILE* go = fopen((scratch.path + "/go").c_str(), "we");
    ASSERT_NE(go, nullptr);
    fclose(go);
    removal.join();
    ASSERT_TRUE(world.waitForCompletions(QUEUED + 1));

    std::map<uint32_t, int> answers;
    for (const Completion& c : world.completions())
        answers[c.id]++;
    // The map's size shows that no id is missing, and the counts that none was answered twice.
    EXPECT_EQ(answers.size(), QUEUED + 1);
    for (auto& [id, count] : answers)
        EXPECT_EQ(count, 1) << id;
    // The cancelled read ends with -ENOENT, while those queued during the removal get -19, which
    // is -ENODEV on Linux.
    EXPECT_EQ(world.completionsOf(1).at(0).status, -ENOENT); // cancelled
    for (uint32_t id = 100; id < 100 + QUEUED; id++)
        EXPECT_EQ(world.completionsOf(id).at(0).status, -19) << id;
    EXPECT_FALSE(world.world.device(TransferWorld::address));
    EXPECT_EQ(world.world.usbfs.openCount(TransferWorld::node), 0);

    // After the removal: answered with -19 at once.
    ASSERT_EQ(queueDeviceOperation(bulkOperation(500, 0x81, 32, buffers[0].data())), 0);
    ASSERT_TRUE(world.waitForCompletions(QUEUED + 2));
    EXPECT_EQ(world.completionsOf(500).at(0).status, -19);
    std::vector<RecordedMessage> sent = port.broadcasts();
    ASSERT_EQ(sent.size(), 2u); // found, then gone
    EXPECT_EQ(sent[1].state, DEVICE_REMOVED);
}

} // namespace
