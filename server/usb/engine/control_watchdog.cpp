#include "usb/engine/control_watchdog.h"

#include "core/log.h"
#include "core/mutex.h"
#include "core/threads.h"
#include "usb/engine/inflight_lookup.h"
#include "usb/engine/urb_discard.h"
#include "usb/usb_settings.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace {

struct WatchdogTimer {
    Mutex mutex;
    std::condition_variable wake;  // the head changed, or stop
    std::condition_variable fired; // `firing` was cleared
    UrbContext* head GUARDED_BY(mutex) = nullptr;
    UrbContext* tail GUARDED_BY(mutex) = nullptr;
    UrbContext* firing GUARDED_BY(mutex) = nullptr; // being discarded, with the lock released
    // Where the thread's wait ends; min() while it is awake (it looks at the head before it
    // waits again). Arming wakes it only for a deadline before this.
    std::chrono::steady_clock::time_point
        sleepingUntil GUARDED_BY(mutex) = std::chrono::steady_clock::time_point::min();
    bool stop GUARDED_BY(mutex) = false;
    std::thread thread;
};

WatchdogTimer timer;

void unlinkLocked(UrbContext* context) REQUIRES(timer.mutex) {
    (context->watchdogPrev ? context->watchdogPrev->watchdogNext : timer.head) =
        context->watchdogNext;
    (context->watchdogNext ? context->watchdogNext->watchdogPrev : timer.tail) =
        context->watchdogPrev;
    context->watchdogPrev = context->watchdogNext = nullptr;
    context->armed = 0;
}

// The context stays allocated while `firing` names it (stopControlWatchdog waits), so the
// discard names a live URB.
void discard(UrbContext* context) {
    int fd = usbfsFdOf(context->address);
    if (fd < 0) return;
    if (usbfs().discardUrb(fd, context->urb) < 0)
        reportDiscardError(context->address, context->urb, "control timeout");
}

void sleepUntil(MutexLock& lock, std::chrono::steady_clock::time_point until)
    REQUIRES(timer.mutex) {
    timer.sleepingUntil = until;
    if (until == std::chrono::steady_clock::time_point::max())
        lock.wait(timer.wake);
    else
        lock.waitUntil(timer.wake, until);
    timer.sleepingUntil = std::chrono::steady_clock::time_point::min();
}

void timerThread() {
    using Clock = std::chrono::steady_clock;
    MutexLock lock(timer.mutex);
    // With the list just emptied the thread first sleeps one timeout ahead: a URB armed
    // meanwhile has a later deadline, so a steady flow of control URBs never has to wake it.
    bool idleBefore = false;
    while (!timer.stop) {
        UrbContext* due = timer.head;
        if (!due) {
            Clock::time_point until =
                idleBefore
                    ? Clock::time_point::max()
                    : Clock::now() +
                          std::chrono::seconds(std::max(usbSettings.controlTimeoutSeconds, 1));
            sleepUntil(lock, until);
            idleBefore = !timer.head;
            continue;
        }
        idleBefore = false;
        // A copy: the context may be freed while the wait has the lock released.
        Clock::time_point deadline = due->deadline;
        if (Clock::now() < deadline) {
            sleepUntil(lock, deadline);
            continue;
        }
        unlinkLocked(due);
        timer.firing = due;
        lock.unlock();
        discard(due);
        lock.lock();
        timer.firing = nullptr;
        timer.fired.notify_all();
    }
}

} // namespace

void armControlWatchdog(UrbContext* context) {
    MutexLock lock(timer.mutex);
    if (!timer.thread.joinable()) {
        timer.stop = false;
        if (!startNamedThread(&timer.thread, "controlWatchdogThread", timerThread)) return;
    }
    context->deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(usbSettings.controlTimeoutSeconds);
    context->done = 0;
    context->armed = 1;
    context->watchdogPrev = timer.tail;
    context->watchdogNext = nullptr;
    (timer.tail ? timer.tail->watchdogNext : timer.head) = context;
    timer.tail = context;
    if (context->deadline < timer.sleepingUntil) timer.wake.notify_one();
}

void stopControlWatchdog(UrbContext* context) {
    MutexLock lock(timer.mutex);
    if (context->armed) unlinkLocked(context);
    while (timer.firing == context)
        lock.wait(timer.fired);
    context->done = 1;
}

void stopControlWatchdogTimer() {
    std::thread ending;
    {
        MutexLock lock(timer.mutex);
        timer.stop = true;
        timer.wake.notify_all();
        ending = std::move(timer.thread);
    }
    if (ending.joinable()) ending.join();
}
