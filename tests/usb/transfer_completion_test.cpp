/*
 * Drives transfers through the device engine against a simulated usbfs node and checks the answer
 * a request gets: status, byte count and what is left in the reply buffer. A typical test queues
 * an operation, waits until its URBs are out, lets the simulator answer, refuse, hold or lose
 * them, and then waits for the recorded completion. Reply buffers mostly start with stale bytes
 * while the simulated device delivers 0xab, so device data, zeroed tail and untouched memory can
 * be told apart. The waits matter because submission and completion happen on other threads.
 */
#include "captured_log.h"
#include "core/byte_order.h"
#include "transfer_world.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/engine/transfer_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string node = TransferWorld::node;
constexpr uint8_t STALE = 0xee; // what a reused buffer held before

// The range is half open, and an empty one passes: a complete IN transfer checks its tail from
// 40000 to 40000. The caller must keep `to` within the buffer.
bool allBytes(const std::vector<uint8_t>& data, size_t from, size_t to, uint8_t value) {
    for (size_t i = from; i < to; i++)
        if (data[i] != value) return false;
    return true;
}

// The default of -1 names no byte count, and the URB then counts as moved in full: three such
// replies complete a 40000-byte transfer.
SimUrbReply reply(int32_t status, int32_t actual = -1) {
    SimUrbReply r;
    r.status = status;
    r.actualLength = actual;
    return r;
}

// Bulk transfers of 40000 bytes in three small URBs; the device holds each URB until the
// case answers it. What the transfer reports, and which reply bytes are the device's.
TEST(TransferCompletionThreads, BulkOutcomes) {
    // 40000 bytes split into URBs of 16384, 16384 and 7232 bytes. A short or failed URB ends the
    // transfer, and the URBs behind it are cancelled without a reply from the case. With URB 0
    // full and 10 bytes in URB 1, the transfer reports 16384 + 10 = 16394 and status 0. A failed
    // URB adds nothing to the count: the EREMOTEIO case claims 16384 bytes moved but the transfer
    // reports 0.
    struct Case {
        const char* title;
        uint8_t endpoint;
        std::vector<SimUrbReply> replies; // URBs 0, 1, 2 in order; fewer: the kernel cancels
        int32_t status;
        uint32_t actualLength;
        size_t deviceBytes; // IN: bytes that hold the device's data, the rest zeroed
    } cases[] = {
        {"IN complete", 0x81, {reply(0), reply(0), reply(0)}, 0, 40000, 40000},
        {"IN ends short in URB 0", 0x81, {reply(0, 100)}, 0, 100, 100},
        {"IN ends short in URB 1", 0x81, {reply(0), reply(0, 10)}, 0, 16394, 16394},
        {"IN stall in URB 1", 0x81, {reply(0), reply(-EPIPE, 0)}, -EPIPE, 16384, 16384},
        {"OUT complete", 0x02, {reply(0), reply(0), reply(0)}, 0, 40000, 0},
        {"OUT stall in URB 1 is not hidden by the cancellation after it",
         0x02,
         {reply(0), reply(-EPIPE, 0)},
         -EPIPE,
         16384,
         0},
        {"OUT that ends with EREMOTEIO fails", 0x02, {reply(-EREMOTEIO, 16384)}, -EREMOTEIO, 0, 0},
    };
    TransferWorld world;
    world.setUrbSizes(SMALL_URB_BYTES, SMALL_ISO_URB_BYTES);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<uint8_t> data(40000, STALE);
        ASSERT_EQ(queueDeviceOperation(bulkOperation(++id, c.endpoint, 40000, data.data())), 1);
        // All three URBs must be out before the first reply, or the cancellation after a short or
        // stalled URB would have nothing behind it to cancel.
        ASSERT_TRUE(world.world.usbfs.waitForPending(node, c.endpoint, 3));
        for (const SimUrbReply& r : c.replies)
            ASSERT_TRUE(world.world.usbfs.completeUrb(node, c.endpoint, r));
        ASSERT_TRUE(world.waitForCompletions(id));
        EXPECT_EQ(world.world.usbfs.pendingUrbs(node, c.endpoint), 0u);
        std::vector<Completion> done = world.completionsOf(id);
        // One completion for three URBs: the transfer is answered as a whole, after the last of
        // them is back.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, c.status);
        EXPECT_EQ(done[0].actualLength, c.actualLength);
        if (c.endpoint & 0x80) {
            // The two checks meet at deviceBytes, so they pin the exact border between the
            // device's data and the zeroed rest.
            EXPECT_TRUE(allBytes(data, 0, c.deviceBytes, 0xab));
            EXPECT_TRUE(allBytes(data, c.deviceBytes, data.size(), 0)) << "stale bytes sent";
        }
    }
}

// The URB type of a bulk operation comes from the client: whatever byte it holds, the URBs
// are accounted and freed as the bulk transfer's, whose buffers belong to the request (IN: the
// reply, OUT: the request's copy), never as a control transfer's own buffers.
TEST(TransferCompletionThreads, BulkCleanUpIgnoresTheUrbTypeByte) {
    TransferWorld world;
    world.world.usbfs.setResponder(node, [](const SimSubmittedUrb&) { return SimUrbReply{}; });
    uint32_t id = 0;
    // In usbfs 2 is the control type and 0 the isochronous one, while 4 and 255 name no type
    // there. Each is tried in both directions, because the reply buffer and the request's copy are
    // handled differently.
    for (uint8_t urbType : {0, 2, 4, 255}) {
        for (uint8_t endpoint : {0x81, 0x02}) {
            SCOPED_TRACE(testing::Message()
                         << "URB type " << int(urbType) << " endpoint " << int(endpoint));
            // A zero setup packet (wLength 0) that a control submission would take.
            std::vector<uint8_t> data(16, 0);
            // The transfer covers the first 8 bytes only. The 8 bytes of 0x11 behind it are a
            // guard that shows a write beyond the requested length.
            std::fill(data.begin() + 8, data.end(), 0x11);
            DeviceOperation* op = bulkOperation(++id, endpoint, 8, data.data());
            op->urbType = urbType;
            ASSERT_EQ(queueDeviceOperation(op), 1);
            ASSERT_TRUE(world.waitForCompletions(id));
            // The status is left open here; what counts is a single answer and an intact guard.
            EXPECT_EQ(world.completionsOf(id).size(), 1u);
            EXPECT_TRUE(allBytes(data, 8, 16, 0x11)) << "written past the transfer";
        }
    }
}

// The same when the device is removed while such a URB is out and never comes back.
TEST(TransferCompletionThreads, RemovalIgnoresTheUrbTypeByte) {
    TransferWorld world;
    std::vector<uint8_t> in(8, 0), out(8, 0);
    DeviceOperation* inOp = bulkOperation(1, 0x81, 8, in.data());
    DeviceOperation* outOp = bulkOperation(2, 0x02, 8, out.data());
    inOp->urbType = outOp->urbType = 2;
    ASSERT_EQ(queueDeviceOperation(inOp), 1);
    ASSERT_EQ(queueDeviceOperation(outOp), 1);
    // Both URBs have to be with the node before the removal, otherwise it could find the
    // operations still queued and answer them without any URB to clean up.
    ASSERT_TRUE(world.world.usbfs.waitForSubmitted(node, 2));
    // Makes the next 100 discards fail, far more than two URBs need, so that neither URB is handed
    // back by a discard.
    world.world.usbfs.failNext("discardUrb", EIO, 100);
    unmanageDevice(TransferWorld::address, 0);
    ASSERT_TRUE(world.waitForCompletions(2));
    EXPECT_EQ(world.completionsOf(1).size(), 1u);
    EXPECT_EQ(world.completionsOf(2).size(), 1u);
    EXPECT_EQ(world.completionsOf(1)[0].status, -19);
}

// URBs the kernel refuses: the transfer ends with what came back of those before.
TEST(TransferCompletionThreads, SubmissionStopsPartWay) {
    // `failAt` is the number of submissions let through before the injected refusal. With 2, URBs
    // 0 and 1 bring 2 * 16384 = 32768 bytes and URB 2 fails with EIO, which becomes the status.
    // The last two cases inject nothing: the short or stalled URB 0 makes the node refuse the
    // continuations, and the transfer reports URB 0's own outcome, for example status 0 with 100
    // bytes, and not the refusal.
    struct Case {
        const char* title;
        uint8_t endpoint;
        SimUrbReply first; // the device's answer to URB 0, at once
        int failErr;       // injected refusal of URB `failAt` (0: none)
        int failAt;
        int32_t status;
        uint32_t actualLength;
    } cases[] = {
        {"first URB refused", 0x81, reply(0), ENOMEM, 0, -ENOMEM, 0},
        {"third URB refused", 0x81, reply(0), EIO, 2, -EIO, 32768},
        {"IN short: the continuation is refused", 0x81, reply(0, 100), 0, 0, 0, 100},
        {"OUT stall: the continuation is refused", 0x02, reply(-EPIPE, 0), 0, 0, -EPIPE, 0},
    };
    TransferWorld world;
    world.setUrbSizes(SMALL_URB_BYTES, SMALL_ISO_URB_BYTES);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        SimUrbReply first = c.first;
        // Captured by reference and alive for one case only, so the case has to wait for its
        // transfer's answer before it ends. The next case installs a responder with its own
        // counter.
        std::atomic<int> answered{0};
        world.world.usbfs.setResponder(node, [first, &answered](const SimSubmittedUrb&) {
            return answered++ == 0 ? first : SimUrbReply{};
        });
        if (c.failErr) world.world.usbfs.failNext("submitUrb", c.failErr, 1, c.failAt);
        std::vector<uint8_t> data(40000, STALE);
        ASSERT_EQ(queueDeviceOperation(bulkOperation(++id, c.endpoint, 40000, data.data())), 1);
        ASSERT_TRUE(world.waitForCompletions(id));
        std::vector<Completion> done = world.completionsOf(id);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, c.status);
        EXPECT_EQ(done[0].actualLength, c.actualLength);
        if (c.endpoint & 0x80) {
            // Holds for the refused transfers too: with no URB submitted the count is 0 and the
            // whole buffer must be zeroed.
            EXPECT_TRUE(allBytes(data, c.actualLength, data.size(), 0)) << "stale bytes sent";
        }
    }
}

TEST(TransferCompletionThreads, IsochronousPacketResults) {
    TransferWorld world;
    std::vector<uint8_t> descriptors = isoDescriptors({192, 192, 192});
    // Three packets of 192 bytes make 576, and three results of 12 bytes make 36.
    std::vector<uint8_t> data(576, STALE);
    std::vector<uint8_t> results(36, STALE);
    ASSERT_EQ(queueDeviceOperation(isoOperation(1, 0x83, descriptors, data.data(), results.data())),
              1);
    ASSERT_TRUE(world.world.usbfs.waitForPending(node, 0x83, 1));
    SimUrbReply answer;
    // The middle packet fails and the last one is short. The transfer still ends with status 0,
    // since packet errors are reported per packet and in errorCount; its length is the sum 100 + 0
    // + 50 = 150.
    answer.packetActual = {100, 0, 50};
    answer.packetStatus = {0, -EXDEV, 0};
    answer.errorCount = 1;
    ASSERT_TRUE(world.world.usbfs.completeUrb(node, 0x83, answer));
    ASSERT_TRUE(world.waitForCompletions(1));
    Completion done = world.completions()[0];
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.actualLength, 150u);
    EXPECT_EQ(done.errorCount, 1);
    // Each row is one result: requested length, actual length and status, as three 32-bit values.
    // The negative status is compared as its unsigned bit pattern, because getU32 returns unsigned
    // values.
    const uint32_t expected[3][3] = {
        {192, 100, 0}, {192, 0, static_cast<uint32_t>(-EXDEV)}, {192, 50, 0}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(getU32(results.data() + 12 * i + 4 * j), expected[i][j]) << i << " " << j;
    EXPECT_TRUE(allBytes(data, 0, 100, 0xab));
    // Packets keep their place in the reply and are not packed together: packet 2 starts at 2 *
    // 192 = 384 and its 50 bytes end at 434. The zeroed stretch from 100 to 384 is the tail of
    // packet 0 plus all of packet 1.
    EXPECT_TRUE(allBytes(data, 100, 384, 0));
    EXPECT_TRUE(allBytes(data, 384, 434, 0xab));
    EXPECT_TRUE(allBytes(data, 434, 576, 0));
}

TEST(TransferCompletionThreads, ControlInShortCopiesZeros) {
    TransferWorld world;
    // The device gives 5 of the 18 bytes asked for. That is a success for a control read, and the
    // 13 bytes left over must come back as zeros.
    world.world.usbfs.setResponder(node, [](const SimSubmittedUrb&) { return reply(0, 5); });
    std::vector<uint8_t> data(18, STALE);
    ASSERT_EQ(queueDeviceOperation(controlOperation(1, 0xc0, 1, 0, 0, 18, data.data())), 1);
    ASSERT_TRUE(world.waitForCompletions(1));
    EXPECT_EQ(world.completions()[0].status, 0);
    EXPECT_EQ(world.completions()[0].actualLength, 5u);
    EXPECT_TRUE(allBytes(data, 0, 5, 0xab));
    EXPECT_TRUE(allBytes(data, 5, 18, 0));
}

TEST(TransferCompletionThreads, ControlWatchdogDiscardsWhatTheDeviceDoesNotAnswer) {
    TransferWorld world(1);
    std::vector<uint8_t> data(18, STALE);
    // Nothing answers this request, so its completion can come only from the watchdog discarding
    // the URB; -ENOENT is the status usbfs gives a discarded URB.
    ASSERT_EQ(queueDeviceOperation(controlOperation(1, 0xc0, 1, 0, 0, 18, data.data())), 1);
    ASSERT_TRUE(world.waitForCompletions(1));
    EXPECT_EQ(world.completions()[0].status, -ENOENT);
    EXPECT_EQ(world.completions()[0].actualLength, 0u);
    EXPECT_TRUE(allBytes(data, 0, 18, 0));
    std::vector<std::string> calls = world.world.usbfs.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discardUrb " + node), 1);

    // Answered in time: the watchdog ends at once and discards nothing.
    world.world.usbfs.setResponder(node, [](const SimSubmittedUrb&) { return SimUrbReply{}; });
    ASSERT_EQ(queueDeviceOperation(controlOperation(2, 0xc0, 1, 0, 0, 18, data.data())), 1);
    ASSERT_TRUE(world.waitForCompletions(2));
    EXPECT_EQ(world.completions()[1].status, 0);
    calls = world.world.usbfs.calls();
    // The call log is cumulative, so an unchanged count of 1 means that the answered request added
    // no discard.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discardUrb " + node), 1);

    // Armed right after the list emptied, while the timer sleeps a timeout ahead: still
    // discarded once its own deadline passes.
    world.world.usbfs.setResponder(node, [](const SimSubmittedUrb&) {
        SimUrbReply reply;
        // Leaves the URB pending, which replaces the immediate answer the previous responder gave.
        reply.hold = true;
        return reply;
    });
    ASSERT_EQ(queueDeviceOperation(controlOperation(3, 0xc0, 1, 0, 0, 18, data.data())), 1);
    ASSERT_TRUE(world.waitForCompletions(3));
    EXPECT_EQ(world.completions()[2].status, -ENOENT);
    calls = world.world.usbfs.calls();
    // One discard for request 1 and one for request 3. A late discard for the answered request 2
    // would show up here as well.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discardUrb " + node), 2);
}

TEST(TransferCompletionThreads, ReaperSurvivesInterruptsAndReapErrors) {
    TransferWorld world;
    CapturedLog log;
    // Three interrupted polls and two failed reaps are in place before the first transfer is
    // queued. The reaper thread has to retry through them, since giving up would leave the URB
    // unreaped and the wait below would time out.
    world.world.usbfs.failNext("poll", EINTR, 3);
    world.world.usbfs.failNext("reapUrbNoDelay", EIO, 2);
    std::vector<uint8_t> data(64);
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 64, data.data())), 1);
    ASSERT_TRUE(world.world.usbfs.waitForPending(node, 0x81, 1));
    ASSERT_TRUE(world.world.usbfs.completeUrb(node, 0x81, SimUrbReply{}));
    ASSERT_TRUE(world.waitForCompletions(1));
    EXPECT_EQ(world.completions()[0].actualLength, 64u);
    // 5 is EIO, the error injected into the reap call; it is logged and does not reach the
    // transfer, which still reports its 64 bytes.
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error 5 reaping device URB , Input/output error"))
        << log.text();
    // And it keeps completing.
    ASSERT_EQ(queueDeviceOperation(bulkOperation(2, 0x81, 64, data.data())), 1);
    ASSERT_TRUE(world.world.usbfs.waitForPending(node, 0x81, 1));
    ASSERT_TRUE(world.world.usbfs.completeUrb(node, 0x81, SimUrbReply{}));
    ASSERT_TRUE(world.waitForCompletions(2));
}

// Everything out when the device is unplugged comes back once; what is queued afterwards is
// answered with -19.
TEST(TransferCompletionThreads, UnplugMidTransfer) {
    TransferWorld world;
    std::vector<uint8_t> bulk(64, STALE), iso(192, STALE), results(12, STALE), control(18, STALE);
    std::vector<uint8_t> descriptors = isoDescriptors({192});
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 64, bulk.data())), 1);
    ASSERT_EQ(queueDeviceOperation(isoOperation(2, 0x83, descriptors, iso.data(), results.data())),
              1);
    ASSERT_EQ(queueDeviceOperation(controlOperation(3, 0xc0, 1, 0, 0, 18, control.data())), 1);
    // One URB per transfer. With all three out, the unplug meets them in flight and not in the
    // queue, which is what -ESHUTDOWN below stands for.
    ASSERT_TRUE(world.world.usbfs.waitForSubmitted(node, 3));
    world.world.usbfs.unplug(node);
    ASSERT_TRUE(world.waitForCompletions(3));
    for (uint32_t id = 1; id <= 3; id++) {
        std::vector<Completion> done = world.completionsOf(id);
        ASSERT_EQ(done.size(), 1u) << id;
        EXPECT_EQ(done[0].status, -ESHUTDOWN) << id;
    }
    EXPECT_TRUE(allBytes(bulk, 0, 64, 0));
    EXPECT_TRUE(allBytes(iso, 0, 192, 0));
    EXPECT_TRUE(allBytes(control, 0, 18, 0));

    // The device is gone from the bus but has not been unmanaged yet, so queueing still returns 1
    // and the failure arrives through the callback.
    ASSERT_EQ(queueDeviceOperation(bulkOperation(4, 0x81, 64, bulk.data())), 1);
    ASSERT_EQ(queueDeviceOperation(stepOperation(OP_CLEAR_HALT, 5, 0x81)), 1);
    ASSERT_TRUE(world.waitForCompletions(5));
    EXPECT_EQ(world.completionsOf(4)[0].status, -19);
    // The clear halt reports its failure as -1, while the bulk transfer before it gets -19.
    EXPECT_EQ(world.completionsOf(5)[0].status, -1);
    unmanageDevice(TransferWorld::address, 0);
    // Everything was answered before the removal, so the count has to stay at 5.
    EXPECT_EQ(world.completions().size(), 5u);
}

// Removal cancels what is out and answers what is queued; nothing is answered twice and
// nothing is left without an answer, whichever moment the requests arrive at.
TEST(TransferCompletionThreads, RemovalAnswersEverythingOnce) {
    TransferWorld world;
    std::vector<uint8_t> held(64);
    // This request is out and held before the race starts, which guarantees the removal at least
    // one URB to cancel.
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 64, held.data())), 1);
    ASSERT_TRUE(world.world.usbfs.waitForPending(node, 0x81, 1));
    // Endpoint 2 answers at once; endpoint 0x81 holds.
    world.world.usbfs.setResponder(node, [](const SimSubmittedUrb& urb) {
        SimUrbReply r;
        r.hold = urb.endpoint == 0x81;
        return r;
    });
    constexpr uint32_t QUEUED = 400;
    // Allocated in full before the thread starts and kept until the end of the test, because the
    // engine may write into a reply buffer until its request is answered.
    std::vector<std::vector<uint8_t>> buffers(QUEUED, std::vector<uint8_t>(32));
    // Requests are queued while the main thread removes the device, so they can land before,
    // during or after the removal. The return value of queueDeviceOperation is not checked, as it
    // depends on that moment; the callback is due either way. The mix gives transfers answered at
    // once, transfers that stay held, and steps that submit no URB through these helpers.
    std::thread requester([&] {
        for (uint32_t i = 0; i < QUEUED; i++) {
            uint32_t id = 100 + i;
            switch (i % 4) {
            case 0:
                queueDeviceOperation(bulkOperation(id, 0x02, 32, buffers[i].data()));
                break;
            case 1:
                queueDeviceOperation(bulkOperation(id, 0x81, 32, buffers[i].data()));
                break;
            case 2:
                queueDeviceOperation(stepOperation(OP_RESET_ENDPOINT, id, 0x02));
                break;
            default:
                queueDeviceOperation(controlOperation(id, 0xc0, 1, 0, 0, 32, buffers[i].data()));
                break;
            }
        }
    });
    unmanageDevice(TransferWorld::address, 0);
    requester.join();
    // 400 raced requests plus the held one make 401. The count alone could hide one double answer
    // and one missing answer, so the map below checks that there are 401 different ids and that
    // each came once.
    ASSERT_TRUE(world.waitForCompletions(QUEUED + 1));
    std::map<uint32_t, int> answers;
    for (const Completion& c : world.completions())
        answers[c.id]++;
    EXPECT_EQ(answers.size(), QUEUED + 1);
    for (auto& [id, count] : answers)
        EXPECT_EQ(count, 1) << id;
    // Its discard went through, so it ends as a cancelled URB with -ENOENT, unlike the -19 of a
    // URB that cannot be discarded.
    EXPECT_EQ(world.completionsOf(1)[0].status, -ENOENT);
    // The removal must also have closed the node, leaving no open descriptor behind.
    EXPECT_EQ(world.world.usbfs.openCount(node), 0);
}

// URBs that do not come back even when discarded: the node is closed (the kernel then lets
// go of them) and their transfers are answered as gone.
TEST(TransferCompletionThreads, RemovalAnswersUrbsThatNeverComeBack) {
    TransferWorld world;
    CapturedLog log;
    world.setUrbSizes(SMALL_URB_BYTES, SMALL_ISO_URB_BYTES);
    std::vector<uint8_t> data(40000, STALE);
    std::vector<uint8_t> control(18, STALE);
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 40000, data.data())), 1);
    ASSERT_EQ(queueDeviceOperation(controlOperation(2, 0xc0, 1, 0, 0, 18, control.data())), 1);
    // Three bulk URBs and one control URB make 4. Completing one of them afterwards leaves the 3
    // that the warning below counts as in flight.
    ASSERT_TRUE(world.world.usbfs.waitForSubmitted(node, 4));
    ASSERT_TRUE(world.world.usbfs.completeUrb(node, 0x81, SimUrbReply{}));
    // Set only after URB 0 was completed, so that URB comes back normally while discards of the
    // other three fail.
    world.world.usbfs.failNext("discardUrb", EIO, 100);
    unmanageDevice(TransferWorld::address, 0);
    ASSERT_TRUE(world.waitForCompletions(2));
    EXPECT_EQ(world.completions().size(), 2u);
    EXPECT_EQ(world.completionsOf(1)[0].status, -19);
    // The transfer is answered as gone but still credits the 16384 bytes of the URB that came
    // back. The rest of the buffer is zeroed, as it holds nothing from the device.
    EXPECT_EQ(world.completionsOf(1)[0].actualLength, 16384u);
    EXPECT_TRUE(allBytes(data, 16384, 40000, 0));
    EXPECT_EQ(world.completionsOf(2)[0].status, -19);
    EXPECT_TRUE(log.text().find("Warning, unbinding device at "
                                "/sys/bus/usb/devices/1-1.4 with 3 outstanding in-flight URBs") !=
                std::string::npos)
        << log.text();
    EXPECT_TRUE(log.text().find("Error 5 discarding urb") != std::string::npos);
    EXPECT_EQ(world.world.usbfs.openCount(node), 0);
}

// Switches on Container ID patching for the device and stores the 16 bytes of the ID. The list
// mutex is held from the lookup to the last write, so the record cannot be removed in between. A
// failed ASSERT leaves only this helper, and the calling test goes on with the failure recorded.
void setContainerId(uint32_t address, const uint8_t* id) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    ASSERT_NE(device, nullptr);
    device->patchContainerId = 1;
    memcpy(device->containerId, id, 16);
}

TEST(TransferCompletionThreads, ContainerIdPatching) {
    const uint8_t containerId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A Container ID capability as the USB standard lays it out: length 20, type 0x10 for a device
    // capability, capability type 4, a reserved zero, then the 16 bytes of the ID.
    std::vector<uint8_t> capability = {20, 0x10, 4, 0};
    std::copy(containerId, containerId + 16, std::back_inserter(capability));
    std::vector<uint8_t> usb2Cap = {7, 0x10, 2, 2, 0, 0, 0};
    // The BOS header holds its own length 5, type 0x0f, the total length in two bytes, low byte
    // first, and the number of capabilities. Here the total is 5 + 7 = 12 with one capability.
    std::vector<uint8_t> bosWithUsb2 = {5, 0x0f, 12, 0, 1};
    std::copy(usb2Cap.begin(), usb2Cap.end(), std::back_inserter(bosWithUsb2));
    std::vector<uint8_t> bosWithOtherId = {5, 0x0f, 25, 0, 1, 20, 0x10, 4, 0};
    // Fills the 16 ID bytes with 0x77, which differs from containerId, and brings the descriptor
    // to its stated length of 5 + 20 = 25.
    bosWithOtherId.resize(25, 0x77);

    std::vector<uint8_t> inventedHeader = {5, 0x0f, 25, 0, 1};
    std::vector<uint8_t> invented = inventedHeader;
    std::copy(capability.begin(), capability.end(), std::back_inserter(invented));
    // The device's capability stays first and the new one follows: 5 + 7 + 20 = 32 bytes, with the
    // capability count raised to 2.
    std::vector<uint8_t> appended = {5, 0x0f, 32, 0, 2};
    std::copy(usb2Cap.begin(), usb2Cap.end(), std::back_inserter(appended));
    std::copy(capability.begin(), capability.end(), std::back_inserter(appended));

    // A host asks for a BOS descriptor only from a device that claims at least USB 2.01, so lower
    // versions are raised to 2.10 (bytes 0x10, 0x02). For a stalled BOS request a whole descriptor
    // is invented: 5 bytes when only the header is asked for, 25 of 255 otherwise. A length of 12
    // fits neither form and is reported as 0 bytes. A BOS the device does deliver gets the
    // capability appended only if the 20 extra bytes fit the requested length and it has no
    // Container ID yet; 12 bytes delivered into 12 leave no room.
    struct Case {
        const char* title;
        uint16_t wValue;
        uint16_t wLength;
        int32_t deviceStatus;
        std::vector<uint8_t> deviceData;
        int32_t status;
        uint32_t actualLength;
        std::vector<uint8_t> reply; // the first bytes of the reply
        const char* logged;
    } cases[] = {
        {"device descriptor of USB 2.00",
         0x0100,
         18,
         0,
         {18, 1, 0x00, 0x02},
         0,
         18,
         {18, 1, 0x10, 0x02},
         nullptr},
        {"device descriptor of USB 1.10",
         0x0100,
         18,
         0,
         {18, 1, 0x10, 0x01},
         0,
         18,
         {18, 1, 0x10, 0x02},
         nullptr},
        {"device descriptor of USB 2.01 is left alone",
         0x0100,
         18,
         0,
         {18, 1, 0x01, 0x02},
         0,
         18,
         {18, 1, 0x01, 0x02},
         nullptr},
        {"BOS stalls, header asked", 0x0F00, 5, -EPIPE, {}, 0, 5, inventedHeader, nullptr},
        {"BOS stalls, all asked", 0x0F00, 255, -EPIPE, {}, 0, 25, invented, nullptr},
        {"BOS stalls, odd length",
         0x0F00,
         12,
         -EPIPE,
         {},
         0,
         0,
         inventedHeader,
         "Unexpected BOS request length 12 bytes"},
        {"BOS without a Container ID", 0x0F00, 255, 0, bosWithUsb2, 0, 32, appended, nullptr},
        {"BOS without room for one", 0x0F00, 12, 0, bosWithUsb2, 0, 12, bosWithUsb2,
         "Need to append BOS container id but no more space!"},
        {"BOS with another Container ID", 0x0F00, 255, 0, bosWithOtherId, 0, 25, bosWithOtherId,
         "Device container Cap conflict!"},
    };
    TransferWorld world;
    // Patching is switched on once for the whole table, so the cases that stay unchanged do so
    // because of their data and not because it is off.
    setContainerId(TransferWorld::address, containerId);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        CapturedLog log;
        SimUrbReply answer;
        answer.status = c.deviceStatus;
        answer.data = c.deviceData;
        // The table gives only the first four bytes of a device descriptor; the rest is filled
        // with zeros up to the 18 bytes the descriptor claims.
        if (c.wValue == 0x0100) answer.data.resize(18);
        // A stalled request delivers nothing, so whatever the reply holds afterwards was put there
        // by the patching.
        answer.actualLength = c.deviceStatus < 0 ? 0 : int32_t(answer.data.size());
        world.world.usbfs.setResponder(node, [answer](const SimSubmittedUrb&) { return answer; });
        std::vector<uint8_t> data(c.wLength, STALE);
        ASSERT_EQ(queueDeviceOperation(
                      controlOperation(++id, 0x80, 6, c.wValue, 0, c.wLength, data.data())),
                  1);
        ASSERT_TRUE(world.waitForCompletions(id));
        Completion done = world.completions().back();
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.actualLength, c.actualLength);
        // Compares as many bytes as the case lists, whatever length was reported. In the odd
        // length case the buffer holds the invented header although actualLength is 0.
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + long(c.reply.size())), c.reply);
        if (c.logged) {
            EXPECT_TRUE(log.text().find(c.logged) != std::string::npos) << log.text();
        }
    }
}

} // namespace
