#include "core/log.h"

#include "core/command_line.h"
#include "core/host_path.h"
#include "core/platform.h"
#include "core/process.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

std::mutex logMutex;
bool syslogOpened = false;
char syslogIdentity[256]; // openlog keeps the pointer

const char* const levelNames[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ",
                                  "LOG_DEBUG  "};

const char* levelName(int level) {
    int index = level - 3;
    if (index < 0) index = 0;
    if (index > 4) index = 4;
    return levelNames[index];
}

void openSyslog() {
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    const char* slash = strrchr(exe, '/');
    snprintf(syslogIdentity, sizeof syslogIdentity, "%s", slash ? slash + 1 : exe);
    openlog(syslogIdentity, LOG_PID | LOG_CONS, LOG_USER);
    syslogOpened = true;
}

void runQnapLogTool(const char* text) {
    std::string message = std::string("[tessaralink] ") + text;
    std::string tool = hostPath("/sbin/log_tool");
    const char* argv[] = {tool.c_str(),  "-t2", "-uSystem",      "-p127.0.0.1",
                          "-mlocalhost", "-a",  message.c_str(), nullptr};
    int status;
    spawnAndWait(argv, &status);
}

} // namespace

void logMessage(int level, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (FILE* stream = commandLineOptions.logStream) {
        char when[64];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (strftime(when, sizeof when, "%c", &local) == 0) when[0] = '\0';
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        fprintf(stream, "%s %s %s\n", when, levelName(level), text);
        fflush(stream);
    } else if (platformInfo.platformId == PLATFORM_QNAP) {
        if (level != LOG_LEVEL_ERROR) return;
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        runQnapLogTool(text);
    } else {
        if (!syslogOpened) openSyslog();
        vsyslog(level, format, args);
    }
}

#define TL_LOG_AT(level)                                                                           \
    va_list args;                                                                                  \
    va_start(args, format);                                                                        \
    logMessage(level, format, args);                                                               \
    va_end(args)

void logError(const char* format, ...) {
    TL_LOG_AT(LOG_LEVEL_ERROR);
}
void logWarning(const char* format, ...) {
    TL_LOG_AT(LOG_LEVEL_WARNING);
}
void logInfo(const char* format, ...) {
    TL_LOG_AT(LOG_LEVEL_INFO);
}
void logDebug(const char* format, ...) {
    TL_LOG_AT(LOG_LEVEL_DEBUG);
}
void logWithLevel(int level, const char* format, ...) {
    TL_LOG_AT(level);
}

void logEntropyError(void*, void*, int errorNumber) {
    char text[1024];
    snprintf(text, sizeof text, "Error %d initializing entropy", errorNumber);
    logInfo("%s", text);
}

void formatShortText(char* destination, size_t size, const char* format, ...) {
    if (size == 0) return;
    if (size > 255) size = 255;
    va_list args;
    va_start(args, format);
    vsnprintf(destination, size, format, args);
    va_end(args);
}

void closeLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    if (syslogOpened) {
        closelog();
        syslogOpened = false;
    }
}
