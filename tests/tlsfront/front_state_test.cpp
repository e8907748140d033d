/*
 * Lets 16 threads compete for five connection slots, then checks that every slot came back and
 * that a sixth take is refused.
 */
#include "front/front_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(FrontStateThreads, TheConnectionCountNeverPassesItsLimit) {
    constexpr int kLimit = 5;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                if (!connectionCountTake(kLimit)) continue;
                // Raised after the take and lowered before the give, so `taken` never exceeds the
                // slots really held; giving first could report a false excess.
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
    // The count is process-wide, so it is left at 0.
    for (int i = 0; i < kLimit; ++i)
        connectionCountGive();
}

} // namespace
