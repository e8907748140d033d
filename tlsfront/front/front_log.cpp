/*
 * Formats log messages and writes each as one timestamped line to standard error. Lines caused by
 * a peer first pass through the shared peerLines limiter, which decides whether the line is
 * written and hands back any counts of left-out lines that are due. Those counts are written
 * through logLine, so the limiter does not count them again.
 */
#include "front/front_log.h"

#include "core/line_limit.h"
#include "front/monotonic.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

LineLimit peerLines;

void writeLine(const char* message) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char line[1100];
    // The prefix takes 13 bytes and a message at most 1023, so with the newline a line needs up to
    // 1037 of the 1100 bytes.
    int n = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min,
                     local.tm_sec, now.tv_nsec / 1000000, message);
    if (n < 0) return;
    size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

void writeLeftOut(const std::vector<LeftOutLines>& due) {
    for (const LeftOutLines& lines : due) {
        // This entry stands for many peers, so there is no address to print.
        if (lines.source == LINE_LIMIT_OVERFLOW) {
            logLine("%u lines of any kind from any peer left out, the last: %s", lines.count,
                    lines.lastText);
            continue;
        }
        in_addr address{in_addr_t(lines.source)};
        char peer[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, peer, sizeof peer);
        logLine("%s: %u similar lines left out, the last: %s", peer, lines.count, lines.lastText);
    }
}

} // namespace

void logLine(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    writeLine(message);
}

void logPeerLine(in_addr_t peer, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::vector<LeftOutLines> due;
    // The format pointer tells one kind of line from another, whatever its arguments. The clock's
    // milliseconds are passed as nanoseconds.
    bool pass = lineLimitPass(&peerLines, peer, format, 0, message, monotonicMs() * 1000000, &due);
    // Due counts come first, so they stand in the log before the line that brought them out.
    writeLeftOut(due);
    if (pass) writeLine(message);
}

void logLeftOutPeerLines() {
    std::vector<LeftOutLines> due;
    lineLimitCloseAll(&peerLines, monotonicMs() * 1000000, false, &due);
    writeLeftOut(due);
}
