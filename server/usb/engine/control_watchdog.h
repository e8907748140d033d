// A control URB the device does not answer within ControlTimeout seconds is discarded; it
// then comes back through the reaper with the kernel's error status.
//
// One timer thread serves every control URB of the process: arming puts the URB's context on
// a deadline list (kept in arming order, which is deadline order since every URB waits the
// same time), and the thread discards the URBs whose deadline has passed.
#pragma once

#include "usb/engine/transfer_records.h"

// Before the URB's submission: its deadline is now + usbSettings.controlTimeoutSeconds. Starts the
// timer thread when it is not running; when that fails the URB goes out without a timeout.
void armControlWatchdog(UrbContext* context);

// At shutdown, after every device is gone: ends the timer thread (a later arm starts it again).
void stopControlWatchdogTimer();
