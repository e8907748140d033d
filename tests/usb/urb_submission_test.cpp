/*
 * Checks how queued transfers are cut into usbfs URBs and how the URB size limits follow from the
 * kernel release. The splitting tests set the limits, queue an operation against a simulated
 * device, and compare both the URBs that reached it and the one completion that came back. They
 * cover bulk, interrupt, isochronous and control transfers, and the standard requests that go
 * through usbfs calls instead of URBs. The last two tests change the global limits directly, so
 * they save and restore them.
 */
#include "captured_log.h"
#include "core/byte_order.h"
#include "fake_root.h"
#include "transfer_world.h"
#include "usb/engine/transfer_records.h"
#include "usb/engine/urb_sizes.h"
#include "usb/engine/usbfs_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SMALL = SMALL_URB_BYTES;
constexpr uint32_t SMALL_ISO = SMALL_ISO_URB_BYTES;
constexpr uint32_t LARGE = LARGE_URB_BYTES;

// The default reply completes a URB in full; the tests expect IN data to be filled with 0xab.
SimUrbReply fullReply(const SimSubmittedUrb&) {
    return SimUrbReply{};
}

// One device serves a whole table: each case looks at what it added.
struct SharedWorld {
    TransferWorld world;
    // The URB log and the completion list keep growing from case to case, so these two mark where
    // the current case begins.
    size_t urbsBefore = 0;
    size_t done = 0;

    SharedWorld() { world.world.usbfs.setResponder(TransferWorld::node, fullReply); }

    void startCase() { urbsBefore = world.world.usbfs.submittedUrbs(TransferWorld::node).size(); }
    // Queues `op` and returns its completion and the URBs it submitted.
    Completion run(DeviceOperation* op, std::vector<SimSubmittedUrb>& urbs) {
        // Has to come before queueing, or this operation's own URBs could be counted as old ones.
        startCase();
        EXPECT_EQ(queueDeviceOperation(op), 1);
        EXPECT_TRUE(world.waitForCompletions(++done));
        std::vector<SimSubmittedUrb> all = world.world.usbfs.submittedUrbs(TransferWorld::node);
        urbs.assign(all.begin() + long(urbsBefore), all.end());
        // Operations run one at a time, so the newest completion belongs to `op`. If the wait
        // timed out, at() throws rather than read past the end.
        return world.completions().at(done - 1);
    }
};

// What one URB should look like when it reaches usbfs, where type 3 is bulk and 1 is interrupt,
// flag 1 is USBFS_URB_SHORT_NOT_OK and flag 4 is USBFS_URB_BULK_CONTINUATION.
struct Shape {
    uint8_t type;
    uint32_t flags;
    int32_t bufferLength;
    int32_t packets = 0;
};

struct BulkCase {
    const char* title;
    uint32_t urbBytes;
    uint8_t endpoint;
    uint32_t length;
    uint32_t flags;
    uint8_t urbType;
    uint32_t streamId;
    std::vector<Shape> urbs;
};

TEST(UrbSplitting, BulkAndInterrupt) {
    // With a limit of 16384, 40000 bytes become 16384 + 16384 + 7232. URBs after the first carry
    // flag 4. For IN, those before the last also carry flag 1, so that a short one stops the rest;
    // the last has it only if the caller set flag 2, which makes it 5 instead of 4. Length 0 still
    // takes one URB, and a stream id turns an interrupt request into bulk.
    const BulkCase cases[] = {
        {"IN 40000 small",
         SMALL,
         0x81,
         40000,
         0,
         3,
         0,
         {{3, 1, 16384}, {3, 5, 16384}, {3, 4, 7232}}},
        {"IN 40000 small, short is an error",
         SMALL,
         0x81,
         40000,
         2,
         3,
         0,
         {{3, 1, 16384}, {3, 5, 16384}, {3, 5, 7232}}},
        {"OUT 40000 small",
         SMALL,
         0x02,
         40000,
         0,
         3,
         0,
         {{3, 0, 16384}, {3, 4, 16384}, {3, 4, 7232}}},
        {"OUT of length 0", SMALL, 0x02, 0, 0, 3, 0, {{3, 0, 0}}},
        {"IN of length 0", SMALL, 0x81, 0, 0, 3, 0, {{3, 0, 0}}},
        {"IN exactly one small URB", SMALL, 0x81, 16384, 0, 3, 0, {{3, 0, 16384}}},
        {"IN 40000 large", LARGE, 0x81, 40000, 0, 3, 0, {{3, 0, 40000}}},
        {"interrupt IN", SMALL, 0x83, 8, 2, 1, 0, {{1, 1, 8}}},
        {"stream transfer is bulk", SMALL, 0x81, 100, 0, 1, 5, {{3, 0, 100}}},
    };
    SharedWorld shared;
    for (const BulkCase& c : cases) {
        SCOPED_TRACE(c.title);
        shared.world.setUrbSizes(c.urbBytes, SMALL_ISO);
        // The extra byte is a guard, checked at the end of the case.
        std::vector<uint8_t> data(c.length + 1, 0x11);
        DeviceOperation* op = bulkOperation(1, c.endpoint, c.length, data.data(), c.flags);
        op->urbType = c.urbType;
        op->streamId = c.streamId;
        std::vector<SimSubmittedUrb> urbs;
        Completion done = shared.run(op, urbs);
        ASSERT_EQ(urbs.size(), c.urbs.size());
        for (size_t i = 0; i < urbs.size(); i++) {
            EXPECT_EQ(urbs[i].type, c.urbs[i].type) << i;
            EXPECT_EQ(urbs[i].endpoint, c.endpoint) << i;
            EXPECT_EQ(urbs[i].flags, c.urbs[i].flags) << i;
            EXPECT_EQ(urbs[i].bufferLength, c.urbs[i].bufferLength) << i;
            EXPECT_EQ(urbs[i].streamId, c.streamId) << i;
        }
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.actualLength, c.length);
        EXPECT_EQ(done.connectionId, 7);
        EXPECT_EQ(done.reserved, 0u);
        // The last byte shows that later URBs write at their own offset: of 40000 bytes, index
        // 39999 is 7231 into the third URB. Length 0 is left out because c.length - 1 would wrap.
        if (c.endpoint & 0x80 && c.length) {
            EXPECT_EQ(data[0], 0xab);
            EXPECT_EQ(data[c.length - 1], 0xab);
        }
        EXPECT_EQ(data[c.length], 0x11) << "written past the transfer";
    }
}

struct IsoCase {
    const char* title;
    uint32_t isoBytes;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> packetsPerUrb;
    std::vector<int32_t> urbBytes;
};

TEST(UrbSplitting, Isochronous) {
    // A URB is full at 128 packets or at the byte limit, whichever comes first. 200 packets of
    // 1024 stop at 128 (131072 bytes), leaving 72. At 3072 bytes each, 64 packets make 196608 and
    // one more would exceed the small limit, leaving 36. Zero-length packets still go out,
    // together in one URB.
    const IsoCase cases[] = {
        {"200 packets of 1024, large",
         LARGE,
         std::vector<uint32_t>(200, 1024),
         {128, 72},
         {131072, 73728}},
        {"200 packets of 1024, small",
         SMALL_ISO,
         std::vector<uint32_t>(200, 1024),
         {128, 72},
         {131072, 73728}},
        {"100 packets of 3072, small",
         SMALL_ISO,
         std::vector<uint32_t>(100, 3072),
         {64, 36},
         {196608, 110592}},
        {"one packet", SMALL_ISO, {192}, {1}, {192}},
        {"packets of 0 bytes", SMALL_ISO, {0, 0, 0}, {3}, {0}},
    };
    SharedWorld shared;
    for (const IsoCase& c : cases) {
        SCOPED_TRACE(c.title);
        shared.world.setUrbSizes(SMALL, c.isoBytes);
        std::vector<uint8_t> descriptors = isoDescriptors(c.lengths);
        uint64_t total = 0;
        for (uint32_t length : c.lengths)
            total += length;
        std::vector<uint8_t> data(total);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i / 1024 + i);
        std::vector<uint8_t> results(descriptors.size(), 0xee);
        std::vector<SimSubmittedUrb> urbs;
        Completion done =
            shared.run(isoOperation(1, 0x02, descriptors, data.data(), results.data()), urbs);
        ASSERT_EQ(urbs.size(), c.packetsPerUrb.size());
        for (size_t i = 0; i < urbs.size(); i++) {
            EXPECT_EQ(urbs[i].type, USBFS_URB_TYPE_ISO);
            EXPECT_EQ(urbs[i].flags, USBFS_URB_ISO_ASAP);
            EXPECT_EQ(urbs[i].numberOfPackets, c.packetsPerUrb[i]) << i;
            EXPECT_EQ(urbs[i].bufferLength, c.urbBytes[i]) << i;
        }
        // The second URB's data starts right after the first's.
        if (urbs.size() == 2) {
            ASSERT_EQ(urbs[1].bytes.size(), size_t(c.urbBytes[1]));
            EXPECT_TRUE(std::equal(urbs[1].bytes.begin(), urbs[1].bytes.end(),
                                   data.begin() + c.urbBytes[0]));
        }
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.actualLength, total);
        for (size_t i = 0; i < c.lengths.size(); i++) {
            // Results take 12 bytes per packet. After a full reply the first two words both equal
            // the packet's length and the third is 0, replacing the 0xee fill.
            EXPECT_EQ(getU32(results.data() + 12 * i), c.lengths[i]) << i;
            EXPECT_EQ(getU32(results.data() + 12 * i + 4), c.lengths[i]) << i;
            EXPECT_EQ(getU32(results.data() + 12 * i + 8), 0u) << i;
        }
    }
}

TEST(UrbSplitting, IsochronousThatNoUrbCanTake) {
    // In the first row packet 0 goes out before the oversized one is reached, so one URB is
    // submitted and the operation still fails. The other rows fail before any URB: 2048 bytes of
    // packets against a stated 4096, and an empty list.
    struct Case {
        const char* title;
        std::vector<uint32_t> lengths;
        uint32_t isoLength; // 0: the sum of the lengths
        size_t urbs;
    } cases[] = {
        {"a packet larger than an iso URB", {1024, SMALL_ISO + 1, 1024}, 0, 1},
        {"lengths that do not add up", {1024, 1024}, 4096, 0},
        {"no packets", {}, 0, 0},
    };
    SharedWorld shared;
    shared.world.setUrbSizes(SMALL, SMALL_ISO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<uint8_t> descriptors = isoDescriptors(c.lengths);
        std::vector<uint8_t> data(2 * SMALL_ISO, 0x55);
        std::vector<uint8_t> results(descriptors.size(), 0xee);
        DeviceOperation* op = isoOperation(1, 0x82, descriptors, data.data(), results.data());
        if (c.isoLength) op->isoLength = c.isoLength;
        std::vector<SimSubmittedUrb> urbs;
        Completion done = shared.run(op, urbs);
        // `urbs` also serves below as the index of the first unsent packet, which works because
        // the single URB carries a single packet.
        EXPECT_EQ(urbs.size(), c.urbs);
        EXPECT_EQ(done.status, -EINVAL);
        // The packets that never went out report nothing the device did not say.
        for (size_t i = c.urbs; i < c.lengths.size(); i++)
            EXPECT_EQ(getU32(results.data() + 12 * i), 0u) << i;
    }
}

// `chunks` holds the wLength expected in each URB's setup packet; `urbFlags` applies to all URBs
// of the case.
struct ControlCase {
    const char* title;
    uint32_t urbBytes;
    uint8_t bmRequestType;
    uint16_t wLength;
    uint32_t flags;
    std::vector<uint16_t> chunks;
    uint32_t urbFlags;
};

TEST(UrbSplitting, Control) {
    // The split is the same as for bulk but has no continuation flags, and the caller's flag 2
    // becomes URB flag 1 for IN only. With wLength 0, one URB carries just the setup packet.
    const ControlCase cases[] = {
        {"IN wLength 0", SMALL, 0x80, 0, 0, {0}, 0},
        {"IN wLength 18", SMALL, 0x80, 18, 0, {18}, 0},
        {"IN short is an error", SMALL, 0xc0, 18, 2, {18}, 1},
        {"OUT ignores short is an error", SMALL, 0x40, 18, 2, {18}, 0},
        {"IN 40000 small", SMALL, 0xc0, 40000, 0, {16384, 16384, 7232}, 0},
        {"OUT 40000 small", SMALL, 0x40, 40000, 0, {16384, 16384, 7232}, 0},
        {"IN 40000 large", LARGE, 0xc0, 40000, 0, {40000}, 0},
    };
    SharedWorld shared;
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.title);
        shared.world.setUrbSizes(c.urbBytes, SMALL_ISO);
        std::vector<uint8_t> data(c.wLength);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i * 7);
        std::vector<SimSubmittedUrb> urbs;
        Completion done = shared.run(controlOperation(1, c.bmRequestType, 0x33, 0x1234, 0x5678,
                                                      c.wLength, data.data(), c.flags),
                                     urbs);
        ASSERT_EQ(urbs.size(), c.chunks.size());
        size_t offset = 0;
        for (size_t i = 0; i < urbs.size(); i++) {
            const SimSubmittedUrb& urb = urbs[i];
            EXPECT_EQ(urb.type, USBFS_URB_TYPE_CONTROL);
            EXPECT_EQ(urb.endpoint, 0);
            EXPECT_EQ(urb.flags, c.urbFlags);
            // The 8-byte setup packet precedes the data, so a chunk of 16384 needs a buffer of
            // 16392. Each chunk repeats the request with its own wLength.
            ASSERT_EQ(urb.bufferLength, c.chunks[i] + 8) << i;
            ASSERT_GE(urb.bytes.size(), 8u);
            EXPECT_EQ(urb.bytes[0], c.bmRequestType);
            EXPECT_EQ(urb.bytes[1], 0x33);
            EXPECT_EQ(getU16(urb.bytes.data() + 2), 0x1234);
            EXPECT_EQ(getU16(urb.bytes.data() + 4), 0x5678);
            EXPECT_EQ(getU16(urb.bytes.data() + 6), c.chunks[i]) << i;
            // An OUT chunk must come from its place in the whole transfer: the third chunk of
            // 40000 ends at data[32768 + 7231].
            if (!(c.bmRequestType & 0x80) && c.chunks[i]) {
                EXPECT_EQ(urb.bytes[8 + c.chunks[i] - 1], data[offset + c.chunks[i] - 1]) << i;
            }
            offset += c.chunks[i];
        }
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.actualLength, c.wLength);
        if (c.bmRequestType & 0x80 && c.wLength) {
            EXPECT_EQ(data[c.wLength - 1], 0xab);
        }
    }
}

TEST(UrbSplitting, StandardControlRequestsUseUsbfsCalls) {
    // These requests change state that the kernel tracks, so they use the usbfs calls that keep it
    // in step. Configuration 0 becomes -1, which usbfs takes as unconfigured. SET_INTERFACE has
    // the interface in wIndex and the setting in wValue, hence "5 1" for wValue 1 and wIndex 5.
    struct Case {
        const char* title;
        uint8_t bmRequestType;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
        const char* call; // expected in the call log, after the node path
        int32_t status;
    } cases[] = {
        {"SET_CONFIGURATION 1", 0x00, 9, 1, 0, "setConfiguration /dev/bus/usb/001/005 1", 0},
        {"SET_INTERFACE", 0x01, 11, 0, 0, "setInterface /dev/bus/usb/001/005 0 0", 0},
        {"SET_INTERFACE of no interface", 0x01, 11, 1, 5, "setInterface /dev/bus/usb/001/005 5 1",
         -EINVAL},
        {"CLEAR_FEATURE(ENDPOINT_HALT)", 0x02, 1, 0, 0x81, "clearHalt /dev/bus/usb/001/005 81", 0},
        {"SET_CONFIGURATION 0 unconfigures", 0x00, 9, 0, 0,
         "setConfiguration /dev/bus/usb/001/005 -1", 0},
    };
    SharedWorld shared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<SimSubmittedUrb> urbs;
        Completion done = shared.run(
            controlOperation(1, c.bmRequestType, c.bRequest, c.wValue, c.wIndex, 0, nullptr), urbs);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.actualLength, 0u);
        EXPECT_TRUE(urbs.empty());
        // The log still holds the calls of earlier cases; the search works because each row
        // expects a different text.
        std::vector<std::string> calls = shared.world.world.usbfs.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end());
    }
}

TEST(UrbSizes, KernelRelease) {
    // 3.2 is still small and 3.3 is large. The major number decides first, so 2.6 is small despite
    // its higher minor. A release without a major or minor number falls back to small with a
    // warning.
    struct Case {
        const char* release;
        uint32_t urbBytes;
        uint32_t isoBytes;
        const char* logged;
    } cases[] = {
        {"3.2.0", SMALL, SMALL_ISO, "Using small URB's"},
        {"2.6.32-5-amd64", SMALL, SMALL_ISO, "Using small URB's"},
        {"3.3.1", LARGE, LARGE, "Using large URB's"},
        {"4.19.0", LARGE, LARGE, "Using large URB's"},
        {"6.1.0-18-amd64", LARGE, LARGE, "Using large URB's"},
        {"6", SMALL, SMALL_ISO,
         "Warning, failed quering minor linux version '6', defaulting to small URB sizes"},
        {"", SMALL, SMALL_ISO,
         "Warning, failed quering major linux version '', defaulting to small URB sizes"},
    };
    // Other tests share these globals. The checks use EXPECT, so a failed one doesn't skip the
    // restore at the end.
    uint32_t savedBytes = maxUrbBytes, savedIso = maxIsoUrbBytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        CapturedLog log;
        // Starting from small keeps a large size left by the previous row from passing as this
        // row's result.
        maxUrbBytes = SMALL;
        maxIsoUrbBytes = SMALL_ISO;
        selectUrbSizes(c.release);
        EXPECT_EQ(maxUrbBytes, c.urbBytes);
        EXPECT_EQ(maxIsoUrbBytes, c.isoBytes);
        EXPECT_TRUE((log.text().find(c.logged) != std::string::npos)) << log.text();
    }
    maxUrbBytes = savedBytes;
    maxIsoUrbBytes = savedIso;
}

TEST(UrbSizes, FromProcAtStartUp) {
    uint32_t savedBytes = maxUrbBytes, savedIso = maxIsoUrbBytes;
    {
        FakeRoot root;
        root.writeFile("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        setUrbSizesFromKernel();
        EXPECT_EQ(maxUrbBytes, LARGE);
        EXPECT_EQ(maxIsoUrbBytes, LARGE);
    }
    {
        // This root has no osrelease file. The limits are still large from the block above, so the
        // call itself must set them back to small.
        FakeRoot root;
        CapturedLog log;
        setUrbSizesFromKernel();
        EXPECT_EQ(maxUrbBytes, SMALL);
        EXPECT_EQ(maxIsoUrbBytes, SMALL_ISO);
        EXPECT_TRUE((log.text().find("Warning, failed quering oslrease for the linux version, "
                                     "defaulting to small URB sizes, 2 (No such file or "
                                     "directory)") != std::string::npos))
            << log.text();
    }
    maxUrbBytes = savedBytes;
    maxIsoUrbBytes = savedIso;
}

} // namespace
