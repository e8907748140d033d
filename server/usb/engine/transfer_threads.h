// The process-wide threads of the transfer engine, for the daemon's start-up and shutdown.
#pragma once

// Start-up, after the device list exists and before any service starts: creates the
// dead-device queue and starts deadDeviceCompletionThread, creates the zero-copy pool and starts
// zeroCopySweeperThread. Returns 1, or 0 when a thread could not be started (the engine then works
// without it).
int startTransferThreads();

// Shutdown, after stopDeviceManager (no device is left to queue a transfer): stops both
// threads and the control watchdog's timer and destroys the dead-device queue and the zero-copy
// pool.
void stopTransferThreads();
