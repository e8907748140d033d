// Hot-plug events between ueventMonitorThread (the only producer) and hotplugThread (the only
// consumer), handled one at a time in arrival order.
#pragma once

#include "core/locked_list.h"

#include <atomic>
#include <cstdint>
#include <string>

struct HotplugEvent {
    std::string sysfsPath; // exactly as the event gave it
    uint8_t isAdd;         // 1 added, 0 removed
};

// A null item stops the consumer.
extern LockedList<HotplugEvent>* hotplugQueue;
extern std::atomic<bool> hotplugStop;

// An add admits a device whose address is not managed; a remove unmanages the listed device
// with that address and that sysfs name.
void handleHotplugEvent(const HotplugEvent& event);

// Thread body: handles queued events until a null item or hotplugStop.
void hotplugThread();
