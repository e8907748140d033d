// The front-end's log: one line per message on standard error, written whole by one call.
#pragma once

#include <netinet/in.h>

#define LS_PRINTF(f, a) __attribute__((format(printf, f, a)))

// "HH:MM:SS.mmm message\n" in local time; the message is cut to 1023 bytes. Safe from any thread.
void logLine(const char* format, ...) LS_PRINTF(1, 2);

// logLine for a line a peer causes with each connection: of each kind (format) from one peer
// address a few a second are written, and the rest counted in one line a second, "%s: %u
// similar lines left out, the last: %s" (the address), so that one peer cannot grow the log at
// the speed of its connects. Past the limiter's bound on kinds, the lines of every peer share one
// count, "%u lines of any kind from any peer left out, the last: %s".
void logPeerLine(in_addr_t peer, const char* format, ...) LS_PRINTF(2, 3);
// Writes the counts of the seconds that have ended; the accept loop calls it at least once a
// second.
void logLeftOutPeerLines();
