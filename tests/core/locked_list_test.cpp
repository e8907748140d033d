#include "core/locked_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Item {
    int producer;
    int sequence;
};

std::atomic<int> freedItems{0};
void freeItem(Item* item) {
    delete item;
    ++freedItems;
}

// Holds a list and frees whatever a test leaves in it.
struct ListFixture {
    LockedList<Item>* list = listCreate<Item>();
    ~ListFixture() {
        listClear<Item>(list, freeItem);
        listDestroy(list);
    }
};

size_t lengthOf(LockedList<Item>* list) {
    std::lock_guard<std::mutex> lock(list->mutex);
    size_t n = 0;
    for (auto* node = list->head; node; node = node->next)
        ++n;
    return n;
}

TEST(LockedListThreads, ProducersReachOneConsumerInOrderPerProducer) {
    ListFixture f;
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    std::vector<std::vector<int>> seen(producers);
    std::thread consumer([&] {
        while (Item* item = listPop(f.list)) {
            seen[item->producer].push_back(item->sequence);
            delete item;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                listAppend(f.list, new Item{p, i});
        });
    for (auto& t : threads)
        t.join();
    listPushStop(f.list);
    consumer.join();
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(perProducer)) << "producer " << p;
        for (int i = 0; i < perProducer; ++i)
            ASSERT_EQ(seen[p][i], i);
    }
    EXPECT_EQ(f.list->head, nullptr);
}

TEST(LockedListThreads, StopItemEndsConsumerAndLaterItemsStayUntilClear) {
    ListFixture f;
    for (int i = 0; i < 3; ++i)
        listAppend(f.list, new Item{0, i});
    listPushStop(f.list);
    listAppend(f.list, new Item{0, 3});
    listAppend(f.list, new Item{0, 4});
    std::vector<int> seen;
    std::thread consumer([&] {
        while (Item* item = listPop(f.list)) {
            seen.push_back(item->sequence);
            delete item;
        }
    });
    consumer.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(lengthOf(f.list), 2u);
    freedItems = 0;
    listClear<Item>(f.list, freeItem);
    EXPECT_EQ(freedItems, 2);
    EXPECT_EQ(f.list->head, nullptr);
}

TEST(LockedListThreads, PopBlocksUntilAnAppend) {
    ListFixture f;
    std::atomic<bool> popped{false};
    Item* received = nullptr;
    std::thread consumer([&] {
        received = listPop(f.list);
        popped = true;
    });
    // The consumer has nothing to take; it must still be waiting after a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(popped);
    auto* item = new Item{7, 7};
    listAppend(f.list, item);
    consumer.join();
    EXPECT_TRUE(popped);
    EXPECT_EQ(received, item);
    delete item;
}

TEST(LockedListThreads, WaitDrainedReturnsOnceTheConsumerTookEverything) {
    ListFixture f;
    constexpr int items = 500;
    for (int i = 0; i < items; ++i)
        listAppend(f.list, new Item{0, i});
    listPushStop(f.list);
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        release = true;
        listWaitDrained(f.list);
        EXPECT_EQ(lengthOf(f.list), 0u);
    });
    std::thread consumer([&] {
        while (!release)
            std::this_thread::yield();
        while (Item* item = listPop(f.list))
            delete item;
    });
    waiter.join();
    consumer.join();
    EXPECT_EQ(f.list->head, nullptr);
}

TEST(LockedListThreads, WaitDrainedReturnsAtOnceWhenEmpty) {
    ListFixture f;
    listWaitDrained(f.list);
    SUCCEED();
}

TEST(LockedListThreads, ClearWakesADrainWaiter) {
    ListFixture f;
    listAppend(f.list, new Item{0, 0});
    std::thread waiter([&] { listWaitDrained(f.list); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    freedItems = 0;
    listClear<Item>(f.list, freeItem);
    waiter.join();
    EXPECT_EQ(freedItems, 1);
}

TEST(LockedListThreads, ClearWithAndWithoutAFunction) {
    ListFixture f;
    freedItems = 0;
    listClear<Item>(f.list, freeItem); // empty: nothing to call
    EXPECT_EQ(freedItems, 0);

    Item kept[3] = {{0, 0}, {0, 1}, {0, 2}};
    for (Item& item : kept)
        listAppend(f.list, &item);
    listClear<Item>(f.list, nullptr); // frees the nodes only; the items are not the list's
    EXPECT_EQ(f.list->head, nullptr);
    EXPECT_EQ(freedItems, 0);

    listAppend(f.list, new Item{0, 0});
    listAppend(f.list, new Item{0, 1});
    listClear<Item>(f.list, freeItem);
    EXPECT_EQ(freedItems, 2);
    EXPECT_EQ(f.list->head, nullptr);
}

} // namespace
