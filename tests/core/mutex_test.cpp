#include "core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// Whether another thread could take `mutex` right now.
bool freeForOthers(Mutex& mutex) {
    bool taken = false;
    std::thread probe([&] {
        taken = mutex.try_lock();
        if (taken) mutex.unlock();
    });
    probe.join();
    return taken;
}

} // namespace

TEST(MutexLockThreads, HoldsTheMutexUntilItEndsOrLetsGo) {
    Mutex mutex;
    {
        MutexLock lock(mutex);
        EXPECT_FALSE(freeForOthers(mutex));
        lock.unlock();
        EXPECT_TRUE(freeForOthers(mutex));
        lock.lock();
        EXPECT_FALSE(freeForOthers(mutex));
    }
    EXPECT_TRUE(freeForOthers(mutex));
    {
        // Let go before the end: the end then leaves the mutex alone.
        MutexLock lock(mutex);
        lock.unlock();
    }
    EXPECT_TRUE(freeForOthers(mutex));
}

// A notifier that takes the mutex first can only run once the waiter sleeps, so no wake-up
// is lost; each wait returns with the mutex held again.
TEST(MutexLockThreads, WaitsLetGoWhileAsleepAndHoldOnReturn) {
    enum Kind { Plain, Until, For };
    for (Kind kind : {Plain, Until, For}) {
        SCOPED_TRACE(kind);
        Mutex mutex;
        std::condition_variable changed;
        bool ready = false;
        bool woken = true;
        std::thread notifier;
        {
            MutexLock lock(mutex);
            notifier = std::thread([&] {
                MutexLock inner(mutex);
                ready = true;
                changed.notify_all();
            });
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!ready && woken) {
                if (kind == Plain)
                    lock.wait(changed);
                else if (kind == Until)
                    woken = lock.waitUntil(changed, deadline);
                else
                    woken = lock.waitFor(changed, std::chrono::seconds(60));
            }
            EXPECT_TRUE(ready);
            EXPECT_TRUE(woken);
            EXPECT_FALSE(freeForOthers(mutex));
        }
        notifier.join();
    }
}

TEST(MutexLockThreads, TimedWaitsWithoutNotificationReportThePassedDeadline) {
    Mutex mutex;
    std::condition_variable never;
    MutexLock lock(mutex);
    // Spurious wake-ups report true; the loop ends only on the deadline.
    while (lock.waitFor(never, std::chrono::milliseconds(20))) {
    }
    auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_FALSE(lock.waitUntil(never, past));
    EXPECT_FALSE(freeForOthers(mutex));
}
