/*
 * Tests a mutex-guarded linked list of item pointers that threads use as a queue. Some tests run
 * producer, consumer or waiter threads against blocking pops, drain waits and claims; others check
 * the helpers that find, unlink or take items, mostly from a single thread. A test gets its list
 * from ListFixture, which frees whatever is left over, so an item that a test has taken out is
 * that test's to delete. Helpers ending in Locked are called with the list's mutex held, the other
 * list calls without it. Plain variables filled by another thread are read only after joining it.
 */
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

// Shared by the tests and also raised by the fixture's destructor, so a test that checks it sets
// it to 0 first.
std::atomic<int> freedItems{0};
void freeItem(Item* item) {
    delete item;
    ++freedItems;
}

// Holds a list and frees whatever a test leaves in it.
struct ListFixture {
    LockedList<Item>* list = listCreate<Item>();
    ~ListFixture() {
        // Whatever is still linked here gets deleted, so a test must not leave items in the list
        // that did not come from new.
        listClear<Item>(list, freeItem);
        listDestroy(list);
    }
};

// Takes the mutex itself, so call it with the mutex free. The count is a snapshot: other threads
// may change the list as soon as it returns.
size_t lengthOf(LockedList<Item>* list) {
    MutexLock lock(list->mutex);
    size_t n = 0;
    listForEachLocked(list, [&](Item*) { ++n; });
    return n;
}

std::vector<int> sequencesOf(LockedList<Item>* list) {
    MutexLock lock(list->mutex);
    std::vector<int> sequences;
    listForEachLocked(list, [&](const Item* item) { sequences.push_back(item->sequence); });
    return sequences;
}

TEST(LockedListThreads, ProducersReachOneConsumerInOrderPerProducer) {
    ListFixture f;
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    // Sized before the consumer starts, and then touched by the consumer alone until it is joined,
    // so it needs no lock.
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
    // Pushed only after the producers are joined, so the stop lies behind all 4 * 2000 = 8000
    // items. Pushed sooner, it could end the consumer with items still to come.
    listPushStop(f.list);
    consumer.join();
    for (int p = 0; p < producers; ++p) {
        // The order between producers depends on scheduling, so only the sequence within each
        // producer is checked. The size is asserted first to keep the index loop within bounds.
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
    // The stop sits between 2 and 3: listPop returns null on reaching it, which ends the
    // consumer's loop with 3 and 4 still queued.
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
    // The consumer deleted its items directly, so after this reset the count comes from listClear
    // alone: items 3 and 4.
    freedItems = 0;
    listClear<Item>(f.list, freeItem);
    EXPECT_EQ(freedItems, 2);
    EXPECT_EQ(f.list->head, nullptr);
}

TEST(LockedListThreads, PopBlocksUntilAnAppend) {
    ListFixture f;
    // Atomic because it is read while the consumer is still running; received can be a plain
    // pointer since it is read only after the join.
    std::atomic<bool> popped{false};
    Item* received = nullptr;
    std::thread consumer([&] {
        received = listPop(f.list);
        popped = true;
    });
    // The consumer has nothing to take; it must still be waiting after a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This catches a pop that returns too early. A consumer that has not even started yet passes
    // as well, so a slow machine causes no false failure.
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
        // Holds the consumer back until the waiter is about to wait, so the list is still full
        // when the wait is likely to begin. The waiter may yet be overtaken between these two
        // lines, and must then return all the same.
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
    // Gives the waiter time to block. If it is later than that, it finds the list already cleared
    // and returns, so the test can miss a lost wake-up but does not fail by timing.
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

    // These live on the stack and must never reach freeItem. They have to be out of the list
    // before the test ends, because the fixture's destructor would delete them.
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

TEST(LockedListHelpers, FindAndFrontSeeItemsInOrder) {
    ListFixture f;
    // Declared after the fixture and so destroyed before it: the mutex is free again when the
    // destructor clears and destroys the list.
    MutexLock lock(f.list->mutex);
    EXPECT_EQ(listFrontLocked(f.list), nullptr);
    EXPECT_EQ(listFindLocked(f.list, [](const Item*) { return true; }), nullptr);
    for (int i = 0; i < 4; ++i)
        listAppendLocked(f.list, new Item{i % 2, i});
    EXPECT_EQ(listFrontLocked(f.list)->sequence, 0);
    EXPECT_EQ(
        listFindLocked(f.list, [](const Item* item) { return item->producer == 1; })->sequence, 1);
    EXPECT_EQ(listFindLocked(f.list, [](const Item* item) { return item->producer == 2; }),
              nullptr);
}

TEST(LockedListHelpers, UnlinkIfDisposesEveryMatchAndKeepsTheRestInOrder) {
    ListFixture f;
    // Sequences 0 and 3 get producer 1 and the others producer 0, so the matches include the head
    // and a node in the middle.
    for (int i = 0; i < 6; ++i)
        listAppend(f.list, new Item{i % 3 == 0 ? 1 : 0, i});
    std::vector<int> disposed;
    {
        // The block ends the lock before sequencesOf takes the same mutex.
        MutexLock lock(f.list->mutex);
        listUnlinkIfLocked(
            f.list, [](const Item* item) { return item->producer == 1; },
            [&](Item* item) {
                disposed.push_back(item->sequence);
                delete item;
            });
    }
    EXPECT_EQ(disposed, (std::vector<int>{0, 3}));
    EXPECT_EQ(sequencesOf(f.list), (std::vector<int>{1, 2, 4, 5}));
}

TEST(LockedListHelpers, UnlinkFirstTakesOnlyTheFirstMatch) {
    ListFixture f;
    for (int i = 0; i < 3; ++i)
        listAppend(f.list, new Item{1, i});
    Item* taken = nullptr;
    {
        MutexLock lock(f.list->mutex);
        // The unlinked item now belongs to the caller. All three items match, so getting sequence
        // 0 shows that the search starts at the head and stops there.
        taken = listUnlinkFirstLocked(f.list, [](const Item* item) { return item->producer == 1; });
        EXPECT_EQ(
            listUnlinkFirstLocked(f.list, [](const Item* item) { return item->producer == 2; }),
            nullptr);
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->sequence, 0);
    delete taken;
    EXPECT_EQ(sequencesOf(f.list), (std::vector<int>{1, 2}));
}

TEST(LockedListThreads, UnlinkingTheLastItemWakesADrainWaiter) {
    ListFixture f;
    listAppend(f.list, new Item{0, 0});
    listAppend(f.list, new Item{0, 1});
    std::thread waiter([&] { listWaitDrained(f.list); });
    {
        MutexLock lock(f.list->mutex);
        // Both removals happen under one lock, so the waiter cannot look in between. The first
        // leaves item 0 behind; the second empties the list, and it is this one that has to wake
        // the waiter.
        delete listUnlinkFirstLocked(f.list, [](const Item* item) { return item->sequence == 1; });
        listUnlinkIfLocked(
            f.list, [](const Item*) { return true; }, [](Item* item) { delete item; });
    }
    waiter.join();
    EXPECT_EQ(f.list->head, nullptr);
}

TEST(LockedListThreads, AppendLockedWakesAWaitingConsumer) {
    ListFixture f;
    auto* item = new Item{3, 3};
    Item* received = nullptr;
    std::thread consumer([&] { received = listPop(f.list); });
    {
        // A consumer already waiting can return only once this block releases the mutex; one that
        // comes later finds the item queued.
        MutexLock lock(f.list->mutex);
        listAppendLocked(f.list, item);
    }
    consumer.join();
    EXPECT_EQ(received, item);
    delete item;
}

TEST(LockedListHelpers, TakeAllEmptiesTheListAndDropsStopItems) {
    ListFixture f;
    // A null list gives an empty vector. The type is spelled out because it cannot be deduced from
    // nullptr.
    EXPECT_TRUE(listTakeAll<Item>(nullptr).empty());
    listAppend(f.list, new Item{0, 0});
    listPushStop(f.list);
    listAppend(f.list, new Item{0, 1});
    std::vector<Item*> taken = listTakeAll(f.list);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->sequence, 0);
    EXPECT_EQ(taken[1]->sequence, 1);
    for (Item* item : taken)
        delete item;
    EXPECT_EQ(f.list->head, nullptr);
    // Returns at once only if the list counts as drained after the take; otherwise the test would
    // hang here.
    listWaitDrained(f.list);
}

} // namespace

void unlinkMatching(LockedList<Item>* list, int sequence) {
    MutexLock lock(list->mutex);
    listUnlinkIfLocked(
        list, [&](const Item* item) { return item->sequence == sequence; },
        [](Item* item) { delete item; });
}

void unlinkFirstMatch(LockedList<Item>* list, int sequence) {
    MutexLock lock(list->mutex);
    // Without a match the result is null, which delete accepts.
    delete listUnlinkFirstLocked(list,
                                 [&](const Item* item) { return item->sequence == sequence; });
}

// Every way of taking items out leaves the list's end right: an append after it lands last.
TEST(LockedListHelpers, AppendAfterEveryKindOfRemovalLandsAtTheEnd) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything and get the list
        // as their argument.
        void (*remove)(LockedList<Item>* list);
        std::vector<int> left; // of 1 2 3, before 9 is appended
    };
    const Case cases[] = {
        {"pop", [](LockedList<Item>* l) { delete listPop(l); }, {2, 3}},
        {"pop all",
         [](LockedList<Item>* l) {
             // Exactly as many pops as there are items: one more would block on the empty list.
             for (int i = 0; i < 3; ++i)
                 delete listPop(l);
         },
         {}},
        {"unlink last", [](LockedList<Item>* l) { unlinkMatching(l, 3); }, {1, 2}},
        {"unlink middle", [](LockedList<Item>* l) { unlinkMatching(l, 2); }, {1, 3}},
        {"unlink first of last", [](LockedList<Item>* l) { unlinkFirstMatch(l, 3); }, {1, 2}},
        {"unlink first of first", [](LockedList<Item>* l) { unlinkFirstMatch(l, 1); }, {2, 3}},
        {"take all",
         [](LockedList<Item>* l) {
             for (Item* i : listTakeAll(l))
                 delete i;
         },
         {}},
        {"clear", [](LockedList<Item>* l) { listClear<Item>(l, freeItem); }, {}},
        {"claimed pop put back",
         [](LockedList<Item>* l) { listUnclaim(l, listPopClaim(l)); },
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListFixture f;
        for (int i = 1; i <= 3; ++i)
            listAppend(f.list, new Item{0, i});
        c.remove(f.list);
        // Both append calls are tried after the removal. After "unlink last", for instance, the
        // list holds 1 2 and must become 1 2 9 10; an end still pointing at the removed node of 3
        // would lose 9.
        listAppend(f.list, new Item{0, 9});
        {
            MutexLock lock(f.list->mutex);
            listAppendLocked(f.list, new Item{0, 10});
        }
        std::vector<int> expected = c.left;
        expected.push_back(9);
        expected.push_back(10);
        EXPECT_EQ(sequencesOf(f.list), expected);
    }
}

// A producer that claimed an idle list runs its item itself; the consumer takes what was queued
// meanwhile only after the claim ends, and a put-back item comes first.
TEST(LockedListThreads, ClaimKeepsItemsOneAtATimeInOrder) {
    ListFixture f;
    ASSERT_TRUE(listClaimIfIdle(f.list));
    EXPECT_FALSE(listClaimIfIdle(f.list)); // claimed
    listAppend(f.list, new Item{0, 2});
    std::vector<int> order;
    std::thread consumer([&] {
        // Popping also claims the list, and no further item comes out until listUnclaim. The null
        // from the stop item leaves the loop without that call, so the claim stays held.
        while (Item* item = listPopClaim(f.list)) {
            order.push_back(item->sequence);
            delete item;
            listUnclaim(f.list);
        }
    });
    // The consumer cannot take 2 while the claim is held; nothing to wait for but the claim.
    EXPECT_EQ(lengthOf(f.list), 1u);
    // Ends the claim and puts 1 ahead of the queued 2 in one call, so the consumer cannot get 2
    // first.
    listUnclaim(f.list, new Item{0, 1}); // the claimer could not finish 1
    listPushStop(f.list);
    consumer.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(listClaimIfIdle(f.list)); // the consumer ended holding it
}

TEST(LockedListHelpers, ClaimIfIdleRefusesAListWithItems) {
    ListFixture f;
    listAppend(f.list, new Item{0, 1});
    EXPECT_FALSE(listClaimIfIdle(f.list));
    // The list is now empty but still claimed by this pop, so being empty is not enough to make it
    // idle.
    delete listPopClaim(f.list);
    EXPECT_FALSE(listClaimIfIdle(f.list)); // the consumer is working on it
    listUnclaim(f.list);
    EXPECT_TRUE(listClaimIfIdle(f.list));
    listUnclaim(f.list);
}
