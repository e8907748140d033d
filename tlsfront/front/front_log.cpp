#include "front/front_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

void logLine(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char line[1100];
    int n = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min,
                     local.tm_sec, now.tv_nsec / 1000000, message);
    if (n < 0) return;
    size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}
