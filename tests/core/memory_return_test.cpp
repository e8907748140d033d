// Trims from several threads at once in a process that has not trimmed before.
#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(MemoryReturn, TrimsFromSeveralThreadsAtOnceBeforeAnySetUp) {
    // Where a sanitizer replaces malloc, nothing here has set glibc's allocator up: these trims
    // are the first, as two removals trimming together are in a test process. The ctest entry
    // core.memory_return_with_getrandom_held widens the set-up's window.
    constexpr int THREADS = 4;
    std::atomic<int> waiting{THREADS};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&] {
            waiting--;
            while (waiting.load() > 0) {
            }
            memoryFreed(MEMORY_RETURN_MIN_BYTES);
        });
    for (std::thread& thread : threads)
        thread.join();
}
