// The daemon's lock: a std::mutex that Clang's thread-safety analysis knows as a capability, so
// that GUARDED_BY fields and REQUIRES functions are checked against it. Take it with MutexLock.
#pragma once

#include "core/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Lockable, for a holder that is not a MutexLock (a test probing whether the lock is free).
    void lock() ACQUIRE() { native_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }
    void unlock() RELEASE() { native_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex native_;
};

// Holds `mutex` from construction to destruction. Condition waits go through the guard: they let
// the mutex go while asleep and hold it again when they return, so to the analysis it stays held
// (callers loop on their condition, which also covers spurious wake-ups).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets go for work that must run with no lock held, and takes the mutex again.
    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    // False once `deadline` has passed.
    template <typename Clock, typename Duration>
    bool waitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }
    // False once `period` has passed.
    template <typename Rep, typename Period>
    bool waitFor(std::condition_variable& condition,
                 const std::chrono::duration<Rep, Period>& period) {
        return condition.wait_for(lock_, period) == std::cv_status::no_timeout;
    }

  private:
    std::unique_lock<std::mutex> lock_;
};
