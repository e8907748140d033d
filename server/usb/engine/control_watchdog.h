// A control URB the device does not answer within ControlTimeout seconds is discarded; it
// then comes back through the reaper with the kernel's error status.
#pragma once

#include "usb/engine/transfer_records.h"

// Seconds; read once at start-up (ControlTimeout, default 3).
extern int controlTimeoutSeconds;

// One per control URB, started before its submission and ended by stopControlWatchdog.
void controlWatchdogThread(UrbContext* context);
