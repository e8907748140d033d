/*
 * Checks how a device is bound to a connection, and that no binding is left behind when either
 * goes away meanwhile. The tests build a BindingWorld, connect clients, call bindDevice directly
 * and then read the recorded messages, the device state, the binding list and the log.
 * ClientAuthorization and onBind are given real shell commands: the exit status decides an
 * authorization, and files the commands write show which arguments arrived. The later tests run
 * the bind on its own thread, either held at a chosen step by PausedBind or staggered against a
 * removal by growing delays.
 */
#include "binding_world.h"
#include "captured_log.h"
#include "core/event_command.h"
#include "sim_usbfs.h"
#include "usb/binding/binding.h"
#include "usb/binding/device_hooks.h"
#include "usb/binding/device_release.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t KEYBOARD = BindingWorld::keyboard;

// Returns the first reply whatever device it concerns, so a test that binds several devices for
// one connection has to check the address itself. Empty when no reply was queued.
std::optional<RecordedMessage> replyTo(const BindingWorld& world, uint16_t connectionId) {
    for (const RecordedMessage& message : world.port.queuedTo(connectionId))
        if (message.kind == MessageKind::UseDeviceReply) return message;
    return std::nullopt;
}

// The device part is fixed text, so this fits only binds of KEYBOARD.
std::string bindError(uint16_t connectionId, const char* text) {
    return "Error binding device 114 [046d:c31c] to connection " + std::to_string(connectionId) +
           ", " + text;
}

struct AuthorizationCase {
    const char* name;
    std::optional<std::string> command; // ClientAuthorization; nullopt: unset
    int32_t result;
    // The last entry is only the ending of the "Error binding device" line; the ones before it are
    // complete log lines.
    std::vector<std::string> errorLines;
    bool missingShell = false;
};

// Every way ClientAuthorization can answer, with the reply, the state and the error lines.
TEST(Binding, AuthorizationOutcomes) {
    // Exit status 1 grants and 0 refuses, the reverse of the usual shell meaning of success. That
    // is why an empty command, which exits with 0, gives BIND_UNAUTHORIZED, while an unset key
    // grants without running anything.
    const std::vector<AuthorizationCase> cases = {
        {"unset", std::nullopt, BIND_OK, {}},
        {"exit 1", "exit 1", BIND_OK, {}},
        {"exit 0", "exit 0", BIND_UNAUTHORIZED, {"BIND_UNAUTHORIZED"}},
        {"exit 2", "exit 2", BIND_PASSWORD_REQUIRED, {"BIND_PASSWORD_REQUIRED"}},
        {"exit 3", "exit 3", -8, {"BIND UNKNOWN ERROR"}},
        {"exit 5",
         "exit 5",
         BIND_ERROR,
         {"Unknown return value 5 from clientAuthorization", "BIND_ERROR"}},
        {"empty", "", BIND_UNAUTHORIZED, {"BIND_UNAUTHORIZED"}},
        {"signal",
         "kill -9 $$",
         BIND_ERROR,
         {"Error 0 unhandled signal 0:9 running client authorization, Success", "BIND_ERROR"}},
        {"no shell",
         "exit 1",
         BIND_ERROR,
         {"Error 2 starting client authorization, No such file or directory", "BIND_ERROR"},
         true},
    };
    for (const AuthorizationCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        CapturedLog log;
        uint16_t user = world.port.connect("alice");
        if (c.command) world.setKey("ClientAuthorization", *c.command);
        if (c.missingShell) setShellForTesting("/nonexistent/sh");
        bindDevice(user, KEYBOARD);
        // Restored before the ASSERT below, which may leave the test early and would then keep the
        // missing shell in place for later tests.
        if (c.missingShell) setShellForTesting(nullptr);

        std::optional<RecordedMessage> reply = replyTo(world, user);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bindResult, c.result);
        EXPECT_EQ(reply->address, KEYBOARD);
        // Only BIND_OK may change anything beyond the reply: on any other result the device stays
        // available, has no holder and nothing is broadcast.
        bool bound = c.result == BIND_OK;
        EXPECT_EQ(world.device(KEYBOARD)->state, bound ? DEVICE_IN_USE : DEVICE_AVAILABLE);
        EXPECT_EQ(deviceHolder(KEYBOARD), bound ? user : 0);
        EXPECT_EQ(world.port.broadcasts().size(), bound ? 1u : 0u);
        for (size_t i = 0; i < c.errorLines.size(); i++) {
            // For "exit 5" the first entry is looked up as it stands, and the second, BIND_ERROR,
            // becomes "Error binding device 114 [046d:c31c] to connection 1, BIND_ERROR".
            bool last = i + 1 == c.errorLines.size();
            std::string line = last ? bindError(user, c.errorLines[i].c_str()) : c.errorLines[i];
            EXPECT_TRUE(log.hasLine("LOG_ERR    ", line)) << line << "\n" << log.text();
        }
        if (bound)
            EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Device 114 [046d:c31c] BOUND to connection " +
                                                       std::to_string(user)));
        else
            EXPECT_EQ(log.text().find("BOUND"), std::string::npos);
    }
}

// A bound device: the reply carries the device's descriptors and texts, every client learns
// who uses it, and the binding takes the next id after the connection's.
TEST(Binding, BoundDeviceIsAnnounced) {
    BindingWorld world;
    uint16_t user = world.port.connect("alice", "192.0.2.7", "second text");
    ASSERT_EQ(user, 1);
    bindDevice(user, KEYBOARD);
    // Connections and bindings draw their ids from one counter: alice took 1 and her binding 2, so
    // bob gets 3.
    EXPECT_EQ(world.port.connect("bob"), 3);

    std::optional<Binding> binding = world.bindingOf(KEYBOARD);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->bindingId, 2);
    EXPECT_EQ(binding->connectionId, user);
    EXPECT_STREQ(binding->clientName, "alice");
    EXPECT_GT(binding->startTime, 0u);

    RecordedDevice device = *world.device(KEYBOARD);
    std::optional<RecordedMessage> reply = replyTo(world, user);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bindResult, BIND_OK);
    EXPECT_EQ(reply->speed, device.speed);
    EXPECT_EQ(reply->descriptors, device.descriptors);
    EXPECT_EQ(reply->product, "USB Keyboard");

    std::vector<RecordedMessage> broadcasts = world.port.broadcasts();
    ASSERT_EQ(broadcasts.size(), 1u);
    const RecordedMessage& info = broadcasts[0];
    EXPECT_EQ(info.kind, MessageKind::DeviceInfo);
    EXPECT_EQ(info.state, DEVICE_IN_USE);
    EXPECT_EQ(info.vendorId, 0x046d);
    EXPECT_EQ(info.productId, 0xc31c);
    EXPECT_EQ(info.manufacturer, "Logitech");
    // The simulated port gives a connection a uuid of sixteen bytes that all equal its id, here
    // sixteen ones.
    EXPECT_EQ(info.connectionUuid, std::vector<uint8_t>(16, user));
    EXPECT_EQ(info.userAddress, "192.0.2.7");
    EXPECT_EQ(info.userName, "alice");
    EXPECT_EQ(info.clientText2, "second text");
    EXPECT_FALSE(info.answersRequest);
    EXPECT_EQ(world.port.unsentMessages(), 0u);
}

// Each placeholder of ClientAuthorization arrives as one argument of its own.
TEST(Binding, AuthorizationPlaceholders) {
    BindingWorld world;
    world.addSecondDevice();
    uint16_t user = world.port.connect("alice", "2001:db8::5");
    // Bound while ClientAuthorization is still unset, so it succeeds without a command and gives
    // $NUM_BINDINGS$ something to count.
    bindDevice(user, KEYBOARD);
    // printf repeats its format for each argument, so every placeholder ends up on a line of its
    // own. The closing exit 1 grants the bind.
    world.setKey("ClientAuthorization",
                 "printf '[%s]\\n' $VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ $CLIENT_IP$ "
                 "$PRODUCT_SERIAL$ $PASSWORD$ $DEVPATH$ $NICKNAME$ $NUM_BINDINGS$ > " +
                     world.path("args") + "; exit 1");
    bindDevice(user, BindingWorld::second);
    // The empty password and nickname still print "[]", which shows that an empty value is passed
    // as a word and not dropped. The count is 1 because the bind being authorized is not yet
    // included.
    std::string expected = "[1234]\n[5678]\n[alice]\n[2001:db8::5]\n[SN-113]\n[]\n[" +
                           world.device(BindingWorld::second)->sysfsPath + "]\n[]\n[1]\n";
    EXPECT_EQ(world.readFile("args"), expected);
    EXPECT_EQ(deviceHolder(BindingWorld::second), user);
}

struct PasswordCase {
    const char* name;
    std::optional<std::string> password;
    int32_t result;
    // What the command must see in $PASSWORD$; empty when no password was stored.
    std::string passwordWord;
    std::string clientName; // also $CLIENT_ID$
};

// The command sees the password's first 32 characters; a longer text names the user by its
// tail. Each entry serves one bind, whatever its outcome.
TEST(Binding, Passwords) {
    // With "operator" appended the text has 40 characters: the first 32 are the password, and the
    // remaining 8 replace alice as the client name.
    const std::string key32 = "0123456789abcdef0123456789abcdef";
    const std::vector<PasswordCase> cases = {
        {"none", std::nullopt, BIND_PASSWORD_REQUIRED, "", "alice"},
        {"wrong", "guess", BIND_UNAUTHORIZED, "guess", "alice"},
        {"exactly 32", key32, BIND_OK, key32, "alice"},
        {"40 characters", key32 + "operator", BIND_OK, key32, "operator"},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        CapturedLog log;
        uint16_t user = world.port.connect("alice");
        if (c.password) world.port.setPassword(user, KEYBOARD, *c.password);
        // Records both words, then exits with 1 if the password equals the key, 2 if it is empty
        // and 0 otherwise. For "guess" both tests fail, so the status is 0 and the result
        // BIND_UNAUTHORIZED. The unquoted placeholders work in test because an empty value is
        // still one word.
        world.setKey("ClientAuthorization", "printf '[%s]\\n' $PASSWORD$ $CLIENT_ID$ > " +
                                                world.path("args") +
                                                "; test $PASSWORD$ = " + key32 +
                                                " && exit 1; test -z $PASSWORD$ && exit "
                                                "2; exit 0");
        bindDevice(user, KEYBOARD);
        EXPECT_EQ(replyTo(world, user)->bindResult, c.result);
        EXPECT_EQ(world.readFile("args"), "[" + c.passwordWord + "]\n[" + c.clientName + "]\n");
        // A refused password is used up as well, so another attempt needs a new entry.
        EXPECT_FALSE(world.port.hasPassword(user, KEYBOARD));
        if (c.result == BIND_OK) {
            EXPECT_STREQ(world.bindingOf(KEYBOARD)->clientName, c.clientName.c_str());
            EXPECT_EQ(world.port.broadcasts().at(0).userName, c.clientName);
        }
        // The supplied text must not show up in the log whether it was accepted or refused.
        // Without a password there is nothing to search for.
        if (c.password) {
            EXPECT_EQ(log.text().find(*c.password), std::string::npos);
        }
    }
}

// Texts from clients reach the command unchanged, one word each, and run nothing.
TEST(Binding, HostileClientIdIsOneWord) {
    BindingWorld world;
    // Mixes spaces, quotes, separators and two command substitutions. Had the shell evaluated the
    // text, touch would have created the marker file checked below.
    std::string hostile = "a b'c\"d;e$(touch " + world.path("pwned") + ")`id`|&";
    uint16_t user = world.port.connect(hostile);
    world.setKey("ClientAuthorization",
                 "printf '[%s]' $CLIENT_ID$ > " + world.path("args") + "; exit 1");
    bindDevice(user, KEYBOARD);
    EXPECT_EQ(world.readFile("args"), "[" + hostile + "]");
    EXPECT_FALSE(std::filesystem::exists(world.path("pwned")));
    EXPECT_EQ(deviceHolder(KEYBOARD), user);
}

// Requests that find no device, no connection, a device in use or an incomplete record end
// without a reply or a line.
TEST(Binding, IgnoredRequests) {
    BindingWorld world;
    CapturedLog log;
    uint16_t user = world.port.connect("alice");
    uint16_t other = world.port.connect("bob");
    // No device has address 999, and in the next call no connection has id 77.
    bindDevice(user, 999);
    bindDevice(77, KEYBOARD);
    EXPECT_TRUE(world.port.messages().empty());

    bindDevice(user, KEYBOARD);
    // Drops the messages of the successful bind, so that the check below sees only what the two
    // repeated requests add.
    world.port.clearMessages();
    bindDevice(other, KEYBOARD);
    bindDevice(user, KEYBOARD);
    EXPECT_TRUE(world.port.messages().empty());
    EXPECT_EQ(deviceHolder(KEYBOARD), user);

    world.addSecondDevice();
    // A zero vendor id makes the device record incomplete, which alone must stop the bind.
    world.setVendorId(BindingWorld::second, 0);
    bindDevice(other, BindingWorld::second);
    uint16_t gone = world.port.connect("carol", "");
    // The device is made complete again, so the empty address of carol's connection is the only
    // reason left to ignore her request.
    world.setVendorId(BindingWorld::second, 0x1234);
    bindDevice(gone, BindingWorld::second);
    EXPECT_TRUE(world.port.messages().empty());
    EXPECT_EQ(deviceHolder(BindingWorld::second), 0);
    EXPECT_EQ(world.bindings().size(), 1u);
    EXPECT_EQ(log.text().find("Error binding"), std::string::npos);
}

// The onBind hook gets the client's fields besides its own placeholders.
TEST(Binding, OnBindHook) {
    BindingWorld world;
    world.setKey("onBind", "printf '[%s]' $CLIENT_ID$ $CLIENT_IP$ $CONNECTION_ID$ $ADDRESS$ > " +
                               world.path("hook"));
    // Asks for a hook directly to find out whether this build runs them at all; if not, the test
    // is skipped instead of failing.
    if (findDeviceHook("onBind", 0x046d, 0xc31c, nullptr, "", 0, nullptr, nullptr, 0, nullptr) ==
        HOOK_NONE)
        GTEST_SKIP() << "device hooks are not run in this build";
    // The probe above may already have run the command. Its file has to go, or it would hide a
    // bind that never ran the hook.
    std::filesystem::remove(world.path("hook"));
    uint16_t user = world.port.connect("alice");
    bindDevice(user, KEYBOARD);
    EXPECT_EQ(world.readFile("hook"), "[alice][192.0.2.7][1][114]");
}

} // namespace

namespace {

// Where a paused bind stands when the removal runs: in its ClientAuthorization, or in the
// capture that follows it (the bind detaching kernel drivers); in both it has no binding yet.
enum class BindPause { Authorization, Capture };

// Runs bindDevice on its own thread and returns from the constructor once the bind has reached the
// chosen step or the wait has failed. The caller checks paused, performs the removal and calls
// resume. Declare it after its world, so that it is destroyed, and the thread joined, while the
// world still exists.
struct PausedBind {
    PausedBind(BindingWorld& world, uint16_t user, BindPause pause) : world(world), pause(pause) {
        // The command creates "started" and waits for "go" before granting. For the capture case
        // no command is set, so authorization passes and the bind stops at the paused getDriver
        // call. Either way the pause has to be in place before the thread starts.
        if (pause == BindPause::Authorization)
            world.setKey("ClientAuthorization", "touch " + world.path("started") + "; " +
                                                    world.commandWaitingFor("go") + "; exit 1");
        else
            usbfs().pauseCalls("getDriver");
        // The user id is copied because the parameter ends with the constructor, while the thread
        // runs on.
        thread = std::thread([&world, user] { bindDevice(user, KEYBOARD); });
        if (pause == BindPause::Authorization)
            paused = world.waitForFile("started");
        else
            paused = usbfs().waitForPausedCalls(1);
    }
    // Returns only after the bind has finished, so its results can be checked straight away. It
    // can be called once, since a joined thread cannot be joined again.
    void resume() {
        if (pause == BindPause::Authorization)
            world.touch("go");
        else
            usbfs().resumeCalls("getDriver");
        thread.join();
    }
    // Covers a test that leaves early through a failed ASSERT: destroying a thread that is still
    // joinable would terminate the program.
    ~PausedBind() {
        if (thread.joinable()) resume();
    }
    SimUsbfs& usbfs() { return world.transfers.world.usbfs; }

    BindingWorld& world;
    BindPause pause;
    std::thread thread;
    // Tests assert this before they go on, since otherwise the removal would not be known to fall
    // inside the bind.
    bool paused = false;
};

// A bind whose device or connection goes away while it authorizes or captures leaves no
// binding.
TEST(BindingThreads, BindRacingRemoval) {
    for (BindPause pause : {BindPause::Authorization, BindPause::Capture}) {
        for (bool deviceGoes : {true, false}) {
            SCOPED_TRACE(pause == BindPause::Authorization ? "authorizing" : "capturing");
            SCOPED_TRACE(deviceGoes ? "device removed" : "connection removed");
            BindingWorld world;
            uint16_t user = world.port.connect("alice");
            PausedBind bind(world, user, pause);
            ASSERT_TRUE(bind.paused);
            // Neither removal can find a binding to release at this point, so the bind itself has
            // to notice the loss after it resumes.
            if (deviceGoes)
                unmanageDevice(KEYBOARD, 0);
            else
                world.port.removeClient(user);
            bind.resume();
            EXPECT_TRUE(world.bindings().empty());
            EXPECT_EQ(deviceHolder(KEYBOARD), 0);
            std::optional<RecordedMessage> reply = replyTo(world, user);
            // The bind may end silently or with an error, but must not report success.
            EXPECT_TRUE(!reply || reply->bindResult != BIND_OK);
            if (deviceGoes)
                EXPECT_FALSE(world.device(KEYBOARD));
            else
                EXPECT_EQ(world.device(KEYBOARD)->state, DEVICE_AVAILABLE);
        }
    }
}

// A connection's removal releases its bindings once while the client is listed and once
// after it is unlisted; a bind lists its binding only while its client is listed. Wherever
// the bind lists its binding among those steps, none outlives the connection.
TEST(BindingThreads, BindAmongConnectionRemovalSteps) {
    // Where the paused bind continues relative to the two releases and the unlisting of the
    // client.
    enum class Lists { BeforeFirstRelease, BetweenReleases, AfterClientUnlisted };
    struct Case {
        const char* name;
        BindPause pause;
        Lists lists;
    } cases[] = {
        {"authorized before the first release", BindPause::Authorization,
         Lists::BeforeFirstRelease},
        {"authorized between the releases", BindPause::Authorization, Lists::BetweenReleases},
        {"authorized after unlisting", BindPause::Authorization, Lists::AfterClientUnlisted},
        {"captured before the first release", BindPause::Capture, Lists::BeforeFirstRelease},
        {"captured between the releases", BindPause::Capture, Lists::BetweenReleases},
        {"captured after unlisting", BindPause::Capture, Lists::AfterClientUnlisted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingWorld world;
        uint16_t user = world.port.connect("alice");
        PausedBind bind(world, user, c.pause);
        ASSERT_TRUE(bind.paused);
        if (c.lists == Lists::BeforeFirstRelease) {
            bind.resume();
            EXPECT_EQ(deviceHolder(KEYBOARD), user) << "the bind completes";
        }
        releaseConnectionBindings(user);
        // The client is still listed, so this bind succeeds although one release has already run.
        // Only the second release can clean it up, which is why a connection's removal needs both.
        if (c.lists == Lists::BetweenReleases) {
            bind.resume();
            EXPECT_EQ(deviceHolder(KEYBOARD), user) << "the bind completes";
        }
        world.port.removeClient(user);
        // Has to follow removeClient: from then on no bind can list a new binding for this client,
        // so this pass finds whatever came after the first one.
        releaseConnectionBindings(user);
        // The client is gone by now and no further release follows, so the bind must give up and
        // free the device by itself.
        if (c.lists == Lists::AfterClientUnlisted) bind.resume();

        EXPECT_TRUE(world.bindings().empty());
        EXPECT_EQ(world.device(KEYBOARD)->state, DEVICE_AVAILABLE);
        // Once released, the device serves its next user.
        uint16_t next = world.port.connect("bob");
        // Goes beyond the state field: a device that still had some trace of the old bind could
        // not be taken by bob.
        bindDevice(next, KEYBOARD);
        EXPECT_EQ(deviceHolder(KEYBOARD), next);
    }
}

// Binds against connection removals releasing the connection's bindings at the same moment,
// staggered so that the removal may meet the bind at steps no pause reaches: no binding
// outlives its connection, and a device without a binding is not left in use.
TEST(BindingThreads, BindsAgainstConnectionRemovals) {
    // One world serves all rounds, so each round also depends on the one before it having freed
    // the keyboard.
    BindingWorld world;
    for (int round = 0; round < 30; round++) {
        uint16_t user = world.port.connect("alice");
        std::thread bind([&] { bindDevice(user, KEYBOARD); });
        std::thread removal([&] {
            // The delay grows from 0 to 1740 microseconds over the 30 rounds, moving the removal
            // through the bind. The round printed on failure gives the delay: round 10 means 600.
            std::this_thread::sleep_for(std::chrono::microseconds(60 * round));
            releaseConnectionBindings(user);
            world.port.removeClient(user);
            releaseConnectionBindings(user);
        });
        bind.join();
        removal.join();
        ASSERT_TRUE(world.bindings().empty()) << round;
        ASSERT_EQ(world.device(KEYBOARD)->state, DEVICE_AVAILABLE) << round;
    }
}

// Binds against the device's removal, staggered as above: no binding outlives the device.
TEST(BindingThreads, BindsAgainstDeviceRemovals) {
    for (int round = 0; round < 8; round++) {
        // The removal takes the keyboard out of the world, so unlike the test above each round
        // needs a new one.
        BindingWorld fresh;
        uint16_t user = fresh.port.connect("alice");
        std::thread bind([&] { bindDevice(user, KEYBOARD); });
        std::thread removal([&] {
            // Eight rounds cover delays from 0 to 1050 microseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(150 * round));
            unmanageDevice(KEYBOARD, 0);
        });
        bind.join();
        removal.join();
        ASSERT_TRUE(fresh.bindings().empty()) << round;
    }
}

} // namespace
