/*
 * Runs port status, port power and raw hub control requests against a simulated usbfs, then checks
 * both what reached the hub nodes and what came back to the caller. The helpers allocate a
 * request, hand it to its start function and block on an Outcome that recordOutcome fills through
 * the context pointer. Tests change the shared device list only through editRecord, which holds
 * the list's mutex, because request threads look the device up there. A TransferWorld has to exist
 * before a record is edited or a request started.
 */
#include "captured_log.h"
#include "core/text.h"
#include "transfer_world.h"
#include "usb/devices/device_record.h"
#include "usb/hubs/hub_port_requests.h"
#include "usb/engine/usbfs_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string hubNode = "/dev/bus/usb/001/002"; // hub 1-1; the keyboard is on its port 4
const std::string companionNode = "/dev/bus/usb/002/002";
constexpr uint32_t keyboard = TransferWorld::address;
constexpr uint8_t keyboardPort = 4;

// One request's completion: how often the callback ran and with what.
struct Outcome {
    std::mutex mutex;
    std::condition_variable arrived;
    int calls = 0;
    int32_t result = 0;

    // The predicate makes this return at once when the callback ran before the wait began, and go
    // back to sleep after a spurious wake-up. The 20 seconds turn a lost callback into false
    // instead of a hanging test.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return calls > 0; });
    }
};

void recordOutcome(int32_t result, void* context) {
    auto* outcome = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->calls++;
    outcome->result = result;
    // Notified with the mutex still held: the waiter must retake it to return, so it cannot
    // destroy its stack-allocated Outcome while notify_all is still using the condition variable.
    outcome->arrived.notify_all();
}

// Runs edit on the record with the list locked. For an unknown address the ASSERT leaves only this
// function: edit is skipped, the failure is recorded and the calling test goes on.
void editRecord(uint32_t address, const std::function<void(DeviceRecord&)>& edit) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    ASSERT_NE(device, nullptr);
    edit(*device);
}

// As if the daemon had no node for the parent hub.
void dropHubNode(uint32_t address) {
    editRecord(address, [](DeviceRecord& device) {
        usbfs().close(device.hubFd);
        device.hubFd = -1;
    });
}

// A USB 3 companion of hub 1-1, known to the keyboard's record.
void addCompanionHub(TransferWorld& world) {
    SimUsbDevice companion;
    companion.nodePath = companionNode;
    // Linux gives each bus 128 minors, so device 2 on bus 2 is 1 * 128 + 1 = 129.
    companion.minor = 129;
    // Four ports, so that the keyboard's port number 4 exists here too; the power tests expect the
    // same port number on both hubs.
    companion.maxchild = 4;
    world.world.usbfs.addDevice(companion);
    editRecord(keyboard, [](DeviceRecord& device) {
        copyText(device.companionHubNode, companionNode.c_str());
    });
}

struct StatusAnswer {
    int32_t result;
    uint16_t status;
};

// Sends one status request and waits for its callback. The request is not deleted here after it is
// handed over, while place and outcome stay on this stack, which is why the helper waits before
// returning.
StatusAnswer askPortStatus(uint32_t address) {
    Outcome outcome;
    // The 0xee filling shows whether the status is written at all: where a test expects 0 after a
    // failure, untouched bytes would come back as 0xeeee.
    uint8_t place[2] = {0xee, 0xee}; // as inside a reply: no alignment to rely on
    auto* request =
        new PortStatusRequest{address, reinterpret_cast<uint16_t*>(place), recordOutcome, &outcome};
    EXPECT_EQ(startPortStatusThread(request), 0);
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.calls, 1);
    // Put together low byte first: bytes 03 05 give 0x03 | 0x05 << 8 = 0x0503.
    return {outcome.result, static_cast<uint16_t>(place[0] | place[1] << 8)};
}

// The arguments follow the setup packet's fields. Bit 7 of bmRequestType gives the direction, so
// 0xA3 reads into in, and 0x23 does not. The tests expect the byte count for a read, 0 for a
// request without data, and a negative number on failure.
int32_t sendHubRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                       uint16_t wIndex, uint16_t wLength, const uint8_t* out, uint8_t* in) {
    Outcome outcome;
    auto* request =
        new HubControlRequest{address, bmRequestType, bRequest, wValue,        wIndex,
                              wLength, out,           in,       recordOutcome, &outcome};
    EXPECT_EQ(startHubPortRequestThread(request), 0);
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.calls, 1);
    return outcome.result;
}

// Goes through the request thread and its callback, unlike setHubPortPower, which PowerResults
// also calls directly for its return value.
int32_t switchPortPower(uint32_t address, bool on) {
    Outcome outcome;
    auto* request =
        new PortPowerRequest{address, static_cast<uint8_t>(on), recordOutcome, &outcome};
    EXPECT_EQ(startPortPowerThread(request), 0);
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.calls, 1);
    return outcome.result;
}

// The calls made on either hub node, in order.
std::vector<SimCall> hubCalls(const SimUsbfs& usbfs) {
    std::vector<SimCall> calls;
    for (const SimCall& call : usbfs.callRecords())
        if (call.node == hubNode || call.node == companionNode) calls.push_back(call);
    return calls;
}

TEST(HubPortRequestsThreads, PortStatusFromTheHub) {
    TransferWorld world;
    // 0x0303 stands for connected, enabled, powered and low speed. The hub answers with four
    // bytes, status and then change bits, so the result is 4 although only the first two bytes
    // reach the caller.
    world.world.usbfs.setPortStatus(hubNode, keyboardPort, 0x0303, 0x0001);
    StatusAnswer answer = askPortStatus(keyboard);
    EXPECT_EQ(answer.result, 4);
    EXPECT_EQ(answer.status, 0x0303) << "wPortStatus, without the change bits";
    EXPECT_EQ(world.world.usbfs.hubRequests(hubNode),
              (std::vector<SimHubRequest>{{0xA3, 0, 0, keyboardPort, 4}}));

    // Only the next control call fails. The status must then be an explicit 0, not the helper's
    // filling.
    world.world.usbfs.failNext("control", EIO);
    answer = askPortStatus(keyboard);
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.status, 0);
}

// With no hub to ask, the status is built from the recorded speed: 0x0103 for connected, enabled
// and powered, plus 0x0200 for low or 0x0400 for high speed, so SPEED_HIGH gives 0x0503. The
// result is still -19, so callers get a usable status together with an error.
TEST(HubPortRequestsThreads, PortStatusWithoutHubNodeIsSynthesised) {
    struct Case {
        uint8_t speed;
        uint16_t status;
    } cases[] = {
        {SPEED_LOW, 0x0303}, {SPEED_FULL, 0x0103}, {SPEED_HIGH, 0x0503}, {SPEED_SUPER, 0x0103}};
    TransferWorld world;
    dropHubNode(keyboard);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.speed));
        editRecord(keyboard, [&](DeviceRecord& device) { device.speed = c.speed; });
        StatusAnswer answer = askPortStatus(keyboard);
        EXPECT_EQ(answer.result, -19);
        EXPECT_EQ(answer.status, c.status);
    }
    EXPECT_TRUE(world.world.usbfs.hubRequests(hubNode).empty());

    // Without a record there is no speed to build from, so the same -19 comes with status 0.
    StatusAnswer gone = askPortStatus(999);
    EXPECT_EQ(gone.result, -19);
    EXPECT_EQ(gone.status, 0);
}

// For requests to a port (0x23, 0xA3) the low byte of wIndex is replaced by the device's real port
// and the high byte is kept: 0x0100 goes out as 0x0104, 0x0002 as 0x0004. Requests to the hub
// itself (0xA0, 0x20) keep their wIndex.
TEST(HubPortRequestsThreads, HubControlRequests) {
    struct Case {
        const char* title;
        uint8_t bmRequestType;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
        uint16_t wLength;
        uint16_t sentIndex;
        int32_t result;
    } cases[] = {
        {"port indicator keeps its selector", 0x23, 3, 0x0016, 0x0100, 0, 0x0104, 0},
        {"another port is the device's own", 0x23, 1, 8, 0x0002, 0, 0x0004, 0},
        {"port status in", 0xA3, 0, 0, 0x0003, 4, 0x0004, 4},
        {"hub status passes as it is", 0xA0, 0, 0, 0, 4, 0, 4},
        {"hub feature passes as it is", 0x20, 1, 0, 0x0001, 0, 0x0001, -1},
    };
    TransferWorld world;
    // The cases share this state, so their order matters: the second clears feature 8, port power,
    // on port 4, and the third then reads 0x0503 & ~0x0100 = 0x0403.
    world.world.usbfs.setPortStatus(hubNode, keyboardPort, 0x0503);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        uint8_t out[4] = {1, 2, 3, 4};
        uint8_t in[4] = {};
        int32_t result = sendHubRequest(keyboard, c.bmRequestType, c.bRequest, c.wValue, c.wIndex,
                                        c.wLength, out, in);
        EXPECT_EQ(result, c.result);
        ASSERT_FALSE(world.world.usbfs.hubRequests(hubNode).empty());
        EXPECT_EQ(world.world.usbfs.hubRequests(hubNode).back(),
                  (SimHubRequest{c.bmRequestType, c.bRequest, c.wValue, c.sentIndex, c.wLength}));
        EXPECT_EQ(out[0], 1) << "the OUT buffer is not written";
        if (c.bmRequestType == 0xA3) {
            // Port 4 lost its power to the case before.
            EXPECT_EQ(in[0] | in[1] << 8, 0x0403) << "IN data lands in inData";
        }
    }
    EXPECT_EQ(world.world.usbfs.portStatus(hubNode, 2) & 0x0100, 0x0100)
        << "port 2 was never switched off";
}

TEST(HubPortRequestsThreads, HubControlWithoutDeviceOrHubNode) {
    TransferWorld world;
    uint8_t in[4] = {};
    EXPECT_EQ(sendHubRequest(999, 0xA3, 0, 0, 1, 4, nullptr, in), -19);
    dropHubNode(keyboard);
    // A known device without a hub node gets 0 here, as if the request had worked, whereas a port
    // status request in the same state gets -19.
    EXPECT_EQ(sendHubRequest(keyboard, 0x23, 1, 8, 4, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(world.world.usbfs.hubRequests(hubNode).empty()) << "nothing is sent";
}

// Switching off goes to the own port first and then the companion; switching on takes the reverse
// order. The companion's node is opened and closed again for each switch, while the own hub is
// reached without a new open.
TEST(HubPortRequestsThreads, PowerSwitchesOwnAndCompanionPortInOrder) {
    TransferWorld world;
    addCompanionHub(world);
    // Counted after the set-up, so that its calls can be cut off the front of the list below.
    size_t before = hubCalls(world.world.usbfs).size();

    EXPECT_EQ(switchPortPower(keyboard, false), 0);
    EXPECT_EQ(world.world.usbfs.portStatus(hubNode, keyboardPort) & 0x0100, 0);
    EXPECT_EQ(world.world.usbfs.portStatus(companionNode, keyboardPort) & 0x0100, 0);
    EXPECT_EQ(switchPortPower(keyboard, true), 0);
    EXPECT_EQ(world.world.usbfs.portStatus(hubNode, keyboardPort) & 0x0100, 0x0100);
    EXPECT_EQ(world.world.usbfs.portStatus(companionNode, keyboardPort) & 0x0100, 0x0100);

    std::vector<SimCall> calls = hubCalls(world.world.usbfs);
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    std::vector<std::string> controls;
    for (const SimCall& call : calls)
        if (call.op == "control" || call.op == "open") controls.push_back(call.text());
    // The fields are bmRequestType, bRequest (01 clears, 03 sets a feature), wValue 8 for port
    // power, wIndex 4 for the port, and wLength.
    EXPECT_EQ(controls, (std::vector<std::string>{
                            "control /dev/bus/usb/001/002 23 01 0008 0004 0",
                            "open /dev/bus/usb/002/002 w",
                            "control /dev/bus/usb/002/002 23 01 0008 0004 0",
                            "open /dev/bus/usb/002/002 w",
                            "control /dev/bus/usb/002/002 23 03 0008 0004 0",
                            "control /dev/bus/usb/001/002 23 03 0008 0004 0",
                        }));
    EXPECT_EQ(world.world.usbfs.openCount(companionNode), 0);
    EXPECT_EQ(world.world.usbfs.openCount(hubNode), 1) << "only the record's own descriptor";
}

// An unknown device gives -19; a failed control call and a missing hub node both give -1. The
// injected failure is used up by one call, so the repeated switch-off succeeds.
TEST(HubPortRequestsThreads, PowerResults) {
    TransferWorld world;
    EXPECT_EQ(setHubPortPower(999, 0), -19);
    EXPECT_EQ(switchPortPower(999, true), -19);
    world.world.usbfs.failNext("control", EIO);
    EXPECT_EQ(setHubPortPower(keyboard, 0), -1);
    EXPECT_EQ(setHubPortPower(keyboard, 0), 0);
    EXPECT_EQ(world.world.usbfs.portStatus(hubNode, keyboardPort) & 0x0100, 0);
    dropHubNode(keyboard);
    EXPECT_EQ(setHubPortPower(keyboard, 1), -1);
    EXPECT_EQ(switchPortPower(keyboard, false), -1);
}

// ENOENT, from the open or from the control call, passes silently, since a companion may simply be
// gone; the other errors are logged with number and text.
TEST(HubPortRequestsThreads, CompanionHubProblemsAreLoggedAtInfo) {
    struct Case {
        const char* op; // failing with err
        int err;
        bool on;
        const char* line; // null: nothing logged
    } cases[] = {
        {"open", ENOENT, false, nullptr},
        {"open", EACCES, false,
         "Error 13 opening companion hub /dev/bus/usb/002/002 to power off port 4, Permission "
         "denied"},
        {"control", EIO, true,
         "Error 5 powering on companion hub /dev/bus/usb/002/002 port 4, Input/output error"},
        {"control", ENOENT, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.err));
        TransferWorld world;
        addCompanionHub(world);
        CapturedLog log;
        // The own port's request comes first when switching off: let it through.
        world.world.usbfs.failNext(c.op, c.err, 1, std::string(c.op) == "control" && !c.on);
        // Switching on sends the companion's request first, so there the control failure hits the
        // companion with nothing let through.
        switchPortPower(keyboard, c.on);
        if (c.line)
            EXPECT_TRUE(log.hasLine("LOG_INFO   ", c.line)) << log.text();
        else
            EXPECT_EQ(log.text().find("companion"), std::string::npos) << log.text();
        EXPECT_EQ(world.world.usbfs.openCount(companionNode), 0);
    }
}

TEST(HubPortRequestsThreads, NoCompanionHubNothingHappens) {
    TransferWorld world;
    CapturedLog log;
    size_t before = world.world.usbfs.calls().size();
    EXPECT_EQ(switchPortPower(keyboard, true), 0);
    std::vector<std::string> calls = world.world.usbfs.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    // The list is compared whole, so any attempt to open a companion would fail the test. Making
    // the duplicate leaves no entry of its own.
    EXPECT_EQ(calls, (std::vector<std::string>{"control /dev/bus/usb/001/002 23 03 0008 0004 0",
                                               "close /dev/bus/usb/001/002"}))
        << "only the own port's request, on a duplicate closed afterwards";
    EXPECT_EQ(log.text(), "");
}

// The request works on its own duplicate of hubFd: the record's descriptor may be closed (and
// its number taken by another node) between the look-up and the ioctl.
TEST(HubPortRequestsThreads, KeepsItsDescriptorWhenTheRecordsIsClosed) {
    TransferWorld world;
    world.world.usbfs.setPortStatus(hubNode, keyboardPort, 0x0103);
    world.world.usbfs.pauseHubRequests();
    Outcome outcome;
    uint16_t status = 0;
    ASSERT_EQ(
        startPortStatusThread(new PortStatusRequest{keyboard, &status, recordOutcome, &outcome}),
        0);
    // The request must already be held at the hub before the record changes. Otherwise the look-up
    // could find hubFd at -1 and answer -19 with a made-up status.
    ASSERT_TRUE(world.world.usbfs.waitForPausedHubRequests(1));

    int closed = -1;
    editRecord(keyboard, [&](DeviceRecord& device) {
        closed = device.hubFd;
        usbfs().close(device.hubFd);
        device.hubFd = -1;
    });
    // The number goes to another node, as the next open may do.
    int reused = usbfs().open(TransferWorld::node, O_RDWR);
    ASSERT_GE(reused, 0);
    // The open usually gets the number just freed, but that is not certain. dup2 forces the
    // collision, and the spare descriptor is closed so that reused names the one left to close.
    if (reused != closed) {
        ASSERT_EQ(dup2(reused, closed), closed);
        usbfs().close(reused);
        reused = closed;
    }

    world.world.usbfs.resumeHubRequests();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.result, 4);
    EXPECT_EQ(status, 0x0103);
    EXPECT_EQ(world.world.usbfs.hubRequests(hubNode).size(), 1u);
    // The record's descriptor was closed in the edit above, so a count of 0 means that the request
    // closed its duplicate as well.
    EXPECT_EQ(world.world.usbfs.openCount(hubNode), 0) << "the duplicate is closed";
    usbfs().close(reused);
}

} // namespace
