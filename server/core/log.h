// One sink for every message of the daemon, at the syslog priorities.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum LogLevel {
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7
};

#define TL_PRINTF(f, a) __attribute__((format(printf, f, a)))

void logError(const char* format, ...) TL_PRINTF(1, 2);
void logWarning(const char* format, ...) TL_PRINTF(1, 2);
void logInfo(const char* format, ...) TL_PRINTF(1, 2);
void logDebug(const char* format, ...) TL_PRINTF(1, 2);
void logWithLevel(int level, const char* format, ...) TL_PRINTF(2, 3);
void logMessage(int level, const char* format, va_list args);

// While one lives, the warning and error lines its thread writes count against the client's
// connection: of each kind (format) a few a second are written and the rest counted in one
// summary a second,
// "%u similar lines from connection %u left out, the last: %s" (line_limit.h). The threads that
// serve a client's requests hold one, so a client whose requests are refused one line each
// cannot grow the log at the speed of its requests. All connections together write at most
// CLIENT_LINES_PER_SECOND such lines and summaries a second; what comes past that, and every
// line past the limiter's bound on kinds, is counted in one shared summary a second,
// "%u lines of any kind from any connection left out, the last: %s". The log stream cuts a line
// at 511 characters, with its time and level 549 bytes: these lines stay under 56 kB a second
// there, whatever the number of clients.
struct ClientLogLines {
    explicit ClientLogLines(uint16_t connectionId);
    ~ClientLogLines();
    ClientLogLines(const ClientLogLines&) = delete;
    ClientLogLines& operator=(const ClientLogLines&) = delete;
    uint16_t previous;
};
constexpr uint32_t CLIENT_LINES_PER_SECOND = 100;

// An error line any connect can cause, whoever connects (a thread that cannot start at the
// daemon's thread bound, a TLS handshake that fails or does not finish): limited as a client's
// lines are, all connects counting as one source, "%u similar lines left out, the last: %s".
// The peer is not a client yet and a flood reconnects, so nothing narrower than all connects
// would limit it.
void logConnectError(const char* format, ...) TL_PRINTF(1, 2);

// Writes every count of the connection, its second ended or not, and forgets them: when the
// connection ends, and when its id is taken by the next one, so that none of the lines counted
// after the end (by a thread still serving its requests) is written as the next one's.
void logLeftOutLinesOf(uint16_t connectionId);
// Writes the counts whose second has ended, of clients and connects; each second, from the
// left-out lines writer, so that a count is written within about a second of its second's end
// on an idle daemon too.
void logEndedLeftOutLines();
// Writes every count still held, its second ended or not; at shutdown, once no thread serves a
// client any more.
void logAllLeftOutLines();

// The relay link's entropy failure line; the two leading arguments are unused.
void logEntropyError(void* unused1, void* unused2, int errorNumber);

// printf into `destination`, at most 254 characters and never past `size`.
void formatShortText(char* destination, size_t size, const char* format, ...) TL_PRINTF(3, 4);

// The identity of syslog lines: the executable's base name, whatever argv[0] says.
void makeSyslogIdentity(char* destination, size_t size);

// Closes syslog when it was opened; called last by main.
void closeLog();
