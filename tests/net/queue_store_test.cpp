// The memory a client's send queue owns: what is moved into it, that it comes out as it went in,
// and that it goes back to the system as the queue drains and when the client is removed.
#include "core/locked_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/queue_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint8_t* patternedMessage(uint8_t type, uint32_t payloadSize, uint32_t seed) {
    uint8_t* message = newMessage(type, payloadSize);
    setMessageAddress(message, seed);
    for (uint32_t i = 0; i < payloadSize; i++)
        messagePayload(message)[i] = uint8_t(seed + i);
    return message;
}

::testing::AssertionResult holdsPattern(const uint8_t* message, uint8_t type, uint32_t payloadSize,
                                        uint32_t seed) {
    if (messageType(message) != type || messageSize(message) != payloadSize ||
        messageAddress(message) != seed)
        return ::testing::AssertionFailure() << "header of message " << seed << " changed";
    for (uint32_t i = 0; i < payloadSize; i++)
        if (messagePayload(message)[i] != uint8_t(seed + i))
            return ::testing::AssertionFailure() << "byte " << i << " of message " << seed;
    return ::testing::AssertionSuccess();
}

// Whether the page holding `address` is still mapped in this process.
bool mapped(const uint8_t* address) {
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char resident;
    void* start = reinterpret_cast<void*>(uintptr_t(address) & ~(page - 1));
    if (mincore(start, 1, &resident) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

} // namespace

TEST(QueueStore, PlainHeapMessagesMoveInOthersStayWhereTheyAre) {
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t payloadSize;
        bool moved;
    } cases[] = {
        {"hello reply", MSG_HELLO_REPLY, 200, true},
        {"empty payload", MSG_NULL_REPLY, 0, true},
        {"larger than a chunk", MSG_ECHO_REPLY, uint32_t(3 * QUEUE_STORE_CHUNK_BYTES), true},
        {"kept bulk reply", MSG_BULK_TRANSFER_REPLY, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueStore store;
        uint8_t* original = patternedMessage(c.type, c.payloadSize, 77);
        uint8_t* queued = storeQueuedMessage(&store, original);
        EXPECT_EQ(queued != original, c.moved);
        EXPECT_TRUE(holdsPattern(queued, c.type, c.payloadSize, 77));
        size_t heapBytes = releaseQueuedMessage(&store, queued);
        EXPECT_EQ(heapBytes, c.moved ? 0 : messageBlockBytes(original));
        clearQueueStore(&store);
    }
    QueueStore store;
    EXPECT_EQ(storeQueuedMessage(&store, nullptr), nullptr);
    EXPECT_EQ(releaseQueuedMessage(&store, nullptr), 0u);
}

TEST(QueueStore, DrainedChunksGoBackToTheSystemAndRemovalReturnsTheRest) {
    QueueStore store;
    // About 1 MiB, many chunks' worth, as a client that never reads leaves it.
    std::vector<uint8_t*> queued;
    for (uint32_t i = 0; i < 2000; i++)
        queued.push_back(storeQueuedMessage(&store, patternedMessage(MSG_HELLO_REPLY, 500, i)));
    for (uint32_t i = 0; i < 2000; i++)
        ASSERT_TRUE(holdsPattern(queued[i], MSG_HELLO_REPLY, 500, i));

    // The first half leaves in queue order: the chunks that held only it are unmapped, while
    // the second half stays readable.
    for (uint32_t i = 0; i < 1000; i++)
        releaseQueuedMessage(&store, queued[i]);
    EXPECT_FALSE(mapped(queued[0]));
    EXPECT_FALSE(mapped(queued[800]));
    for (uint32_t i = 1000; i < 2000; i++)
        ASSERT_TRUE(holdsPattern(queued[i], MSG_HELLO_REPLY, 500, i));

    // The client is removed with the rest still queued.
    clearQueueStore(&store);
    EXPECT_FALSE(mapped(queued[1000]));
    EXPECT_FALSE(mapped(queued[1999]));
}

TEST(QueueStore, AMessageLargerThanAChunkIsUnmappedOnceSent) {
    QueueStore store;
    uint8_t* small = storeQueuedMessage(&store, patternedMessage(MSG_HELLO_REPLY, 100, 1));
    uint8_t* large = storeQueuedMessage(
        &store, patternedMessage(MSG_ECHO_REPLY, uint32_t(2 * QUEUE_STORE_CHUNK_BYTES), 2));
    uint8_t* after = storeQueuedMessage(&store, patternedMessage(MSG_HELLO_REPLY, 100, 3));
    releaseQueuedMessage(&store, small);
    releaseQueuedMessage(&store, large);
    EXPECT_FALSE(mapped(large));
    EXPECT_FALSE(mapped(large + QUEUE_STORE_CHUNK_BYTES));
    EXPECT_TRUE(holdsPattern(after, MSG_HELLO_REPLY, 100, 3));
    releaseQueuedMessage(&store, after);
    clearQueueStore(&store);
}

TEST(QueueStore, OneThreadQueuesWhileAnotherSendsAndFrees) {
    // The queueing and the transmit side of one client, through its send queue.
    QueueStore store;
    LockedList<uint8_t>* queue = listCreate<uint8_t>();
    constexpr uint32_t COUNT = 20000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < COUNT; i++) {
            // Now and then one larger than a chunk, so that chunks of both kinds come and go.
            uint32_t size = i % 997 == 0 ? uint32_t(QUEUE_STORE_CHUNK_BYTES) : 100 + i % 300;
            listAppend(queue,
                       storeQueuedMessage(&store, patternedMessage(MSG_HELLO_REPLY, size, i)));
        }
        listPushStop(queue);
    });
    uint32_t expected = 0;
    while (uint8_t* message = listPop(queue)) {
        uint32_t size =
            expected % 997 == 0 ? uint32_t(QUEUE_STORE_CHUNK_BYTES) : 100 + expected % 300;
        ASSERT_TRUE(holdsPattern(message, MSG_HELLO_REPLY, size, expected));
        EXPECT_EQ(releaseQueuedMessage(&store, message), 0u);
        expected++;
    }
    producer.join();
    EXPECT_EQ(expected, COUNT);
    clearQueueStore(&store);
    listDestroy(queue);
}
