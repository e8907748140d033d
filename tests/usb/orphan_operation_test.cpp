/*
 * Sends operations to an address with no managed device behind it, once an address that was not in
 * use and once that of a device just removed. The test queues them through the normal entry point
 * and reads back the completions the callbacks recorded. Each operation's kind doubles as its id,
 * which is how a completion is matched to its request.
 */
#include "transfer_world.h"
#include "usb/engine/device_operation.h"
#include "usb/devices/device_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t NO_DEVICE = 999;

// Every kind addressed to a device that does not exist (or no longer does) is
// answered with -19 by its own kind of callback, from another thread, with its
// reply areas zeroed.
TEST(OrphanOperationThreads, EveryKindIsAnsweredWithNoDevice) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "device removed" : "no such device");
        TransferWorld world;
        uint32_t target = NO_DEVICE;
        if (removed) {
            unmanageDevice(TransferWorld::address, 0);
            target = TransferWorld::address;
        }
        // Two packets of 32 bytes fill the 64 iso bytes, and 12 result bytes per packet make 24.
        // The 0xee filling lets the zero checks tell a cleared area from an untouched one.
        std::vector<uint8_t> in(64, 0xee), iso(64, 0xee), results(24, 0xee), control(18, 0xee);
        std::vector<uint8_t> descriptors = isoDescriptors({32, 32});
        std::vector<DeviceOperation*> ops;
        for (uint32_t kind : {OP_CLEAR_HALT, OP_ABORT_ENDPOINT, OP_RESET_ENDPOINT, OP_RESET_DEVICE,
                              OP_SET_CONFIGURATION, OP_RECOVER_ENDPOINT})
            ops.push_back(stepOperation(kind, kind, 0x81));
        ops.push_back(bulkOperation(OP_BULK_TRANSFER, 0x81, 64, in.data()));
        ops.push_back(isoOperation(OP_ISO_TRANSFER, 0x83, descriptors, iso.data(), results.data()));
        ops.push_back(
            controlOperation(OP_CONTROL_TRANSFER, 0x80, 6, 0x0100, 0, 18, control.data()));
        for (uint32_t kind : {OP_ALLOC_STREAMS, OP_FREE_STREAMS}) {
            // Stream operations are filled in by hand; the test does not free the operation or its
            // endpoint array after queueing.
            DeviceOperation* op = newDeviceOperation(kind, 0);
            op->streamEndpointCount = 1;
            op->streamEndpoints = static_cast<uint8_t*>(malloc(1));
            op->streamEndpoints[0] = 0x81;
            op->streamsCallback = recordStreams;
            op->context = contextOf(kind);
            op->connectionId = 7;
            ops.push_back(op);
        }
        for (DeviceOperation* op : ops) {
            op->address = target;
            // 0 says that no device took the operation, yet its callback must still run.
            EXPECT_EQ(queueDeviceOperation(op), 0);
        }
        // Six step operations, three transfers and two stream requests make 11.
        ASSERT_TRUE(world.waitForCompletions(11));
        // Walks the kinds by value, so a value in this range that was not queued above fails the
        // size check.
        for (uint32_t kind = OP_CLEAR_HALT; kind <= OP_CONTROL_TRANSFER; kind++) {
            std::vector<Completion> done = world.completionsOf(kind);
            ASSERT_EQ(done.size(), 1u) << kind;
            EXPECT_EQ(done[0].status, -19) << kind;
            EXPECT_EQ(done[0].actualLength, 0u) << kind;
            EXPECT_NE(done[0].thread, std::this_thread::get_id()) << kind;
            bool carriesConnection = kind == OP_BULK_TRANSFER || kind == OP_ISO_TRANSFER ||
                                     kind == OP_CONTROL_TRANSFER || kind == OP_ALLOC_STREAMS ||
                                     kind == OP_FREE_STREAMS;
            if (carriesConnection) {
                EXPECT_EQ(done[0].connectionId, 7) << kind;
            }
        }
        auto zero = [](const std::vector<uint8_t>& v) {
            return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
        };
        EXPECT_TRUE(zero(in));
        EXPECT_TRUE(zero(iso));
        EXPECT_TRUE(zero(results));
        EXPECT_TRUE(zero(control));
    }
}

} // namespace
