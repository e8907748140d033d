#include "front/front_state.h"

#include "front/monotonic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

long long farAhead() {
    return monotonicMs() + 600000;
}

TEST(FrontStateThreads, ANinthHandshakeWaitsUntilASlotIsGivenBack) {
    for (int i = 0; i < kHandshakeSlots; ++i)
        ASSERT_TRUE(handshakeSlotEnter(farAhead()));
    std::atomic<bool> started{false}, entered{false};
    std::thread ninth([&] {
        started = true;
        entered = handshakeSlotEnter(farAhead());
    });
    while (!started)
        std::this_thread::yield();
    // However long it is given, it cannot get in while eight slots are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    handshakeSlotLeave();
    ninth.join();
    EXPECT_TRUE(entered);
    for (int i = 0; i < kHandshakeSlots; ++i)
        handshakeSlotLeave();
    EXPECT_EQ(frontState.handshakesInProgress, 0);
}

TEST(FrontStateThreads, AWaitForASlotEndsAtTheDeadline) {
    for (int i = 0; i < kHandshakeSlots; ++i)
        ASSERT_TRUE(handshakeSlotEnter(farAhead()));
    long long start = monotonicMs();
    EXPECT_FALSE(handshakeSlotEnter(start + 100));
    EXPECT_GE(monotonicMs() - start, 100);
    EXPECT_EQ(frontState.handshakesInProgress, kHandshakeSlots);
    for (int i = 0; i < kHandshakeSlots; ++i)
        handshakeSlotLeave();
    EXPECT_EQ(frontState.handshakesInProgress, 0);
}

TEST(FrontStateThreads, TheConnectionCountNeverPassesItsLimit) {
    constexpr int kLimit = 5;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                if (!connectionCountTake(kLimit)) continue;
                int now = ++taken;
                EXPECT_LE(now, kLimit);
                --taken;
                connectionCountGive();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(frontState.connectionCount, 0);
    for (int i = 0; i < kLimit; ++i)
        EXPECT_TRUE(connectionCountTake(kLimit));
    EXPECT_FALSE(connectionCountTake(kLimit));
    for (int i = 0; i < kLimit; ++i)
        connectionCountGive();
}

} // namespace
