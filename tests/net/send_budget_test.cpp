// What all clients' send queues may hold together: who is held past the limit, and a large
// message built on a receive thread waiting for room.
#include "net/transport/message_buffer.h"
#include "net/transport/message_types.h"
#include "net/transport/send_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr size_t MIB = size_t(1) << 20;

std::atomic<bool> clientOpen{true};
std::atomic<int> heldMarks{0};
const ReceiveWait testWait = {
    [](uint16_t) { return clientOpen.load(); },
    [](uint16_t, bool held) { heldMarks += held ? 1 : 0; },
};

// Each test starts from an empty total and a limit of its own; what it queued goes.
class SendBudget : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sendBytesHeld(), 0u);
        clientOpen = true;
        heldMarks = 0;
        setSendQueuesLimitForTesting(LIMIT);
    }
    void TearDown() override {
        sendBytesDone(sendBytesHeld());
        setSendQueuesLimitForTesting(0);
    }
    static constexpr size_t LIMIT = 16 * MIB; // low mark: 12 MiB
};

TEST_F(SendBudget, PastTheLimitOnlyClientsAboveTheirShareAreHeldUntilTheLowMark) {
    struct Case {
        const char* name;
        size_t total;
        size_t queued;
        bool wasHeld;
        bool held;
    } cases[] = {
        {"below the limit", 15 * MIB, MIB, false, false},
        {"at the limit", 16 * MIB, MIB, false, true},
        {"past it, holding its share", 20 * MIB, SEND_FAIR_SHARE, false, false},
        {"past it, holding more", 20 * MIB, SEND_FAIR_SHARE + 1, false, true},
        {"held, between the marks", 13 * MIB, MIB, true, true},
        {"held, below the low mark", 12 * MIB - 1, MIB, true, false},
        {"not held, between the marks", 13 * MIB, MIB, false, false},
    };
    for (const Case& c : cases) {
        sendBytesQueued(c.total);
        EXPECT_EQ(heldForSendQueues(c.queued, c.wasHeld), c.held) << c.name;
        sendBytesDone(c.total);
    }
}

TEST_F(SendBudget, ALargeMessageOfAReceiveThreadWaitsForRoomAndKeepsItUntilTheDispatchEnds) {
    sendBytesQueued(LIMIT - MIB);
    std::atomic<bool> built{false}, secondTaken{true};
    std::thread receive([&] {
        LargeMessageRoom room(7, &testWait);
        uint8_t* message = newMessage(MSG_ECHO_REPLY, uint32_t(2 * MIB));
        built = message != nullptr;
        freeMessage(message);
        secondTaken = reserveLargeMessage(2 * MIB);
    });
    auto waitForHeldMarks = [](int count) {
        while (heldMarks.load() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // It waits, marking its reads held, and is built once room is given back.
    waitForHeldMarks(1);
    EXPECT_FALSE(built.load());
    sendBytesDone(2 * MIB);
    // The first one's room is still taken, so a second does not fit; it waits until its client
    // closes, and is not built.
    waitForHeldMarks(2);
    clientOpen = false;
    receive.join();
    EXPECT_TRUE(built.load());
    EXPECT_FALSE(secondTaken.load());
}

TEST_F(SendBudget, MessagesOutsideAReceiveThreadOrBelowTheSizeNeverWait) {
    sendBytesQueued(LIMIT);
    uint8_t* completion = newMessage(MSG_ECHO_REPLY, uint32_t(4 * MIB));
    EXPECT_NE(completion, nullptr);
    freeMessage(completion);
    LargeMessageRoom room(7, &testWait);
    uint8_t* small = newMessage(MSG_ECHO_REPLY, uint32_t(LARGE_MESSAGE_BYTES / 2));
    EXPECT_NE(small, nullptr);
    freeMessage(small);
    EXPECT_EQ(heldMarks.load(), 0);
}

} // namespace
