/*
 * These tests end a device's binding with unbindDevice, or ask runOnDeviceKick whether it may end,
 * and check what the rest of the program then sees. Each builds a BindingWorld that records
 * messages and device state, binds a device for a connected client, acts, and reads the records
 * back. Shell commands stored under configuration keys write to files in that world, so their
 * placeholders and the number of runs can be checked as text. Table-driven tests make a new world
 * for each case, so ids and messages start afresh. The last test overlaps two releases on threads,
 * ordered by files and a wait hook.
 */
#include "binding_world.h"
#include "captured_log.h"
#include "core/event_command.h"
#include "core/platform.h"
#include "usb/binding/binding.h"
#include "usb/binding/device_hooks.h"
#include "usb/devices/device_record.h"
#include "usb/binding/device_release.h"
#include "usb/engine/usbfs_ops.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Devices are named by address throughout. This one shows up as "Device 114" in the expected log
// lines.
constexpr uint32_t KEYBOARD = BindingWorld::keyboard;

// The keyboard bound to a new connection "alice"; returns the binding id.
uint16_t bindKeyboard(BindingWorld& world, uint16_t& user) {
    // The connection id goes out through the reference because callers need it for queuedTo and
    // deviceHolder.
    user = world.port.connect("alice");
    bindDevice(user, KEYBOARD);
    std::optional<Binding> binding = world.bindingOf(KEYBOARD);
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed bind is
    // recorded here and the caller carries on with binding id 0.
    EXPECT_TRUE(binding) << "the keyboard was not bound";
    // Connecting and binding send messages of their own; dropping them lets the tests count
    // exactly what the release sends.
    world.port.clearMessages();
    return binding ? binding->bindingId : 0;
}

// Looks through everything sent, whoever the target is, so it also finds a notice for a client
// that has already gone.
std::vector<RecordedMessage> unboundNotices(const BindingWorld& world) {
    std::vector<RecordedMessage> found;
    for (const RecordedMessage& message : world.port.messages())
        if (message.kind == MessageKind::DeviceUnbound) found.push_back(message);
    return found;
}

// One way to end a binding: the two flags handed to unbindDevice, then the effects expected from
// them.
struct ReleaseCase {
    const char* name;
    uint8_t normalRelease;
    uint8_t kicked;
    // Only a kick has its own code, 2. An ordinary stop and a surprise release both give 1, so the
    // client cannot tell these two apart by the reason.
    uint32_t reason;
    bool broadcast;
    const char* logText;
};

// The user is told why it lost the device; every client learns it is available, except on a
// surprise release, where the removal announces the device's end instead.
TEST(DeviceRelease, ReleaseKinds) {
    const std::vector<ReleaseCase> cases = {
        {"stop", 1, 0, 1, true, "Device 114 [046d:c31c] UNBOUND from connection 1"},
        {"kick", 1, 1, 2, true, "Device 114 [046d:c31c] UNBOUND from connection 1"},
        {"surprise", 0, 0, 1, false, "Device 114 [046d:c31c] SURPRISE UNBOUND from connection 1"},
    };
    // The world is rebuilt for each case, which makes the client connection 1 every time, as the
    // expected log lines require.
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        CapturedLog log;
        uint16_t user;
        uint16_t bindingId = bindKeyboard(world, user);
        unbindDevice(bindingId, c.normalRelease, c.kicked);

        EXPECT_FALSE(world.bindingOf(KEYBOARD));
        EXPECT_EQ(deviceHolder(KEYBOARD), 0);
        // The release ends the binding but keeps the device listed, so its record can still be
        // read; it must be back in the available state with holder 0.
        RecordedDevice device = *world.device(KEYBOARD);
        EXPECT_EQ(device.state, DEVICE_AVAILABLE);
        EXPECT_TRUE(log.hasLine("LOG_INFO   ", c.logText)) << log.text();

        std::vector<RecordedMessage> queued = world.port.queuedTo(user);
        // The size is asserted, not just expected, because the next lines index the first element.
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].kind, MessageKind::DeviceUnbound);
        EXPECT_EQ(queued[0].address, KEYBOARD);
        EXPECT_EQ(queued[0].reason, c.reason);

        std::vector<RecordedMessage> broadcasts = world.port.broadcasts();
        ASSERT_EQ(broadcasts.size(), c.broadcast ? 1u : 0u);
        if (c.broadcast) {
            EXPECT_EQ(broadcasts[0].kind, MessageKind::DeviceInfo);
            EXPECT_EQ(broadcasts[0].state, DEVICE_AVAILABLE);
            EXPECT_EQ(broadcasts[0].product, "USB Keyboard");
            EXPECT_EQ(broadcasts[0].descriptors, device.descriptors);
            // The announcement must describe the device as it is after the release: available,
            // with its full descriptors and no user attached.
            EXPECT_FALSE(broadcasts[0].hasUser);
        }
        EXPECT_EQ(world.port.unsentMessages(), 0u);
    }
}

// A binding already released, and a connection that has gone: nothing, and a release whose
// steps see empty client fields.
TEST(DeviceRelease, GoneBindingAndGoneConnection) {
    BindingWorld world;
    uint16_t user;
    uint16_t bindingId = bindKeyboard(world, user);
    // 999 is no binding's id. The call must send nothing and leave the keyboard with its holder.
    unbindDevice(999, 1, 0);
    EXPECT_TRUE(world.port.messages().empty());
    EXPECT_EQ(deviceHolder(KEYBOARD), user);

    // printf repeats its format for each argument, so "[][]" proves that two empty words arrived.
    // Had the empty values vanished from the command line, printf would have printed a single
    // "[]".
    world.setKey("ClientDeauthorization",
                 "printf '[%s]' $CLIENT_ID$ $CLIENT_IP$ > " + world.path("args"));
    // The client disappears while its binding stays, so the release has to work without a
    // connection to look up.
    world.port.removeClient(user);
    unbindDevice(bindingId, 1, 0);
    EXPECT_EQ(world.readFile("args"), "[][]");
    std::vector<RecordedMessage> notices = unboundNotices(world);
    ASSERT_EQ(notices.size(), 1u);
    // The notice is still produced, marked as having no listed target, and the other clients still
    // learn that the device is available.
    EXPECT_FALSE(notices[0].targetListed);
    EXPECT_EQ(world.port.broadcasts().size(), 1u);
    EXPECT_EQ(world.device(KEYBOARD)->state, DEVICE_AVAILABLE);
}

// An empty value leaves the key unset, so that platformDefault decides; a set value wins over the
// default.
struct AutoAttachCase {
    const char* name;
    std::optional<std::string> value;
    const char* platformDefault;
    uint8_t normalRelease;
    bool handedBack;
};

// Only the exact text "1" (the key's or the platform's default) gives the device back.
TEST(DeviceRelease, AutoAttachToKernel) {
    // The "true" case has a platform default of "1" and still gives nothing back: a key that is
    // set hides the default even when its text does not count as yes. The last case shows that a
    // surprise release gives the device back too.
    const std::vector<AutoAttachCase> cases = {
        {"default 0", std::nullopt, "0", 1, false},
        {"default 1", std::nullopt, "1", 1, true},
        {"1", "1", "0", 1, true},
        {"true", "true", "1", 1, false},
        {"surprise with 1", "1", "0", 0, true},
    };
    for (const AutoAttachCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        uint16_t user;
        uint16_t bindingId = bindKeyboard(world, user);
        // platformInfo is shared by the whole process, so every case sets the default it needs
        // before the release reads it.
        platformInfo.autoAttachDefault = c.platformDefault;
        if (c.value) world.setKey("AutoAttachToKernel", *c.value);
        // Called only to take what was written up to now, so that the check after the release sees
        // that release's writes alone.
        world.transfers.world.sysfs.bindWrites();
        unbindDevice(bindingId, c.normalRelease, 0);
        // The kernel gets a device back when its sysfs name is written to the bind file; "1-1.4"
        // is the keyboard's name.
        EXPECT_EQ(world.transfers.world.sysfs.bindWrites(), c.handedBack ? "1-1.4" : "");
        EXPECT_FALSE(world.bindingOf(KEYBOARD));
    }
}

// Interfaces are given back from 0 up to the first that fails; the configuration is then
// unknown.
TEST(DeviceRelease, InterfacesUpToTheFirstGap) {
    BindingWorld world;
    world.addSecondDevice(4);
    uint16_t user = world.port.connect("alice");
    bindDevice(user, BindingWorld::second);
    std::optional<Binding> binding = world.bindingOf(BindingWorld::second);
    ASSERT_TRUE(binding);
    RecordedDevice device = *world.device(BindingWorld::second);
    // The claims below go through the device's own open descriptor, so it has to be valid first.
    ASSERT_GE(device.usbfsFd, 0);
    // Claiming 0, 1 and 3 and then releasing 2 gives the same pattern whatever the binding had
    // claimed: held, held, gap, held.
    for (unsigned interface : {0u, 1u, 3u})
        ASSERT_EQ(usbfs().claimInterface(device.usbfsFd, interface), 0) << interface;
    usbfs().releaseInterface(device.usbfsFd, 2); // claimed or not, 2 is the gap
    // A known configuration is set first, so that NO_CONFIGURATION afterwards can only come from
    // the release.
    world.setCurrentConfiguration(BindingWorld::second, 1);

    unbindDevice(binding->bindingId, 1, 0);
    // Interfaces 0 and 1 are released, 2 fails and ends the walk, so 3 is never reached and stays
    // claimed.
    EXPECT_EQ(world.transfers.world.usbfs.claimedInterfaces(device.nodePath),
              std::vector<unsigned>{3});
    EXPECT_EQ(world.device(BindingWorld::second)->currentConfiguration, NO_CONFIGURATION);
}

// ClientDeauthorization gets its placeholders as single words; its failures are logged and
// the release goes on.
TEST(DeviceRelease, Deauthorization) {
    BindingWorld world;
    world.addSecondDevice();
    // The client name holds a space, both kinds of quote, a semicolon and a command substitution.
    // Put into the command without proper quoting, it would split into several words or run the
    // touch.
    std::string hostile = "x' y\";$(touch " + world.path("pwned") + ")";
    uint16_t user = world.port.connect(hostile, "192.0.2.9");
    bindDevice(user, BindingWorld::second);
    // Each argument is printed on its own bracketed line, so a value split in two would show as an
    // extra line. The device has no nickname, and the last line "[]" shows that an empty value
    // still counts as a word.
    world.setKey("ClientDeauthorization",
                 "printf '[%s]\\n' $VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ $CLIENT_IP$ "
                 "$PRODUCT_SERIAL$ $DEVPATH$ $NICKNAME$ > " +
                     world.path("args"));
    unbindDevice(world.bindingOf(BindingWorld::second)->bindingId, 1, 0);
    EXPECT_EQ(world.readFile("args"),
              "[1234]\n[5678]\n[" + hostile + "]\n[192.0.2.9]\n[SN-113]\n[" +
                  world.device(BindingWorld::second)->sysfsPath + "]\n[]\n");
    // This file would exist if the shell had run the substitution inside the client name.
    EXPECT_FALSE(std::filesystem::exists(world.path("pwned")));
}

// A command that ends badly or cannot start, with the error line it should log.
struct CommandFailureCase {
    const char* name;
    std::string command;
    // Points the shell path at a file that does not exist, so that starting the command fails
    // rather than the command itself.
    bool missingShell;
    std::string line; // empty: nothing logged at error level
};

TEST(DeviceRelease, DeauthorizationFailures) {
    // A plain nonzero exit is no error here and logs nothing. In the signal case the shell kills
    // itself, which needs $$ to reach it unchanged by placeholder replacement; the 9 in "0:9" is
    // that signal. Error 2 is the "no such file" of the missing shell.
    const std::vector<CommandFailureCase> cases = {
        {"exit 3", "exit 3", false, ""},
        {"signal", "kill -9 $$", false,
         "Error 0 unhandled signal 0:9 running client deauthorization, Success"},
        {"no shell", "exit 1", true,
         "Error 2 starting client deauthorization, No such file or directory"},
    };
    for (const CommandFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        CapturedLog log;
        uint16_t user;
        uint16_t bindingId = bindKeyboard(world, user);
        world.setKey("ClientDeauthorization", c.command);
        // The shell path is a global setting, so it is replaced just for the release and put back
        // before the next case.
        if (c.missingShell) setShellForTesting("/nonexistent/sh");
        unbindDevice(bindingId, 1, 0);
        if (c.missingShell) setShellForTesting(nullptr);
        if (c.line.empty())
            EXPECT_EQ(log.text().find("LOG_ERR"), std::string::npos) << log.text();
        else
            EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.line)) << log.text();
        // Whatever became of the command, the client is told and the binding is gone.
        EXPECT_EQ(unboundNotices(world).size(), 1u);
        EXPECT_FALSE(world.bindingOf(KEYBOARD));
    }
}

// One command for OnDeviceKick, with the decision returned, whether the requester gets a notice,
// and the error line if there is one.
struct KickCase {
    const char* name;
    std::string command;
    bool missingShell;
    int result;
    bool notice;
    std::string line;
};

// OnDeviceKick: 1 allows; 2 tells the requester it may not; anything else refuses.
TEST(DeviceRelease, KickDecisions) {
    // Only exit status 1 allows. An empty command, a signal and a failed start all count as
    // refusals, and 7 is refused and also logged because it has no meaning; 0 and 2 are refusals
    // without a log line.
    const std::vector<KickCase> cases = {
        {"exit 1", "exit 1", false, 1, false, ""},
        {"exit 0", "exit 0", false, 0, false, ""},
        {"empty", "", false, 0, false, ""},
        {"exit 2", "exit 2", false, 0, true, ""},
        {"exit 7", "exit 7", false, 0, false, "Unknown return value 7 from OnDeviceKick"},
        {"signal", "kill -9 $$", false, 0, false,
         "Error 0 unhandled signal 0:9 running OnDeviceKick, Success"},
        {"no shell", "exit 1", true, 0, false,
         "Error 2 starting OnDeviceKick, No such file or directory"},
    };
    for (const KickCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        CapturedLog log;
        uint16_t user;
        uint16_t bindingId = bindKeyboard(world, user);
        // The requester is a second client, so the test can tell whether a notice went to the one
        // asking or to the one holding the device.
        uint16_t kicker = world.port.connect("bob");
        if (c.missingShell) setShellForTesting("/nonexistent/sh");
        EXPECT_EQ(runOnDeviceKick(c.command.c_str(), bindingId, kicker), c.result);
        if (c.missingShell) setShellForTesting(nullptr);
        std::vector<RecordedMessage> toKicker = world.port.queuedTo(kicker);
        ASSERT_EQ(toKicker.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(toKicker[0].kind, MessageKind::TextNotice);
            EXPECT_EQ(toKicker[0].text, "INSUFFICIENT_PERMISSIONS_MSG");
        }
        EXPECT_TRUE(world.port.queuedTo(user).empty());
        if (c.line.empty())
            EXPECT_EQ(log.text().find("LOG_ERR"), std::string::npos) << log.text();
        else
            EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.line)) << log.text();
        // runOnDeviceKick only decides. Even after a 1 the device keeps its holder; ending the
        // binding is a separate call to unbindDevice.
        EXPECT_EQ(deviceHolder(KEYBOARD), user);
    }
}

// The same quoting rules as for ClientDeauthorization, with the requester's name and address added
// to the holder's.
TEST(DeviceRelease, KickPlaceholders) {
    BindingWorld world;
    world.addSecondDevice();
    uint16_t user = world.port.connect("alice", "192.0.2.7");
    bindDevice(user, BindingWorld::second);
    std::string hostile = "k' ;`touch " + world.path("pwned") + "` \"$(id)\"";
    // An IPv4 address in its IPv6-mapped form; the command must get it without the prefix, as
    // 198.51.100.4.
    uint16_t kicker = world.port.connect(hostile, "::ffff:198.51.100.4");
    // The closing "exit 1" gives the command the status that allows the kick. Without it the
    // status would be that of printf, 0, and the call would return a refusal.
    std::string command = "printf '[%s]\\n' $VENDOR_ID$ $PRODUCT_ID$ $KICKER_ID$ $KICKER_IP$ "
                          "$CLIENT_ID$ $CLIENT_IP$ $PRODUCT_SERIAL$ $DEVPATH$ $NICKNAME$ > " +
                          world.path("args") + "; exit 1";
    EXPECT_EQ(
        runOnDeviceKick(command.c_str(), world.bindingOf(BindingWorld::second)->bindingId, kicker),
        1);
    EXPECT_EQ(world.readFile("args"), "[1234]\n[5678]\n[" + hostile +
                                          "]\n[198.51.100.4]\n[alice]\n[192.0.2.7]\n[SN-113]\n[" +
                                          world.device(BindingWorld::second)->sysfsPath +
                                          "]\n[]\n");
    EXPECT_FALSE(std::filesystem::exists(world.path("pwned")));
}

// The onUnbind hook tells a surprise release from an ordinary one.
TEST(DeviceRelease, OnUnbindHook) {
    for (uint8_t normalRelease : {1, 0}) {
        SCOPED_TRACE(normalRelease);
        BindingWorld world;
        // The output is appended, so a hook that ran twice would leave its text twice and fail the
        // comparison.
        world.setKey("onUnbind", "printf '[%s]' $SURPRISE_UNBOUND$ $CLIENT_ID$ $CLIENT_IP$ "
                                 "$CONNECTION_ID$ >> " +
                                     world.path("hook"));
        // A lookup that finds nothing, although the key has just been set, means this build has no
        // hooks; the skip then leaves the whole test, not just this round.
        if (findDeviceHook("onUnbind", 0x046d, 0xc31c, nullptr, "", 0, nullptr, nullptr, 0,
                           nullptr) == HOOK_NONE)
            GTEST_SKIP() << "device hooks are not run in this build";
        // Clears the file before the binding is made, since appended text from earlier would mix
        // with the release's own. Removing a missing file is no error.
        std::filesystem::remove(world.path("hook"));
        uint16_t user;
        uint16_t bindingId = bindKeyboard(world, user);
        unbindDevice(bindingId, normalRelease, 0);
        // The placeholder is the reverse of the flag: normalRelease 1 gives "0" and normalRelease
        // 0 gives "1".
        EXPECT_EQ(world.readFile("hook"),
                  std::string("[") + (normalRelease ? "0" : "1") + "][alice][192.0.2.7][1]");
    }
}

// Counts the waits of releases for another release of the same binding, while installed.
class ReleaseWaits {
  public:
    // The count is reset before the hook goes in, so a wait cannot be counted and then wiped.
    ReleaseWaits() {
        waits = 0;
        setReleaseWaitHookForTesting(count);
    }
    ~ReleaseWaits() { setReleaseWaitHookForTesting(nullptr); }
    // Waits (up to 20 s) until a release waits for the binding.
    bool waitFor(uint16_t bindingId) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Both conditions are needed: the constructor resets the count but not the last id, so an
        // id left by an earlier instance must not pass as a new wait.
        while (waitedFor != bindingId || waits == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

  private:
    // Runs on the releasing thread while the test thread polls, hence the atomics. The id is
    // stored before the count rises, so a reader that sees the count also finds the id.
    static void count(uint16_t bindingId) {
        waitedFor = bindingId;
        waits++;
    }
    static inline std::atomic<int> waits{0};
    static inline std::atomic<uint16_t> waitedFor{0};
};

// A stop request and a connection removal releasing the same binding at once: one release
// runs, and the device's next user keeps what it binds.
TEST(DeviceReleaseThreads, ConcurrentReleasesOfOneBinding) {
    BindingWorld world;
    uint16_t user;
    uint16_t bindingId = bindKeyboard(world, user);
    // The command records its run and then blocks until the file "go" appears, which holds the
    // first release open in the middle.
    world.setKey("ClientDeauthorization",
                 "echo run >> " + world.path("runs") + "; " + world.commandWaitingFor("go"));
    std::thread first([&] { unbindDevice(bindingId, 1, 0); });
    ASSERT_TRUE(world.waitForFile("runs"));
    // Installed once the first release is known to be inside its command, so a counted wait
    // belongs to the second one.
    ReleaseWaits waits;
    std::thread second([&] { unbindDevice(bindingId, 1, 0); });
    ASSERT_TRUE(waits.waitFor(bindingId)) << "the second release waits for the first";
    // Let go only after the second release is seen waiting; otherwise the two might simply run one
    // after the other.
    world.touch("go");
    first.join();
    second.join();

    // One run, one notice and one broadcast: the second release woke up, found the work done and
    // repeated none of it.
    EXPECT_EQ(world.readFile("runs"), "run\n");
    EXPECT_EQ(unboundNotices(world).size(), 1u);
    EXPECT_EQ(world.port.broadcasts().size(), 1u);

    uint16_t next = world.port.connect("bob");
    bindDevice(next, KEYBOARD);
    // The old id is released once more while bob holds the keyboard. It must match nothing, so
    // bob's binding, the device's state and the run count all stay as they were.
    unbindDevice(bindingId, 1, 0);
    EXPECT_EQ(deviceHolder(KEYBOARD), next);
    EXPECT_EQ(world.device(KEYBOARD)->state, DEVICE_IN_USE);
    EXPECT_EQ(world.readFile("runs"), "run\n");
}

} // namespace
