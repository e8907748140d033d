/*
 * Checks the messages that describe one device, as sendDeviceInfo builds them from the device's
 * record, its binding and the client that uses it. Called with no request it broadcasts, and
 * called with one it answers the requester alone. The same description goes out when a device is
 * admitted, and a device that is no longer listed is still answered for, as removed and with empty
 * fields. Most tests start from DeviceInfoWorld, which holds two admitted devices and two clients,
 * and then bind, remove or ask before reading the recorded messages.
 */
#include "captured_log.h"
#include "managed_devices_world.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_info.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/devices/nicknames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t USER = 21;
constexpr uint16_t LISTER = 22;
// Passing this makes sendDeviceInfo treat the message as an answer to a request; the tests pass
// nullptr with target 0 when they want a broadcast.
const uint8_t LIST_REQUEST[33] = {9};

struct DeviceInfoWorld {
    // The messages are cleared last, after admission has announced the devices, so each test
    // counts only what it causes itself.
    DeviceInfoWorld() {
        devices.admitKeyboardAndScanner();
        devices.port.addClient(USER, "Bob", "192.0.2.7", "Bob's second text");
        devices.port.addClient(LISTER, "Carol", "192.0.2.8");
        devices.port.clearMessages();
    }
    ManagedDevicesWorld devices;
};

// Also true for an empty vector, so it does not check that descriptors were sent at all.
bool allZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(DeviceInfo, FreeDevice) {
    DeviceInfoWorld w;
    sendDeviceInfo(ManagedDevicesWorld::scanner, 0, nullptr);
    std::vector<RecordedMessage> sent = w.devices.port.messages();
    ASSERT_EQ(sent.size(), 1u);
    const RecordedMessage& info = sent[0];
    EXPECT_TRUE(info.broadcast);
    EXPECT_FALSE(info.answersRequest);
    EXPECT_EQ(info.kind, MessageKind::DeviceInfo);
    EXPECT_EQ(info.address, ManagedDevicesWorld::scanner);
    EXPECT_EQ(info.vendorId, 0x04a9);
    EXPECT_EQ(info.productId, 0x1909);
    EXPECT_EQ(info.state, DEVICE_AVAILABLE);
    EXPECT_EQ(info.manufacturer, "Canon");
    EXPECT_EQ(info.product, "CanoScan");
    EXPECT_EQ(info.serial, "55AB12");
    EXPECT_FALSE(info.hasUser);
    // The message must carry the same descriptor bytes as the record, so they are compared with a
    // snapshot of it.
    EXPECT_EQ(info.descriptors, w.devices.world.device(ManagedDevicesWorld::scanner)->descriptors);
}

TEST(DeviceInfo, AnswerToARequestGoesToTheRequester) {
    DeviceInfoWorld w;
    sendDeviceInfo(ManagedDevicesWorld::keyboard, LISTER, LIST_REQUEST);
    std::vector<RecordedMessage> sent = w.devices.port.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].broadcast);
    EXPECT_EQ(sent[0].target, LISTER);
    EXPECT_TRUE(sent[0].answersRequest);
    EXPECT_EQ(sent[0].address, ManagedDevicesWorld::keyboard);
    EXPECT_EQ(sent[0].product, "USB Keyboard");
}

// The user's fields come from its Client, the name from the binding.
TEST(DeviceInfo, DeviceInUse) {
    DeviceInfoWorld w;
    // The bound name differs from the client's own "Bob", which lets the test tell which of the
    // two the message takes.
    w.devices.bind(ManagedDevicesWorld::keyboard, USER, "Bob's laptop");
    sendDeviceInfo(ManagedDevicesWorld::keyboard, LISTER, LIST_REQUEST);
    std::vector<RecordedMessage> sent = w.devices.port.queuedTo(LISTER);
    ASSERT_EQ(sent.size(), 1u);
    const RecordedMessage& info = sent[0];
    EXPECT_EQ(info.state, DEVICE_IN_USE);
    EXPECT_TRUE(info.hasUser);
    // Client ids double as test data: the UUID expected for this client is 16 bytes that each hold
    // its id, 21.
    EXPECT_EQ(info.connectionUuid, std::vector<uint8_t>(16, USER));
    EXPECT_EQ(info.userAddress, "192.0.2.7");
    EXPECT_EQ(info.userName, "Bob's laptop");
    EXPECT_EQ(info.clientText2, "Bob's second text");

    // The other device stays free.
    sendDeviceInfo(ManagedDevicesWorld::scanner, 0, nullptr);
    // The first broadcast is the scanner's, because the answer about the keyboard was addressed to
    // LISTER. at() throws if nothing was broadcast, where an index would read past the end.
    EXPECT_FALSE(w.devices.port.broadcasts().at(0).hasUser);
}

// A binding whose connection has just gone: only the binding's own field is filled.
TEST(DeviceInfo, UserConnectionGone) {
    DeviceInfoWorld w;
    w.devices.bind(ManagedDevicesWorld::keyboard, USER, "Bob's laptop");
    // The client goes after the bind, so the record still names a user whose connection can no
    // longer be looked up.
    w.devices.port.removeClient(USER);
    sendDeviceInfo(ManagedDevicesWorld::keyboard, 0, nullptr);
    std::vector<RecordedMessage> sent = w.devices.port.broadcasts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].userName, "Bob's laptop");
    EXPECT_TRUE(sent[0].connectionUuid.empty());
    EXPECT_EQ(sent[0].userAddress, "");
    EXPECT_EQ(sent[0].clientText2, "");
}

// A device that left the list between the caller's snapshot and the call.
TEST(DeviceInfo, DeviceGone) {
    DeviceInfoWorld w;
    // No device has this address. An answer is still sent, so a requester that asks about a device
    // that has just left is not kept waiting.
    sendDeviceInfo(4242, LISTER, LIST_REQUEST);
    std::vector<RecordedMessage> sent = w.devices.port.queuedTo(LISTER);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, 4242u);
    EXPECT_EQ(sent[0].state, DEVICE_REMOVED);
    EXPECT_EQ(sent[0].vendorId, 0);
    EXPECT_EQ(sent[0].productId, 0);
    EXPECT_EQ(sent[0].manufacturer, "");
    EXPECT_EQ(sent[0].product, "");
    EXPECT_EQ(sent[0].serial, "");
    EXPECT_FALSE(sent[0].hasUser);
    EXPECT_TRUE(allZero(sent[0].descriptors));
}

// A device taken under management runs onEnumeration with its nickname and texts, then is
// announced to every client.
TEST(DeviceInfo, NewDeviceIsAnnounced) {
    // Not DeviceInfoWorld, which admits its devices at once: here the nicknames and the command
    // have to be in place before the scanner is admitted.
    ManagedDevicesWorld devices;
    // The nickname the command receives is "Printer", without the serial 55AB12 that follows it in
    // this value.
    devices.world.setKey("DeviceNicknames", "Printer55AB12,0000,0000,6");
    loadDeviceNicknames();
    // The key ends in the scanner's vendor id, which ties the command to that device.
    devices.world.setKey("onEnumeration.04a9", "printf '%s|' $NICKNAME$ $SERIAL$ $PRODUCT$ "
                                               "$ADDRESS$ > " +
                                                   devices.scratch("enumeration"));
    devices.world.addKeyboardBehindHub();
    devices.world.addDevice(ManagedDevicesWorld::scannerDevice());
    devices.admit(ManagedDevicesWorld::scannerDevice());

    EXPECT_EQ(devices.scratchText("enumeration"), "Printer|55AB12|CanoScan|113|");
    std::vector<RecordedMessage> sent = devices.port.broadcasts();
    // The hub and the keyboard exist in the simulated system but were not admitted, so the scanner
    // is the only device announced.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, MessageKind::DeviceInfo);
    EXPECT_EQ(sent[0].address, ManagedDevicesWorld::scanner);
    EXPECT_EQ(sent[0].state, DEVICE_AVAILABLE);
    EXPECT_EQ(sent[0].manufacturer, "Canon");
    EXPECT_EQ(sent[0].product, "CanoScan");
    EXPECT_EQ(sent[0].serial, "55AB12");
    EXPECT_FALSE(sent[0].hasUser);
    EXPECT_EQ(sent[0].descriptors, devices.world.device(ManagedDevicesWorld::scanner)->descriptors);

    // A device whose node cannot be opened is not announced.
    devices.port.clearMessages();
    // The name 1-1.2 leads to address 112, which is looked up below to show that no record was
    // kept.
    FixtureDevice broken = fixtureKeyboard();
    broken.name = "1-1.2";
    broken.devnum = 7;
    devices.world.addDevice(broken);
    devices.world.usbfs.failNext("open", EACCES, 1);
    std::string path = SysfsFixture::scanPath(broken.name);
    admitDevice(devices.world.sysfs.uevent(broken.name), path.c_str(), false);
    EXPECT_FALSE(devices.world.device(112));
    EXPECT_TRUE(devices.port.messages().empty());
}

// Answers while the devices are removed: each call reads the records under their locks (no
// freed record is touched) and answers exactly once.
TEST(DeviceInfoThreads, WhileDevicesAreRemoved) {
    DeviceInfoWorld w;
    w.devices.bind(ManagedDevicesWorld::keyboard, USER, "Bob's laptop");
    constexpr int ROUNDS = 200;
    // One thread asks while the main thread removes both devices. Nothing sets the moment of
    // removal, so answers from before and after it may mix, and the checks below hold for either
    // case.
    std::thread lister([&] {
        for (int i = 0; i < ROUNDS; i++) {
            sendDeviceInfo(ManagedDevicesWorld::keyboard, LISTER, LIST_REQUEST);
            sendDeviceInfo(ManagedDevicesWorld::scanner, LISTER, LIST_REQUEST);
        }
    });
    unmanageDevice(ManagedDevicesWorld::keyboard, 0);
    unmanageDevice(ManagedDevicesWorld::scanner, 0);
    lister.join();
    std::vector<RecordedMessage> answers = w.devices.port.queuedTo(LISTER);
    // 2 * 200 calls must give 400 answers: a device that disappears changes the content of an
    // answer but never drops or doubles it.
    ASSERT_EQ(answers.size(), 2u * ROUNDS);
    // A single thread asks for the keyboard and then the scanner in turn, so even positions belong
    // to the keyboard and odd ones to the scanner.
    for (size_t i = 0; i < answers.size(); i++)
        EXPECT_EQ(answers[i].address,
                  i % 2 ? ManagedDevicesWorld::scanner : ManagedDevicesWorld::keyboard);
    // Once gone, a device is described as gone.
    sendDeviceInfo(ManagedDevicesWorld::keyboard, LISTER, LIST_REQUEST);
    EXPECT_EQ(w.devices.port.queuedTo(LISTER).back().state, DEVICE_REMOVED);
    EXPECT_EQ(w.devices.port.queuedTo(LISTER).back().vendorId, 0);
}

} // namespace
