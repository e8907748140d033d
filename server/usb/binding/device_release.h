// Ending a binding, and the kick decision.
#pragma once

#include <cstdint>

// Releases the binding (nothing when it is no longer listed): onUnbind hook,
// ClientDeauthorization, interfaces given back, AutoAttachToKernel, MSG_DEVICE_UNBOUND to its
// connection (reason 2 when `kicked`), and for a normal release the DEVICE_AVAILABLE broadcast.
void unbindDevice(uint16_t bindingId, uint8_t normalRelease, uint8_t kicked);

// Releases, as normal releases, every binding the connection holds when called (none when
// there is no binding list). Called with no lock held.
void releaseConnectionBindings(uint16_t connectionId);

// Runs the OnDeviceKick command (owned by the caller); 1 when the kick may happen, else 0.
int runOnDeviceKick(const char* command, uint16_t bindingId, uint16_t requesterId);
