// One per device: executes the device's queued operations strictly in queue order. A transfer
// queued while the device has nothing queued or running is submitted at once by the queuing
// thread instead (the queue's claim keeps the two from overlapping).
#pragma once

#include "usb/engine/device_operation.h"

#include <cstdint>

// Runs until it pops the stop item that the device's removal queues.
void deviceWorkerThread(uint32_t address);

// Executes `op` on the calling thread and frees it; the caller holds the queue's claim.
void executeOperation(DeviceOperation* op);

// Completes `op` as addressed to a device that is gone (-19 through the callback of its
// kind, reply areas zeroed) and frees it.
void completeOperationAsGone(DeviceOperation* op);

// Frees an operation and what it owns (streamEndpoints).
void freeDeviceOperation(DeviceOperation* op);
