// The front-end's log: one line per message on standard error, written whole by one call.
#pragma once

#define LS_PRINTF(f, a) __attribute__((format(printf, f, a)))

// "HH:MM:SS.mmm message\n" in local time; the message is cut to 1023 bytes. Safe from any thread.
void logLine(const char* format, ...) LS_PRINTF(1, 2);
