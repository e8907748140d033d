/*
 * Tests the pool of transfer buffers against a simulated usbfs, where a buffer is either a usbfs
 * mapping or a plain heap block. A test that wants mappings first calls setZeroCopyUsable(1) on
 * its own TransferWorld, then allocates, looks at the header kept with the buffer, and releases.
 * Release only marks a mapping free for reuse; unmapping is left to the sweeper, called by hand in
 * some tests and left to its own thread in the last. The simulator's count of live mappings and
 * its call log show what the pool really did.
 */
#include "transfer_world.h"
#include "usb/devices/device_removal.h"
#include "usb/engine/zero_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string node = TransferWorld::node;
constexpr uint32_t address = TransferWorld::address;

// Counts the calls the simulator logged, not the mappings alive now. An unchanged count shows that
// the pool didn't even ask.
size_t mmapCalls(SimUsbfs& usbfs) {
    return usbfs.callsOf("mmap").size();
}

// One reason is enough to get a heap block. The second case has usable mappings but asks for 100
// bytes where the minimum is 16384. Heap blocks must also arrive zeroed, with the requested size
// as their capacity.
TEST(ZeroCopyPool, HeapBlocks) {
    struct Case {
        const char* title;
        uint32_t address;
        uint8_t usable;
        uint32_t size;
        int32_t minimum;
    } cases[] = {
        {"mappings not usable", address, 0, 64, 0},
        {"below the minimum", address, 1, 100, 16384},
        {"device not listed", 999, 1, 64, 0},
    };
    TransferWorld world;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        world.setZeroCopyUsable(c.usable);
        uint8_t* buffer = allocTransferBuffer(c.address, 0x81, c.size, c.minimum);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(transferBufferHeader(buffer)->mapped, 0);
        EXPECT_EQ(transferBufferHeader(buffer)->capacity, c.size);
        EXPECT_TRUE(std::all_of(buffer, buffer + c.size, [](uint8_t b) { return b == 0; }));
        releaseTransferBuffer(buffer, c.address);
    }
    // Checked after all the cases: the choice of the heap is made before mmap is tried, not after
    // it fails.
    EXPECT_EQ(mmapCalls(world.world.usbfs), 0u);
    releaseTransferBuffer(nullptr, address);
}

TEST(ZeroCopyPool, MappingsAreReusedPerEndpoint) {
    TransferWorld world;
    world.setZeroCopyUsable(1);
    uint8_t* first = allocTransferBuffer(address, 0x81, 1, 0);
    const ZeroCopyBuffer* header = transferBufferHeader(first);
    EXPECT_EQ(header->mapped, 1);
    EXPECT_EQ(header->address, address);
    EXPECT_EQ(header->endpoint, 0x81);
    // The capacity is the size asked for, not a whole page. This is why the free 1-byte mapping
    // can't serve the 8192-byte request further down.
    EXPECT_EQ(header->capacity, 1u);
    EXPECT_EQ(header->inUse, 1);
    EXPECT_EQ(world.world.usbfs.mappings(), 1u);

    releaseTransferBuffer(first, address);
    // The header can still be read after the release because the mapping stays in place until a
    // sweep removes it.
    EXPECT_EQ(header->inUse, 0);
    uint8_t* again = allocTransferBuffer(address, 0x81, 1, 0);
    EXPECT_EQ(again, first);
    uint8_t* other = allocTransferBuffer(address, 0x02, 1, 0);
    EXPECT_NE(other, first);
    EXPECT_EQ(world.world.usbfs.mappings(), 2u);

    // A free mapping too small for the next request stays free; the sweeper takes it.
    releaseTransferBuffer(again, address);
    uint8_t* larger = allocTransferBuffer(address, 0x81, 8192, 0);
    EXPECT_NE(larger, first);
    EXPECT_EQ(world.world.usbfs.mappings(), 3u);
    // A free mapping survives the first sweep and goes at the second, so one released just before
    // a sweep still has a chance of reuse. After the second sweep, first and header point to
    // unmapped memory and must not be used.
    sweepZeroCopyPool();
    EXPECT_EQ(world.world.usbfs.mappings(), 3u);
    sweepZeroCopyPool();
    EXPECT_EQ(world.world.usbfs.mappings(), 2u);
    releaseTransferBuffer(larger, address);
    releaseTransferBuffer(other, address);
}

// The newer buffer is released first, yet the older one is handed out first: the order follows
// creation, not release. A request for 2048 bytes may take a free mapping of 4096.
TEST(ZeroCopyPool, OlderFreeMappingFirst) {
    TransferWorld world;
    world.setZeroCopyUsable(1);
    uint8_t* older = allocTransferBuffer(address, 0x81, 4096, 0);
    uint8_t* newer = allocTransferBuffer(address, 0x81, 4096, 0);
    releaseTransferBuffer(newer, address);
    releaseTransferBuffer(older, address);
    EXPECT_EQ(allocTransferBuffer(address, 0x81, 2048, 0), older);
    EXPECT_EQ(allocTransferBuffer(address, 0x81, 2048, 0), newer);
}

TEST(ZeroCopyPool, RefusedMappings) {
    TransferWorld world;
    world.setZeroCopyUsable(1);
    // Any other error: this buffer only.
    world.world.usbfs.failNext("mmap", ENOMEM);
    uint8_t* heap = allocTransferBuffer(address, 0x81, 64, 0);
    EXPECT_EQ(transferBufferHeader(heap)->mapped, 0);
    uint8_t* mapped = allocTransferBuffer(address, 0x81, 64, 0);
    EXPECT_EQ(transferBufferHeader(mapped)->mapped, 1);
    // EACCES: the device gets no mapping again until it is captured again.
    world.world.usbfs.failNext("mmap", EACCES);
    uint8_t* refused = allocTransferBuffer(address, 0x02, 64, 0);
    EXPECT_EQ(transferBufferHeader(refused)->mapped, 0);
    // Taken after the EACCES refusal, so the next allocation must fall back to the heap without
    // another mmap call.
    size_t calls = mmapCalls(world.world.usbfs);
    uint8_t* later = allocTransferBuffer(address, 0x02, 64, 0);
    EXPECT_EQ(transferBufferHeader(later)->mapped, 0);
    EXPECT_EQ(mmapCalls(world.world.usbfs), calls);
    // The refusal turns off mappings only; the device keeps its open descriptor.
    EXPECT_EQ(world.world.device(address)->usbfsFd >= 0, true);
    // Past usbfs's memory budget, mappings fail too.
    world.setZeroCopyUsable(1);
    // The 8192 bytes asked for exceed this budget on their own. Mappings had to be made usable
    // again just before, or the buffer would come from the heap without reaching the budget check.
    world.world.usbfs.setMemoryBudget(4096);
    uint8_t* overBudget = allocTransferBuffer(address, 0x83, 8192, 0);
    EXPECT_EQ(transferBufferHeader(overBudget)->mapped, 0);
    for (uint8_t* buffer : {heap, mapped, refused, later, overBudget})
        releaseTransferBuffer(buffer, address);
}

// With the device no longer managed, the release leaves the mapping marked in use. The sweeper
// passes over such mappings, so two sweeps don't remove it and its header stays readable.
TEST(ZeroCopyPool, ReleasedAfterTheDeviceIsGoneStaysInUse) {
    TransferWorld world;
    world.setZeroCopyUsable(1);
    uint8_t* buffer = allocTransferBuffer(address, 0x81, 64, 0);
    unmanageDevice(address, 0);
    releaseTransferBuffer(buffer, address);
    EXPECT_EQ(transferBufferHeader(buffer)->inUse, 1);
    sweepZeroCopyPool();
    sweepZeroCopyPool();
    EXPECT_EQ(world.world.usbfs.mappings(), 1u);
}

// A reused mapping still holds the last transfer's data: what the device does not write
// this time must not go out.
TEST(ZeroCopyPool, ReusedMappingCarriesNothingStale) {
    TransferWorld world;
    world.setZeroCopyUsable(1);
    uint8_t* buffer = allocTransferBuffer(address, 0x81, 1000, 0);
    memset(buffer, 0xee, 1000);
    releaseTransferBuffer(buffer, address);
    uint8_t* reused = allocTransferBuffer(address, 0x81, 1000, 0);
    // Stops the test if the pool gave another buffer, since fresh zeroed memory would pass the
    // checks below without proving anything.
    ASSERT_EQ(reused, buffer);
    world.world.usbfs.setResponder(node, [](const SimSubmittedUrb&) {
        SimUrbReply reply;
        reply.actualLength = 10;
        return reply;
    });
    ASSERT_EQ(queueDeviceOperation(bulkOperation(1, 0x81, 1000, reused)), 1);
    ASSERT_TRUE(world.waitForCompletions(1));
    EXPECT_EQ(world.completions()[0].actualLength, 10u);
    // The simulated device fills the 10 bytes it reports with 0xab. The other 990 held 0xee from
    // the previous use and must read as zero.
    EXPECT_TRUE(std::all_of(reused, reused + 10, [](uint8_t b) { return b == 0xab; }));
    EXPECT_TRUE(std::all_of(reused + 10, reused + 1000, [](uint8_t b) { return b == 0; }));
    releaseTransferBuffer(reused, address);
}

// Nothing here calls the sweep, so only the background sweeper can bring the count from 2 to 1.
// The 30 seconds merely bound a failing run; the loop ends as soon as the mapping is gone.
TEST(ZeroCopySweeperThreads, UnusedMappingIsUnmapped) {
    TransferWorld world;
    world.setZeroCopyUsable(1);
    uint8_t* kept = allocTransferBuffer(address, 0x81, 64, 0);
    uint8_t* released = allocTransferBuffer(address, 0x02, 64, 0);
    releaseTransferBuffer(released, address);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (world.world.usbfs.mappings() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(world.world.usbfs.mappings(), 1u);
    EXPECT_EQ(transferBufferHeader(kept)->inUse, 1);
    releaseTransferBuffer(kept, address);
}

} // namespace
