/*
 * Starts and stops dead-device completion and the zero-copy sweeper, setting the control timeout
 * before either starts.
 */
#include "usb/transfer_threads.h"

#include "core/config_store.h"
#include "usb/control_watchdog.h"
#include "usb/transfer_completion.h"
#include "usb/zero_copy.h"

int startTransferThreads() {
    controlTimeoutSeconds = getIntProperty("ControlTimeout", 3);
    int dead = startDeadDeviceCompletion();
    int sweeper = startZeroCopySweeper();
    // Both starts have been tried by now, even if the first returned 0.
    return dead && sweeper;
}

void stopTransferThreads() {
    stopDeadDeviceCompletion();
    stopZeroCopySweeper();
}
