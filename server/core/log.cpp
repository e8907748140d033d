#include "core/log.h"

#include "core/command_line.h"
#include "core/host_path.h"
#include "core/line_limit.h"
#include "core/mutex.h"
#include "core/platform.h"
#include "core/process.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

Mutex logMutex;
bool syslogOpened = false;
char syslogIdentity[256]; // openlog keeps the pointer

// The stream and the log tool take at most this many characters of a message.
constexpr size_t streamMessageLimit = 511;

const char* const levelNames[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ",
                                  "LOG_DEBUG  "};

const char* levelName(int level) {
    int index = level - 3;
    if (index < 0) index = 0;
    if (index > 4) index = 4;
    return levelNames[index];
}

void openSyslog() {
    makeSyslogIdentity(syslogIdentity, sizeof syslogIdentity);
    openlog(syslogIdentity, LOG_PID | LOG_CONS, LOG_USER);
    syslogOpened = true;
}

// Client texts reach many messages (ids, names, commands built from them): a line break in
// one would forge log lines, an escape sequence would drive the reader's terminal. Each
// control character but the tab (which does neither, and configured commands hold) is written
// as an escape ("\n", "\x1b"); the result is cut at `limit` characters, never inside an
// escape.
std::string escapeControls(const char* text, size_t limit) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        char escaped[8] = {*c, '\0'};
        if (byte == '\n' || byte == '\r')
            snprintf(escaped, sizeof escaped, "\\%c", byte == '\n' ? 'n' : 'r');
        else if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        size_t length = strlen(escaped);
        if (out.size() + length > limit) break;
        out.append(escaped, length);
    }
    return out;
}

// The message formatted whole; each sink escapes and cuts it.
std::string formatMessage(const char* format, va_list args) {
    char text[512];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length < 0) return "";
    if (size_t(length) < sizeof text) return text;
    std::string whole(size_t(length) + 1, '\0');
    vsnprintf(whole.data(), whole.size(), format, args);
    whole.resize(size_t(length));
    return whole;
}

void runQnapLogTool(const char* text) {
    std::string message = std::string("[tessaralink] ") + text;
    std::string tool = hostPath("/sbin/log_tool");
    const char* argv[] = {tool.c_str(),  "-t2", "-uSystem",      "-p127.0.0.1",
                          "-mlocalhost", "-a",  message.c_str(), nullptr};
    int status;
    spawnAndWait(argv, &status);
}

void writeMessage(int level, const std::string& message) {
    MutexLock lock(logMutex);
    if (FILE* stream = commandLineOptions.logStream) {
        char when[64];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (strftime(when, sizeof when, "%c", &local) == 0) when[0] = '\0';
        std::string text = escapeControls(message.c_str(), streamMessageLimit);
        fprintf(stream, "%s %s %s\n", when, levelName(level), text.c_str());
        fflush(stream);
    } else if (platformInfo.platformId == PLATFORM_QNAP) {
        if (level != LOG_LEVEL_ERROR) return;
        runQnapLogTool(escapeControls(message.c_str(), streamMessageLimit).c_str());
    } else {
        if (!syslogOpened) openSyslog();
        syslog(level, "%s", escapeControls(message.c_str(), SIZE_MAX).c_str());
    }
}

// The connection whose lines this thread writes; 0 for none.
thread_local uint16_t threadClient = 0;
// The lines clients' requests cause, each connection a source; all of them together within
// CLIENT_LINES_PER_SECOND.
LineLimit clientLines(CLIENT_LINES_PER_SECOND);
// The lines any connect can cause, whoever connects: one source, since each connect is a new
// connection.
LineLimit connectLines;
constexpr uint64_t CONNECTS_SOURCE = 0; // connection ids start at 1

int64_t monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * LINE_LIMIT_SECOND + now.tv_nsec;
}

void writeLeftOut(const std::vector<LeftOutLines>& due) {
    for (const LeftOutLines& lines : due) {
        char text[LINE_LIMIT_TEXT + 96];
        if (lines.source == LINE_LIMIT_OVERFLOW)
            snprintf(text, sizeof text,
                     "%u lines of any kind from any connection left out, the last: %s", lines.count,
                     lines.lastText);
        else if (lines.source == CONNECTS_SOURCE)
            snprintf(text, sizeof text, "%u similar lines left out, the last: %s", lines.count,
                     lines.lastText);
        else
            snprintf(text, sizeof text,
                     "%u similar lines from connection %u left out, the last: %s", lines.count,
                     unsigned(lines.source), lines.lastText);
        writeMessage(lines.level, text);
    }
}

void writeLimited(LineLimit* limit, uint64_t source, int level, const char* format,
                  const std::string& message) {
    std::vector<LeftOutLines> due;
    bool pass = lineLimitPass(limit, source, format, level, message.c_str(), monotonicNow(), &due);
    writeLeftOut(due);
    if (pass) writeMessage(level, message);
}

void closeAll(bool everything) {
    std::vector<LeftOutLines> due;
    int64_t now = monotonicNow();
    lineLimitCloseAll(&connectLines, now, everything, &due);
    lineLimitCloseAll(&clientLines, now, everything, &due);
    writeLeftOut(due);
}

} // namespace

void logMessage(int level, const char* format, va_list args) {
    std::string message = formatMessage(format, args);
    // Refusals and failures are what a client's requests can repeat at will; what it is given
    // (connects, bindings) is an account the log keeps whole.
    if (threadClient && level <= LOG_LEVEL_WARNING)
        writeLimited(&clientLines, threadClient, level, format, message);
    else
        writeMessage(level, message);
}

void logConnectError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeLimited(&connectLines, CONNECTS_SOURCE, LOG_LEVEL_ERROR, format, message);
}

ClientLogLines::ClientLogLines(uint16_t connectionId) : previous(threadClient) {
    threadClient = connectionId;
}

ClientLogLines::~ClientLogLines() {
    threadClient = previous;
}

void logLeftOutLinesOf(uint16_t connectionId) {
    std::vector<LeftOutLines> due;
    lineLimitEnd(&clientLines, connectionId, monotonicNow(), &due);
    writeLeftOut(due);
}

void logEndedLeftOutLines() {
    closeAll(false);
}

void logAllLeftOutLines() {
    closeAll(true);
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

void makeSyslogIdentity(char* destination, size_t size) {
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    const char* slash = strrchr(exe, '/');
    snprintf(destination, size, "%s", slash ? slash + 1 : exe);
}

void closeLog() {
    MutexLock lock(logMutex);
    if (syslogOpened) {
        closelog();
        syslogOpened = false;
    }
}
