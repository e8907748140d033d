/*
 * Runs one thread that calls logEndedLeftOutLines each second until told to stop. The stop flag is
 * shared under writerMutex: start clears it before the thread exists, stop sets it, signals and
 * joins.
 */
#include "core/left_out_lines_writer.h"

#include "core/log.h"
#include "core/mutex.h"
#include "core/threads.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

Mutex writerMutex;
std::condition_variable writerSignal;
bool writerStop GUARDED_BY(writerMutex) = false;
std::thread writer;

// A count's second ends at any time: a pass each second writes it within a second of its end.
void leftOutLinesWriter() {
    auto tick = std::chrono::steady_clock::now();
    MutexLock lock(writerMutex);
    while (!writerStop) {
        // Counts from the previous tick, so the time a pass takes adds no drift.
        tick += std::chrono::seconds(1);
        while (!writerStop)
            if (!lock.waitUntil(writerSignal, tick)) break;
        if (writerStop) break;
        // Writing happens unlocked, so stopLeftOutLinesWriter can set the flag meanwhile.
        lock.unlock();
        logEndedLeftOutLines();
        lock.lock();
    }
}

} // namespace

bool startLeftOutLinesWriter() {
    {
        MutexLock lock(writerMutex);
        writerStop = false;
    }
    return startNamedThread(&writer, "leftOutLinesWriter", leftOutLinesWriter);
}

void stopLeftOutLinesWriter() {
    {
        MutexLock lock(writerMutex);
        writerStop = true;
    }
    writerSignal.notify_all();
    if (writer.joinable()) writer.join();
}
