// The fatal-signal handler's way into syslog. syslog() takes locks and allocates, so the
// handler sends its pre-formatted line straight to the syslog socket instead, with
// async-signal-safe calls only.
#pragma once

#include <cstddef>

// Looks up the identity the line carries; runs before any fatal signal can arrive.
void prepareFatalSyslog();

// Async-signal-safe: sends `text` (`length` bytes, no line break) as one error-level message
// of the user facility, "<11>identity[pid]: text", to /dev/log (a datagram socket, or a stream
// socket as some syslog daemons offer). Failures are silent: nothing is left to report them to.
void sendFatalSyslogLine(const char* text, size_t length);
