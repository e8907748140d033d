/*
 * Runs device operations through the worker against a simulated usbfs and checks both what the
 * caller hears and what the device saw. A test queues operations, waits for the expected number of
 * completions, then reads the statuses and the recorded calls; reading earlier would race with the
 * worker. Where one TransferWorld serves several cases, the ids keep counting up and each wait
 * names the total so far. The last test takes the blocking path, where runSyncOperation returns
 * the status itself.
 */
#include "transfer_world.h"
#include "usb/engine/device_operation.h"
#include "usb/engine/sync_wait.h"
#include "usb/engine/transfer_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string node = TransferWorld::node;

// Position of the first call equal to `call` at or after `from`; npos when there is none.
size_t findCall(const std::vector<std::string>& calls, const std::string& call, size_t from = 0) {
    // The search includes `from` itself, so passing back a found position finds the same call
    // again; callers that chain searches look for a different text each time.
    for (size_t i = from; i < calls.size(); i++)
        if (calls[i] == call) return i;
    return std::string::npos;
}

TEST(DeviceWorkerThreads, OperationsStartInQueueOrder) {
    TransferWorld world;
    world.setUrbSizes(SMALL_URB_BYTES, SMALL_ISO_URB_BYTES);
    // No responder: the transfer's URBs stay out, and the steps behind it still run.
    std::vector<uint8_t> data(40000);
    // At the small URB size these 40000 bytes go out as three URBs, which the loop at the end
    // completes one by one.
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 40000, data.data())), 1);
    // The id doubles as the endpoint, so every reset leaves a call text of its own: id 20 shows up
    // as endpoint 14 in hexadecimal.
    for (uint32_t id = 2; id <= 20; id++)
        ASSERT_EQ(queueDeviceOperation(stepOperation(OP_RESET_ENDPOINT, id, id)), 1);
    // Ids 2 to 20 make 19 completions; the transfer's is still missing because its URBs are out.
    ASSERT_TRUE(world.waitForCompletions(19));

    std::vector<SimCall> records = world.world.usbfs.callRecords();
    std::vector<std::string> calls;
    size_t lastSubmit = 0;
    for (size_t i = 0; i < records.size(); i++) {
        calls.push_back(records[i].text());
        // Ends as the index of the last submission, where the search for the resets starts: each
        // must lie behind the whole transfer, not just behind its first URB.
        if (records[i].op == "submitUrb") lastSubmit = i;
    }
    size_t at = lastSubmit;
    for (uint32_t id = 2; id <= 20; id++) {
        char call[64];
        snprintf(call, sizeof call, "resetEndpoint %s %02x", node.c_str(), id);
        size_t next = findCall(calls, call, at);
        ASSERT_NE(next, std::string::npos) << call << " after the transfer's URBs";
        at = next;
    }
    std::vector<Completion> done = world.completions();
    ASSERT_EQ(done.size(), 19u);
    for (size_t i = 0; i < done.size(); i++) {
        EXPECT_EQ(done[i].id, i + 2);
        EXPECT_EQ(done[i].status, 0);
        EXPECT_EQ(done[i].thread, done[0].thread) << "control steps complete on the worker";
    }

    // The transfer completes later, on another thread.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(world.world.usbfs.completeUrb(node, 0x81, SimUrbReply{}));
    ASSERT_TRUE(world.waitForCompletions(20));
    Completion transfer = world.completions()[19];
    EXPECT_EQ(transfer.id, 1u);
    EXPECT_EQ(transfer.actualLength, 40000u);
    EXPECT_NE(transfer.thread, done[0].thread);
}

// The device is reset first, then configured, then given one setInterface per alternate setting,
// and a failure ends the sequence. With alternates {0, 2}, interface 0 takes setting 0, and
// interface 1, which the device lacks, gives -EINVAL.
TEST(DeviceWorkerThreads, SetConfiguration) {
    struct Case {
        const char* title;
        uint8_t configuration;
        std::vector<uint8_t> alternates;
        const char* failOp; // injected EIO, or null
        int32_t result;
        std::vector<std::string> calls; // resets, configurations and interface settings
    } cases[] = {
        {"configuration 0 only resets", 0, {}, nullptr, 0, {"resetDevice"}},
        {"no interfaces: reset and configuration",
         1,
         {},
         nullptr,
         0,
         {"resetDevice", "setConfiguration 1"}},
        {"one alternate setting",
         1,
         {0},
         nullptr,
         0,
         {"resetDevice", "setConfiguration 1", "setInterface 0 0"}},
        {"a missing interface fails with its errno",
         1,
         {0, 2},
         nullptr,
         -EINVAL,
         {"resetDevice", "setConfiguration 1", "setInterface 0 0", "setInterface 1 2"}},
        {"failed reset stops", 1, {0}, "resetDevice", -1, {"resetDevice", "resetDevice"}},
        {"failed configuration stops",
         1,
         {0},
         "setConfiguration",
         -1,
         {"resetDevice", "setConfiguration 1", "setConfiguration 1"}},
    };
    uint32_t id = 0;
    TransferWorld world;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The call log grows across cases, so only entries from this index on belong to the
        // current one.
        size_t before = world.world.usbfs.calls().size();
        // EBUSY twice: the step retries once, a second later, then fails.
        if (c.failOp) world.world.usbfs.failNext(c.failOp, EBUSY, 2);
        DeviceOperation* op = stepOperation(OP_SET_CONFIGURATION, ++id);
        op->configuration = c.configuration;
        op->interfaceCount = static_cast<uint8_t>(c.alternates.size());
        op->alternateSettings = c.alternates.data();
        ASSERT_EQ(queueDeviceOperation(op), 1);
        ASSERT_TRUE(world.waitForCompletions(id));
        EXPECT_EQ(world.completions().back().status, c.result);
        std::vector<SimCall> all = world.world.usbfs.callRecords();
        std::vector<std::string> steps;
        for (size_t i = before; i < all.size(); i++) {
            const SimCall& call = all[i];
            // Claims and releases of interfaces are left out here; the claimed set is checked at
            // the end of the case instead.
            if (call.op != "resetDevice" && call.op != "setConfiguration" &&
                call.op != "setInterface")
                continue;
            EXPECT_EQ(call.node, node);
            steps.push_back(call.argument.empty() ? call.op : call.op + " " + call.argument);
        }
        EXPECT_EQ(steps, c.calls);
        // Interfaces are claimed again whatever the outcome.
        EXPECT_EQ(world.world.usbfs.claimedInterfaces(node), std::vector<unsigned>{0});
    }
}

TEST(DeviceWorkerThreads, RecoverEndpointCompletesWithZeroWhateverFails) {
    TransferWorld world;
    // Both halves are made to fail, so a status of 0 shows that neither error reaches the caller.
    world.world.usbfs.failNext("resetEndpoint", EIO);
    world.world.usbfs.failNext("clearHalt", EIO);
    ASSERT_EQ(queueDeviceOperation(stepOperation(OP_RECOVER_ENDPOINT, 1, 0x81)), 1);
    ASSERT_TRUE(world.waitForCompletions(1));
    EXPECT_EQ(world.completions()[0].status, 0);
    std::vector<std::string> calls = world.world.usbfs.calls();
    size_t reset = findCall(calls, "resetEndpoint " + node + " 81");
    ASSERT_NE(reset, std::string::npos);
    // Searching from the reset's position checks the order too: the halt is cleared after the
    // reset, even though that failed.
    EXPECT_NE(findCall(calls, "clearHalt " + node + " 81", reset), std::string::npos);
}

// An injected EIO comes back as plain -1, not as its errno, while the unknown kind 42 is answered
// with -22.
TEST(DeviceWorkerThreads, ControlStepResults) {
    struct Case {
        uint32_t kind;
        uint32_t endpoint;
        const char* failOp;
        int32_t result;
    } cases[] = {
        {OP_CLEAR_HALT, 0x81, nullptr, 0},
        {OP_CLEAR_HALT, 0x81, "clearHalt", -1},
        {OP_RESET_ENDPOINT, 0x02, nullptr, 0},
        {OP_RESET_ENDPOINT, 0x02, "resetEndpoint", -1},
        {OP_RESET_DEVICE, 0, nullptr, 0},
        {OP_ABORT_ENDPOINT, 0x81, nullptr, 0},
        {42, 0, nullptr, -22},
    };
    TransferWorld world;
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " " << (c.failOp ? c.failOp : ""));
        if (c.failOp) world.world.usbfs.failNext(c.failOp, EIO);
        ASSERT_EQ(queueDeviceOperation(stepOperation(c.kind, ++id, c.endpoint)), 1);
        ASSERT_TRUE(world.waitForCompletions(id));
        EXPECT_EQ(world.completions().back().status, c.result);
    }
}

TEST(DeviceWorkerThreads, ClearHaltAbortsTheEndpointFirst) {
    TransferWorld world;
    std::vector<uint8_t> data(64);
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 64, data.data())), 1);
    // The URB must be in flight before the clear-halt is queued, so that there is something to
    // discard.
    ASSERT_TRUE(world.world.usbfs.waitForPending(node, 0x81, 1));
    ASSERT_EQ(queueDeviceOperation(stepOperation(OP_CLEAR_HALT, 2, 0x81)), 1);
    ASSERT_TRUE(world.waitForCompletions(2));
    // The aborted transfer has been reported, once, by the time the clear-halt is complete.
    EXPECT_EQ(world.completionsOf(1).size(), 1u);
    EXPECT_EQ(world.completionsOf(1)[0].status, -ENOENT);
    EXPECT_EQ(world.completionsOf(2)[0].status, 0);
    std::vector<std::string> calls = world.world.usbfs.calls();
    size_t discard = findCall(calls, "discardUrb " + node);
    ASSERT_NE(discard, std::string::npos);
    EXPECT_NE(findCall(calls, "clearHalt " + node + " 81", discard), std::string::npos);
}

TEST(DeviceWorkerThreads, Streams) {
    TransferWorld world;
    for (uint32_t kind : {OP_ALLOC_STREAMS, OP_FREE_STREAMS}) {
        DeviceOperation* op = newDeviceOperation(kind, TransferWorld::address);
        op->streamCount = 4;
        op->streamEndpointCount = 2;
        // Unlike alternateSettings above, which points into the test's own vector, this list comes
        // from malloc, and the test does not free it after queueing.
        op->streamEndpoints = static_cast<uint8_t*>(malloc(2));
        op->streamEndpoints[0] = 0x81;
        op->streamEndpoints[1] = 0x02;
        op->streamsCallback = recordStreams;
        op->context = contextOf(kind);
        op->connectionId = 9;
        ASSERT_EQ(queueDeviceOperation(op), 1);
    }
    ASSERT_TRUE(world.waitForCompletions(2));
    std::vector<Completion> done = world.completions();
    // Allocation reports the number of streams, here the 4 asked for, while freeing reports 0.
    EXPECT_EQ(done[0].status, 4);
    EXPECT_EQ(done[0].connectionId, 9);
    EXPECT_EQ(done[1].status, 0);
    std::vector<std::string> calls = world.world.usbfs.calls();
    EXPECT_NE(findCall(calls, "allocStreams " + node + " 4 81,02"), std::string::npos);
    EXPECT_NE(findCall(calls, "freeStreams " + node + " 81,02"), std::string::npos);
}

TEST(DeviceWorkerThreads, SynchronousOperationWaitsForItsResult) {
    TransferWorld world;
    DeviceOperation* reset = newDeviceOperation(OP_RESET_DEVICE, TransferWorld::address);
    EXPECT_EQ(runSyncOperation(reset), 0);
    world.world.usbfs.failNext("resetDevice", EIO);
    EXPECT_EQ(runSyncOperation(newDeviceOperation(OP_RESET_DEVICE, TransferWorld::address)), -1);
    // No such device: the answer comes from another thread, and the caller still waits for it.
    EXPECT_EQ(runSyncOperation(newDeviceOperation(OP_RESET_DEVICE, 999)), -19);
}

} // namespace
