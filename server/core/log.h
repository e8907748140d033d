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
// cannot grow the log at the speed of its requests. Past the limiter's bound on kinds, lines of
// every connection share one count, "%u lines of any kind from any connection left out, the
// last: %s".
struct ClientLogLines {
    explicit ClientLogLines(uint16_t connectionId);
    ~ClientLogLines();
    ClientLogLines(const ClientLogLines&) = delete;
    ClientLogLines& operator=(const ClientLogLines&) = delete;
    uint16_t previous;
};

// An error line any connect can cause, whoever connects (a thread that cannot start at the
// daemon's thread bound, a TLS handshake that fails or does not finish): limited as a client's
// lines are, all connects counting as one source, "%u similar lines left out, the last: %s".
// The peer is not a client yet and a flood reconnects, so nothing narrower than all connects
// would limit it.
void logConnectError(const char* format, ...) TL_PRINTF(1, 2);

// From the opening until the connection has ended, its counts are written by its own
// logLeftOutLinesOf. Lines counted for it after it has ended (by a thread still serving its
// requests), like those of the connects, are written by any connection's call once their second
// has ended, and at shutdown; those of an ended connection are written at the latest when its id
// is opened for the next one, so that none is counted as the next one's.
void openConnectionLogLines(uint16_t connectionId);
// Writes the summaries of the connection's seconds that have ended; once the connection has
// ended, all of them, and forgets its counts.
void logLeftOutLinesOf(uint16_t connectionId, bool connectionEnded);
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
