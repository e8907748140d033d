#include "usb/discovery/device_discovery.h"

#include "core/log.h"
#include "core/threads.h"
#include "usb/discovery/device_nodes.h"
#include "usb/discovery/hotplug.h"
#include "usb/discovery/uevent_monitor.h"
#include "usb/hubs/hub_ports.h"

#include <thread>

namespace {
std::thread monitorThread;
std::thread workerThread;

void freeEvent(HotplugEvent* event) {
    delete event;
}

// Hot-plug is lost for the run, as when the netlink socket cannot be had; the daemon still
// serves what the scans admit.
bool startDiscoveryThread(std::thread& handle, const char* name, void (*entry)()) {
    return startNamedThread(&handle, name, entry);
}
} // namespace

void createHubAndNodeLists() {
    claimedHubList = listCreate<ClaimedHub>();
    createdNodeList = listCreate<std::string>();
}

void releaseClaimedHubsAndCreatedNodes() {
    listClear(claimedHubList, releaseClaimedHub);
    listClear(createdNodeList, removeCreatedNode);
}

void destroyHubAndNodeLists() {
    releaseClaimedHubsAndCreatedNodes();
    listDestroy(claimedHubList);
    claimedHubList = nullptr;
    listDestroy(createdNodeList);
    createdNodeList = nullptr;
}

void startUeventMonitor() {
    createHubAndNodeLists();
    hotplugQueue = listCreate<HotplugEvent>();
    monitorStop.store(false);
    hotplugStop.store(false);
    startDiscoveryThread(monitorThread, "ueventMonitorThread", ueventMonitorThread);
}

void startHotplugThread() {
    // Without a taker the monitor would only fill the queue.
    if (!startDiscoveryThread(workerThread, "hotplugThread", hotplugThread)) stopUeventMonitor();
}

void stopUeventMonitor() {
    monitorStop.store(true);
    if (monitorThread.joinable()) monitorThread.join();
}

void stopHotplugThread() {
    hotplugStop.store(true);
    listPushStop(hotplugQueue);
    if (workerThread.joinable()) workerThread.join();
    listClear(hotplugQueue, freeEvent);
    listDestroy(hotplugQueue);
    hotplugQueue = nullptr;
    // The worker may have claimed a hub or made a node after the release step.
    destroyHubAndNodeLists();
}
