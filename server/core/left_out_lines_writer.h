// The thread that writes the counts of left-out log lines (core/log.h) each second, so that
// none waits for a connect, a removal or the shutdown to be written.
#pragma once

// False when the thread could not start (logged).
bool startLeftOutLinesWriter();
// Ends the thread; the counts it has not written are left to logAllLeftOutLines.
void stopLeftOutLinesWriter();
