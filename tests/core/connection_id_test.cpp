#include "core/connection_id.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ConnectionId, StartsAtOneAndSkipsZeroOnWrap) {
    setConnectionIdCounterForTesting(0);
    EXPECT_EQ(nextConnectionId(), 1);
    EXPECT_EQ(nextConnectionId(), 2);
    setConnectionIdCounterForTesting(65534);
    EXPECT_EQ(nextConnectionId(), 65535);
    EXPECT_EQ(nextConnectionId(), 1);
}

TEST(ConnectionIdThreads, EveryTakerGetsItsOwnId) {
    setConnectionIdCounterForTesting(0);
    std::vector<std::vector<uint16_t>> taken(4);
    std::vector<std::thread> threads;
    for (auto& ids : taken)
        threads.emplace_back([&ids] {
            for (int i = 0; i < 5000; ++i)
                ids.push_back(nextConnectionId());
        });
    for (auto& t : threads)
        t.join();
    std::set<uint16_t> all;
    for (auto& ids : taken)
        all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_EQ(all.count(0), 0u);
}

} // namespace
