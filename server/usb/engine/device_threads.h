// The entry points of the transfer engine into a device's life: its worker, reaper and
// completion threads (reaperThread, workerThread, completionThread of the record).
#pragma once

#include <cstdint>

// Called by createDevice right after the record with `address` was listed (its
// operationQueue, inFlightList and completionQueue exist, usbfsFd is open), on the admitting
// thread, with no lock held. Starts the device's threads with the address as their argument.
void startDeviceThreads(uint32_t address);

// Called by unmanageDevice once the record's state is DEVICE_REMOVED, with no lock held, before
// its descriptors are closed and its queues destroyed: cancels what is in flight, then ends and
// joins every thread that startDeviceThreads started.
void stopDeviceThreads(uint32_t address);
