// Finding USB devices: the scan of /sys/bus/usb/devices and the hot-plug threads.
//
// Start-up, in this order: startUeventMonitor, enumerateDevices (on the main thread),
// startHotplugThread; events that arrive during the scan wait in the hot-plug queue.
// Shutdown, in this order: stopUeventMonitor, releaseClaimedHubsAndCreatedNodes,
// stopHotplugThread. deviceList exists throughout.
#pragma once

// Creates the claimed-hub and created-node lists and the hot-plug queue,
// clears both stop flags and starts ueventMonitorThread.
void startUeventMonitor();

// The scan: admits every USB device under /sys/bus/usb/devices whose address is not managed.
void enumerateDevices();

void startHotplugThread();

// Starts rescanDevicesThread, detached, to admit devices no longer ignored. One rescan runs at a
// time: a request while one runs makes it scan once more when it ends, so two quick requests
// never scan side by side. Nothing once stopRescans has begun.
void requestRescan();
// Refuses further rescans and waits for the one that runs, before the device list goes.
void stopRescans();
// Test seam: lets requestRescan start again after stopRescans.
void allowRescansForTesting();

// Sets the monitor's stop flag and joins it (within about a second).
void stopUeventMonitor();

// Closes every claimed hub (ending its claims) and deletes the hub nodes the server made.
void releaseClaimedHubsAndCreatedNodes();

// Stops and joins hotplugThread, frees what is still queued, destroys the queue and the
// claimed-hub and created-node lists (releasing what was added since the step above).
void stopHotplugThread();

// The claimed-hub and created-node lists alone, for code that admits without the monitor.
void createHubAndNodeLists();
void destroyHubAndNodeLists();
