// Signal set-up of the daemon. SIGTERM and SIGINT are blocked in every thread and taken by
// the main thread with sigwaitinfo; the fatal signals end the process with a last word.
#pragma once

// Installs the handlers and blocks SIGTERM and SIGINT; must run before the first thread.
// On failure it has written the error to standard error, put back what it set and returns false.
bool installSignalHandlers();

// Parks the caller until SIGTERM or SIGINT arrives; returns the signal number.
int waitForStopSignal();

void noopSignalHandler(int signal);
void fatalSignalHandler(int signal);
