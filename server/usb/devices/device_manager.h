// The device list's life: created at start-up, emptied and destroyed at shutdown.
#pragma once

// Start-up: creates deviceList, before anything admits a device.
void createDeviceList();

// Shutdown, after the hot-plug threads have stopped and every client is gone: removes every
// listed device, first one first, then destroys deviceList.
void stopDeviceManager();
