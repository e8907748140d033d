// One per device: executes the device's queued operations strictly in queue order.
#pragma once

#include "usb/engine/device_operation.h"

#include <cstdint>

// Runs until it pops the stop item that the device's removal queues.
void deviceWorkerThread(uint32_t address);

// Completes `op` as addressed to a device that is gone (-19 through the callback of its
// kind, reply areas zeroed) and frees it.
void completeOperationAsGone(DeviceOperation* op);

// Frees an operation and what it owns (streamEndpoints).
void freeDeviceOperation(DeviceOperation* op);
