/*
 * Takes ids from the shared 16-bit counter after setting it to a known value, to check its wrap,
 * its in-use check and its use from several threads at once.
 */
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

// Ids the check calls in use are passed over; with none free the result is 0.
TEST(ConnectionId, PassesOverIdsInUse) {
    setConnectionIdCounterForTesting(65533);
    installConnectionIdInUse([](uint16_t id) { return id == 65535 || id == 1 || id == 3; });
    // 65535 is in use, 0 is no id and 1 is in use, so 2 follows 65534.
    EXPECT_EQ(nextConnectionId(), 65534);
    EXPECT_EQ(nextConnectionId(), 2);
    EXPECT_EQ(nextConnectionId(), 4);
    installConnectionIdInUse([](uint16_t) { return true; });
    EXPECT_EQ(nextConnectionId(), 0);
    // The check outlives the test and would refuse every id to a later one.
    installConnectionIdInUse(nullptr);
    EXPECT_NE(nextConnectionId(), 0);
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
    // 4 * 5000 ids stay below the wrap, so a repeat means two takers got one id.
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_EQ(all.count(0), 0u);
}

} // namespace
