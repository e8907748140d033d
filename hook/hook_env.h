// What a hook run depends on outside itself: file paths, the log, the clock and sleeping.
// Production uses the defaults; tests replace them through the setters.
#pragma once

#include <cstdarg>
#include <string>

struct HookPaths {
    std::string panel = "/etc/qorusb/qorusb.yml";
    std::string lock = "/run/qoreusb-qorusb-yml.lock";
    std::string cfg = "/opt/qoreusb/service/qorusbsh.cfg";
    std::string env = "/opt/qoreusb/service/qorusbsh.env";
    std::string linksealConf = "/opt/qoreusb/service/linkseal.conf";
    std::string linksealBinary = "/usr/bin/linkseal";
};

const HookPaths& hookPaths();
void hookSetPaths(const HookPaths& paths);

// One formatted log line at a syslog priority (3 error, 4 warning). The default sink is the
// system log, opened by the entry.
void hookLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
using HookLogSink = void (*)(int priority, const char* line);
void hookSetLogSink(HookLogSink sink); // null restores the system log

// Seconds since 1970 with the microseconds as a fraction.
double hookNow();
void hookSleep(unsigned seconds);
void hookSetClock(double (*now)());         // null restores the real clock
void hookSetSleep(void (*sleep)(unsigned)); // null restores sleep(3)
