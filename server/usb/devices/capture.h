// Taking a device from the local system before a client drives it.
#pragma once

#include <cstdint>

// Unmounts (NAS platforms), detaches kernel drivers, resets the device through its worker and
// probes mapped-buffer support. 1 ready; -1 must not be bound (the connection was told why).
int captureDevice(uint32_t address, uint16_t connectionId);

// NAS platforms: unmounts the first mounted volume of a mass-storage device. 0 capture may go
// on, -1 it must not.
int unmountMassStorage(uint32_t address);
