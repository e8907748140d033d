/*
 * Groups the engine's process-wide helpers into one start and one stop; a failed start still lets
 * the other run.
 */
#include "usb/engine/transfer_threads.h"

#include "usb/engine/control_watchdog.h"
#include "usb/engine/transfer_completion.h"
#include "usb/engine/zero_copy.h"

int startTransferThreads() {
    int dead = startDeadDeviceCompletion();
    int sweeper = startZeroCopySweeper();
    return dead && sweeper;
}

void stopTransferThreads() {
    stopDeadDeviceCompletion();
    stopZeroCopySweeper();
    stopControlWatchdogTimer();
}
