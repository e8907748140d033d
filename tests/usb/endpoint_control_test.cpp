/*
 * Checks the endpoint and device steps called directly, the configured hooks that can take a
 * step's place, and the same steps run as queued operations. Most tests note the length of the
 * usbfs call log, run a step, then check its result against the calls added since, which stepCalls
 * filters. From a step with a hook, 1 means that the hook ran instead, and negative values are
 * failures. The last test runs a reset on a second thread and holds its hook open through files in
 * a TempDir while the main thread tries the locks.
 */
#include "captured_log.h"
#include "core/config_store.h"
#include "core/text.h"
#include "transfer_world.h"
#include "usb/engine/device_operation.h"
#include "usb/devices/device_record.h"
#include "usb/engine/endpoint_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const INFO = "LOG_INFO   ";
const std::string node = TransferWorld::node;
constexpr uint32_t address = TransferWorld::address;

// The keyboard's usbfs calls since `from` of the kinds these steps make, node path left out.
std::vector<std::string> stepCalls(TransferWorld& world, size_t from) {
    static const std::set<std::string> kinds = {
        "releaseInterface", "claimInterface", "resetDevice", "setConfiguration",
        "clearHalt",        "resetEndpoint",  "setInterface"};
    std::vector<SimCall> calls = world.world.usbfs.callRecords();
    std::vector<std::string> steps;
    // `from` is taken from the size of calls() but indexes callRecords(), so both must list the
    // same calls in the same order.
    for (size_t i = from; i < calls.size(); i++) {
        const SimCall& call = calls[i];
        if (!kinds.count(call.op)) continue;
        // A call to another device keeps its node, so it cannot pass for one of the keyboard's in
        // a comparison.
        if (call.node != node)
            steps.push_back(call.text());
        else
            steps.push_back(call.argument.empty() ? call.op : call.op + " " + call.argument);
    }
    return steps;
}

void setProduct(const char* product) {
    // The list mutex covers both the lookup and the write, so the record cannot leave the list in
    // between.
    MutexLock lock(deviceList->mutex);
    DeviceRecord* record = findDeviceLocked(address);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_NE(record, nullptr);
    copyText(record->product, product);
}

struct Step {
    const char* hookKey;
    std::function<int32_t()> run;
    const char* ownCall; // the usbfs call the step itself makes
};

const Step steps[] = {
    {"onClearHalt", [] { return clearHalt(address, 0x81); }, "clearHalt 81"},
    {"onResetEp", [] { return resetEndpoint(address, 0x02); }, "resetEndpoint 02"},
    {"onReset", [] { return resetDevice(address); }, "resetDevice"},
    {"onSetConfiguration", [] { return syncSetConfig(address, 1); }, "setConfiguration 1"},
};

TEST(EndpointControl, StepsOfferedToTheirHook) {
    // A hook that ran gives 1 even when its command exits with 1, and a hook that failed gives -1;
    // in neither case does the step run. With `#continue` at the end of the command the step
    // follows the hook, and the result is the step's own 0.
    struct Variant {
        const char* title;
        const char* command; // null: no hook configured
        int32_t result;
        bool ownStep;
    } variants[] = {
        {"no hook", nullptr, 0, true},
        {"a hook that ran takes the step's place", "exit 1", 1, false},
        {"a hook that failed", "printf 1 > /x/bConfigurationValue", -1, false},
        {"a hook that continues", "true #continue", 0, true},
    };
    TransferWorld world;
    for (const Step& step : steps) {
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string(step.hookKey) + ": " + v.title);
            if (v.command) world.world.setKey(step.hookKey, v.command);
            size_t before = world.world.usbfs.calls().size();
            CapturedLog log;
            EXPECT_EQ(step.run(), v.result);
            std::vector<std::string> calls = stepCalls(world, before);
            // Looked for anywhere among the calls, since a reset or set-configuration also
            // releases and claims interfaces around itself.
            bool ownStep = std::find(calls.begin(), calls.end(), step.ownCall) != calls.end();
            EXPECT_EQ(ownStep, v.ownStep);
            if (v.command && v.result != -1) {
                std::string suffix = v.ownStep ? ", continuing" : "";
                EXPECT_TRUE(log.hasLine(INFO, std::string("Executed \"") + v.command + "\" for " +
                                                  step.hookKey + suffix))
                    << log.text();
            }
            // Takes the hook away again, so that it cannot act on the later steps.
            removeProperty(step.hookKey);
        }
    }
}

TEST(EndpointControl, ResetHookSeesTheProductText) {
    TransferWorld world;
    // `:` is the shell's no-op, so these commands do nothing but carry a text that tells them
    // apart in the log.
    world.world.setKey("onClearHalt.046d", ": vendor clear halt");
    world.world.setKey("onReset.046d", ": vendor reset");
    // The keyboard's own product text: the vendor key applies.
    {
        CapturedLog log;
        EXPECT_EQ(resetDevice(address), 1);
        EXPECT_TRUE(log.hasLine(INFO, "Executed \": vendor reset\" for onReset.046d"))
            << log.text();
    }
    // A wheel of the same vendor is never reset: the built-in empty command runs instead.
    setProduct("Driving Force GT");
    size_t before = world.world.usbfs.calls().size();
    CapturedLog log;
    // An empty command still counts as a hook that ran: the result is 1 and no reset reaches
    // usbfs. The key in the log names vendor and product, and it wins over the vendor key set
    // above.
    EXPECT_EQ(resetDevice(address), 1);
    EXPECT_TRUE(log.hasLine(INFO, "Executed \"\" for onReset.046d.c31c")) << log.text();
    EXPECT_EQ(stepCalls(world, before), std::vector<std::string>{});
    // Other steps have no built-in for it.
    EXPECT_EQ(clearHalt(address, 0x81), 1);
    EXPECT_TRUE(log.hasLine(INFO, "Executed \": vendor clear halt\" for onClearHalt.046d"))
        << log.text();
}

TEST(EndpointControl, BusyDeviceIsTriedOnceMore) {
    struct Case {
        const char* op;
        std::function<int32_t()> run;
        std::string line;
    } cases[] = {
        {"resetDevice", [] { return resetDevice(address); },
         "Resetting device 114 but it was busy, trying again in 1 sec"},
        {"setConfiguration", [] { return syncSetConfig(address, 1); },
         "Setting configuration 1 for device 114 but it was busy, trying again in 1 sec"},
    };
    TransferWorld world;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // With one EBUSY the second try succeeds and gives 0; with two, both tries fail and the
        // result is -1. Either way there are two calls, and the injected failures are used up
        // before the next round.
        for (int busy : {1, 2}) {
            world.world.usbfs.failNext(c.op, EBUSY, busy);
            size_t before = world.world.usbfs.calls().size();
            CapturedLog log;
            EXPECT_EQ(c.run(), busy == 1 ? 0 : -1);
            EXPECT_TRUE(log.hasLine(INFO, c.line)) << log.text();
            std::vector<std::string> calls = stepCalls(world, before);
            EXPECT_EQ(
                std::count_if(calls.begin(), calls.end(),
                              [&](const std::string& call) { return call.rfind(c.op, 0) == 0; }),
                2);
        }
        // Another error is not retried.
        world.world.usbfs.failNext(c.op, EIO);
        size_t before = world.world.usbfs.calls().size();
        CapturedLog log;
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(log.text(), "");
        std::vector<std::string> calls = stepCalls(world, before);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [&](const std::string& call) { return call.rfind(c.op, 0) == 0; }),
                  1);
    }
}

// The cases build on each other: each starts from the configuration and the claimed interfaces
// that the one before it left. After unconfiguring, only interface 0 is claimed, so the next case
// releases only interface 0.
TEST(EndpointControl, InterfacesReleasedAndClaimedAroundTheStep) {
    struct Case {
        const char* title;
        std::function<int32_t()> run;
        const char* failOp; // injected EIO once
        int32_t result;
        // Calls in exact order; an empty list means that they are not compared. A release that
        // fails ends the releasing, so interface 1 is not tried, but the step still runs and both
        // interfaces are claimed.
        std::vector<std::string> calls;
        // Kept in one byte: for 0x103 usbfs is handed all of 259, while the record keeps 259 - 256
        // = 3.
        uint8_t configuration; // currentConfiguration afterwards
    } cases[] = {
        {"configuration 1 to start from",
         [] { return syncSetConfig(address, 1); },
         nullptr,
         0,
         {},
         1},
        {"set configuration 2",
         [] { return syncSetConfig(address, 2); },
         nullptr,
         0,
         {"releaseInterface 0", "releaseInterface 1", "setConfiguration 2", "claimInterface 0",
          "claimInterface 1"},
         2},
        {"unconfigure: nothing to claim afterwards",
         [] { return syncSetConfig(address, -1); },
         nullptr,
         0,
         {"releaseInterface 0", "releaseInterface 1", "setConfiguration -1", "claimInterface 0"},
         NO_CONFIGURATION},
        {"a failed configuration is still recorded",
         [] { return syncSetConfig(address, 0x103); },
         "setConfiguration",
         -1,
         {"releaseInterface 0", "setConfiguration 259", "claimInterface 0"},
         3},
        {"back to configuration 1", [] { return syncSetConfig(address, 1); }, nullptr, 0, {}, 1},
        {"reset whose interface 0 is not released",
         [] { return resetDevice(address); },
         "releaseInterface",
         0,
         {"releaseInterface 0", "resetDevice", "claimInterface 0", "claimInterface 1"},
         1},
        {"a failed reset still claims",
         [] { return resetDevice(address); },
         "resetDevice",
         -1,
         {"releaseInterface 0", "releaseInterface 1", "resetDevice", "claimInterface 0",
          "claimInterface 1"},
         1},
    };
    TransferWorld world;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.failOp) world.world.usbfs.failNext(c.failOp, EIO);
        size_t before = world.world.usbfs.calls().size();
        EXPECT_EQ(c.run(), c.result);
        if (!c.calls.empty()) {
            EXPECT_EQ(stepCalls(world, before), c.calls);
        }
        EXPECT_EQ(world.world.device(address)->currentConfiguration, c.configuration);
    }
}

TEST(EndpointControl, DeviceNotListed) {
    TransferWorld world;
    EXPECT_EQ(clearHalt(999, 0x81), -19);
    EXPECT_EQ(abortAndClearHalt(999, 0x81), -19);
    EXPECT_EQ(resetEndpoint(999, 0x81), -19);
    EXPECT_EQ(resetDevice(999), -19);
    EXPECT_EQ(syncSetConfig(999, 1), -19);
    // Aborting on a device that is not listed counts as done and gives 0, unlike the steps above.
    EXPECT_EQ(abortEndpoint(999, 0x81), 0);
}

// A set-configuration hook that writes bConfigurationValue ends in syncSetConfig again; that
// nested call goes to usbfs instead of running the hook once more.
TEST(EndpointControl, SetConfigurationHookDoesNotRecurse) {
    TransferWorld world;
    world.world.setKey("onSetConfiguration", "echo 3 > $DEVPATH$/bConfigurationValue");
    size_t before = world.world.usbfs.calls().size();
    // The hook's 1 is returned and the 2 asked for is never set: the device ends up in the hook's
    // configuration 3.
    EXPECT_EQ(syncSetConfig(address, 2), 1);
    std::vector<std::string> calls = stepCalls(world, before);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setConfiguration 3"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setConfiguration 2"), 0);
    EXPECT_EQ(world.world.usbfs.configuration(node), 3);

    // The same on the worker: the operation's set-configuration is the hook's 1.
    DeviceOperation* op = stepOperation(OP_SET_CONFIGURATION, 1);
    op->configuration = 2;
    world.world.setKey("onSetConfiguration", "echo 4 > $DEVPATH$/bConfigurationValue");
    ASSERT_EQ(queueDeviceOperation(op), 1);
    ASSERT_TRUE(world.waitForCompletions(1));
    EXPECT_EQ(world.completions()[0].status, 1);
    EXPECT_EQ(world.world.usbfs.configuration(node), 4);
    // The nested call updates the record as well as the simulated device.
    EXPECT_EQ(world.world.device(address)->currentConfiguration, 4);
}

TEST(EndpointControl, OperationCountsBoundedByTheirSpace) {
    // EINVAL is 22 on Linux, so all three cases end in the same status and the reset count tells
    // them apart: 16 interfaces pass the check, the device is reset and interface 1 then fails,
    // while the other two are turned down before the reset.
    struct Case {
        const char* title;
        uint8_t interfaceCount;
        bool settings;
        int32_t result;
        size_t resets;
    } cases[] = {
        {"16 interfaces", 16, true, -EINVAL, 1}, // the keyboard has one: interface 1 fails
        {"more than the request carries", 17, true, -22, 0},
        {"a count without settings", 1, false, -22, 0},
    };
    TransferWorld world;
    // Sixteen entries, one fewer than a count of 17 claims, so that count has to be refused before
    // the list is read to its end.
    std::vector<uint8_t> settings(16, 0);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        size_t before = world.world.usbfs.calls().size();
        DeviceOperation* op = stepOperation(OP_SET_CONFIGURATION, ++id);
        op->configuration = 1;
        op->interfaceCount = c.interfaceCount;
        op->alternateSettings = c.settings ? settings.data() : nullptr;
        ASSERT_EQ(queueDeviceOperation(op), 1);
        ASSERT_TRUE(world.waitForCompletions(id));
        EXPECT_EQ(world.completions().back().status, c.result);
        std::vector<std::string> calls = stepCalls(world, before);
        EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), "resetDevice")),
                  c.resets);
    }
    // A stream operation whose endpoint list is missing reaches no ioctl.
    DeviceOperation* streams = newDeviceOperation(OP_ALLOC_STREAMS, address);
    streams->streamCount = 4;
    // The count says 2 endpoints, but streamEndpoints is not set here.
    streams->streamEndpointCount = 2;
    streams->streamsCallback = recordStreams;
    streams->context = contextOf(++id);
    size_t beforeStreams = world.world.usbfs.calls().size();
    ASSERT_EQ(queueDeviceOperation(streams), 1);
    ASSERT_TRUE(world.waitForCompletions(id));
    EXPECT_EQ(world.completions().back().status, -22);
    std::vector<std::string> calls = world.world.usbfs.calls();
    EXPECT_EQ(
        std::count_if(calls.begin() + beforeStreams, calls.end(),
                      [](const std::string& call) { return call.rfind("allocStreams", 0) == 0; }),
        0);

    // A reset hook that ran ends the operation with its 1 and no configuration step.
    world.world.setKey("onReset", "true");
    size_t before = world.world.usbfs.calls().size();
    DeviceOperation* op = stepOperation(OP_SET_CONFIGURATION, ++id);
    op->configuration = 2;
    ASSERT_EQ(queueDeviceOperation(op), 1);
    ASSERT_TRUE(world.waitForCompletions(id));
    EXPECT_EQ(world.completions().back().status, 1);
    EXPECT_EQ(stepCalls(world, before), std::vector<std::string>{});
}

// A directory of its own for the files by which the test and the hook signal each other, removed
// with its contents at the end of the scope.
class TempDir {
  public:
    TempDir() {
        // A writable array, not a pointer to the literal, because mkdtemp replaces the X's in
        // place.
        char name[] = "/tmp/tlhookstepXXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

bool waitForFile(const std::string& path) {
    // Gives up after 2000 pauses of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000; i++) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// While a hook runs, the device list and the configuration stay open to every other thread.
TEST(EndpointControlThreads, HookRunsWithNoLockHeld) {
    TransferWorld world;
    TempDir dir;
    // The hook creates `running` and then waits for `go`, for at most 600 pauses of 0.1 seconds,
    // so it ends on its own after about a minute if `go` never comes.
    std::string command = "touch " + dir.path + "/running; i=0; while [ ! -e " + dir.path +
                          "/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
    world.world.setKey("onReset", command);
    int32_t result = 0;
    // `result` is written by this thread and read only after the join, so it needs no lock.
    std::thread step([&] { result = resetDevice(address); });
    ASSERT_TRUE(waitForFile(dir.path + "/running"));
    bool listFree = false;
    for (int i = 0; i < 2000 && !listFree; i++) {
        // With try_lock, a mutex held for the hook's whole run fails the test after about 20
        // seconds instead of blocking it. It is repeated because one attempt can meet a thread
        // that holds the mutex for a moment.
        listFree = deviceList->mutex.try_lock();
        if (listFree)
            deviceList->mutex.unlock();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listFree);
    EXPECT_TRUE(world.world.device(address));
    EXPECT_TRUE(getRawProperty("onReset", nullptr));
    EXPECT_TRUE(setProperty("EndpointControlProbe", "1"));
    removeProperty("EndpointControlProbe");
    // The fopen below is what creates `go`, so nothing has released the hook during the checks
    // above.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/go"));
    FILE* go = fopen((dir.path + "/go").c_str(), "we");
    ASSERT_NE(go, nullptr);
    fclose(go);
    step.join();
    EXPECT_EQ(result, 1);
}

} // namespace
