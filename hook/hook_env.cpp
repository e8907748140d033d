/*
 * Holds the process-wide settings that hooks reach for: file paths, a log sink, a clock and a
 * sleep function. A null function pointer selects the system's own service at the moment of each
 * call, so a setter takes effect at once. The state is plain globals without locking.
 */
#include "hook_env.h"

#include <cstdio>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

HookPaths paths;
HookLogSink logSink = nullptr;
double (*clockFn)() = nullptr;
void (*sleepFn)(unsigned) = nullptr;

} // namespace

const HookPaths& hookPaths() {
    return paths;
}

// Pointers taken earlier from hookPaths() strings, such as c_str(), may dangle after this
// assignment.
void hookSetPaths(const HookPaths& p) {
    paths = p;
}

void hookLog(int priority, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (logSink)
        logSink(priority, line);
    else
        syslog(priority, "%s", line);
}

void hookSetLogSink(HookLogSink sink) {
    logSink = sink;
}

double hookNow() {
    if (clockFn) return clockFn();
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void hookSleep(unsigned seconds) {
    if (sleepFn)
        sleepFn(seconds);
    else
        sleep(seconds);
}

void hookSetClock(double (*now)()) {
    clockFn = now;
}

void hookSetSleep(void (*fn)(unsigned)) {
    sleepFn = fn;
}
