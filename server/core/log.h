// One sink for every message of the daemon, at the syslog priorities.
#pragma once

#include <cstdarg>
#include <cstddef>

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

// The relay link's entropy failure line; the two leading arguments are unused.
void logEntropyError(void* unused1, void* unused2, int errorNumber);

// printf into `destination`, at most 254 characters and never past `size`.
void formatShortText(char* destination, size_t size, const char* format, ...) TL_PRINTF(3, 4);

// The identity of syslog lines: the executable's base name, whatever argv[0] says.
void makeSyslogIdentity(char* destination, size_t size);

// Closes syslog when it was opened; called last by main.
void closeLog();
