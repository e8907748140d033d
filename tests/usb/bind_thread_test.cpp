#include "binding_world.h"
#include "usb/binding/bind_queue.h"
#include "usb/binding/binding.h"
#include "usb/devices/device_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t KEYBOARD = BindingWorld::keyboard;
constexpr uint32_t SECOND = BindingWorld::second;

// The bind thread over a fresh queue while it lives.
struct BindThread {
    BindThread() {
        createBindQueue();
        EXPECT_EQ(startBindThread(), 0);
    }
    ~BindThread() {
        finish();
        destroyBindQueue();
    }
    // Everything queued so far is handled once this returns.
    void finish() { stopBindThread(); }
};

// What one connection was sent about one device, in order: "reply <result>", "unbound
// <reason>", "notice <text>".
std::vector<std::string> story(const BindingWorld& world, uint16_t connectionId, uint32_t address) {
    std::vector<std::string> events;
    for (const RecordedMessage& m : world.port.queuedTo(connectionId)) {
        if (m.kind == MessageKind::UseDeviceReply && m.address == address)
            events.push_back("reply " + std::to_string(m.bindResult));
        if (m.kind == MessageKind::DeviceUnbound && m.address == address)
            events.push_back("unbound " + std::to_string(m.reason));
        if (m.kind == MessageKind::TextNotice) events.push_back("notice " + m.text);
    }
    return events;
}

std::vector<int> broadcastStates(const BindingWorld& world, uint32_t address) {
    std::vector<int> states;
    for (const RecordedMessage& m : world.port.broadcasts())
        if (m.address == address) states.push_back(m.state);
    return states;
}

// Requests are carried out in queue order; a device in use, by anyone, is not bound again;
// use, stop and use queued together bind, release and bind again.
TEST(BindThread, RequestsInQueueOrder) {
    BindingWorld world;
    world.addSecondDevice();
    uint16_t alice = world.port.connect("alice");
    uint16_t bob = world.port.connect("bob");
    {
        BindThread thread;
        queueBindRequest(alice, KEYBOARD, 1);
        queueBindRequest(bob, KEYBOARD, 1);
        queueBindRequest(alice, KEYBOARD, 1);
        queueBindRequest(bob, SECOND, 0);
        queueBindRequest(alice, SECOND, 1);
        queueBindRequest(alice, SECOND, 0);
        queueBindRequest(alice, SECOND, 1);
        thread.finish();
    }
    EXPECT_EQ(story(world, alice, KEYBOARD), std::vector<std::string>{"reply 1"});
    EXPECT_TRUE(world.port.queuedTo(bob).empty());
    EXPECT_EQ(deviceHolder(KEYBOARD), alice);
    EXPECT_EQ(story(world, alice, SECOND),
              (std::vector<std::string>{"reply 1", "unbound 1", "reply 1"}));
    EXPECT_EQ(broadcastStates(world, SECOND),
              (std::vector<int>{DEVICE_IN_USE, DEVICE_AVAILABLE, DEVICE_IN_USE}));
    EXPECT_EQ(deviceHolder(SECOND), alice);
}

struct KickCase {
    const char* name;
    std::optional<std::string> command; // OnDeviceKick; nullopt: unset
    bool kicked;
    bool notice;
};

// A stop request from a connection that does not hold the device is a kick, decided by
// OnDeviceKick; a kick only frees the device.
TEST(BindThread, Kicks) {
    const std::vector<KickCase> cases = {
        {"unset", std::nullopt, true, false}, {"exit 1", "exit 1", true, false},
        {"exit 0", "exit 0", false, false},   {"exit 2", "exit 2", false, true},
        {"empty", "", false, false},
    };
    for (const KickCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        uint16_t holder = world.port.connect("alice");
        uint16_t kicker = world.port.connect("bob");
        if (c.command) world.setKey("OnDeviceKick", *c.command);
        {
            BindThread thread;
            queueBindRequest(holder, KEYBOARD, 1);
            queueBindRequest(kicker, KEYBOARD, 0);
            thread.finish();
        }
        std::vector<std::string> holderStory = {"reply 1"}, kickerStory;
        if (c.kicked) holderStory.push_back("unbound 2");
        if (c.notice) kickerStory.push_back("notice INSUFFICIENT_PERMISSIONS_MSG");
        EXPECT_EQ(story(world, holder, KEYBOARD), holderStory);
        EXPECT_EQ(story(world, kicker, KEYBOARD), kickerStory);
        std::vector<int> states = {DEVICE_IN_USE};
        if (c.kicked) states.push_back(DEVICE_AVAILABLE);
        EXPECT_EQ(broadcastStates(world, KEYBOARD), states);
        EXPECT_EQ(deviceHolder(KEYBOARD), c.kicked ? 0 : holder);
    }
}

// Stop requests for a device nobody uses, and a use request whose connection left before the
// thread came to it, change nothing.
TEST(BindThread, RequestsThatFindNothing) {
    BindingWorld world;
    uint16_t alice = world.port.connect("alice");
    uint16_t gone = world.port.connect("bob");
    {
        BindThread thread;
        queueBindRequest(alice, KEYBOARD, 0);
        queueBindRequest(alice, 999, 0);
        queueBindRequest(alice, 999, 1);
        world.port.removeClient(gone);
        queueBindRequest(gone, KEYBOARD, 1);
        thread.finish();
    }
    EXPECT_TRUE(world.port.messages().empty());
    EXPECT_TRUE(world.bindings().empty());
    EXPECT_EQ(world.device(KEYBOARD)->state, DEVICE_AVAILABLE);
}

// The stop item ends the thread even with requests behind it; those are freed unhandled.
TEST(BindThread, StopItemEndsTheThread) {
    BindingWorld world;
    uint16_t alice = world.port.connect("alice");
    world.addSecondDevice();
    createBindQueue();
    stopBindThread(); // never started: nothing to stop
    queueBindRequest(alice, KEYBOARD, 1);
    listPushStop(bindQueue);
    queueBindRequest(alice, SECOND, 1);
    ASSERT_EQ(startBindThread(), 0);
    stopBindThread();
    destroyBindQueue();
    EXPECT_EQ(deviceHolder(KEYBOARD), alice);
    EXPECT_EQ(deviceHolder(SECOND), 0);
    EXPECT_TRUE(story(world, alice, SECOND).empty());
}

} // namespace
