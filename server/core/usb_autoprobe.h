// /sys/bus/usb/drivers_autoprobe: whether the kernel binds its drivers to new USB devices.
#pragma once

// The character read at start-up, NUL when nothing was saved.
extern char savedAutoprobe;

// Writes `wanted` unless the file already holds it. 1 or 0.
int setUsbAutoprobe(char wanted);

// Saves the current character and writes '0', unless AutoAttachToKernel is on or the
// platform has no autoprobe. 1 or 0 (start-up exits 5 on 0).
int saveAndClearUsbAutoprobe();

// Writes back what saveAndClearUsbAutoprobe saved, exactly when it saved something.
void restoreUsbAutoprobe();
