#include "usb/discovery/device_discovery.h"

#include "usb/discovery/device_nodes.h"
#include "usb/discovery/hotplug.h"
#include "usb/hubs/hub_ports.h"
#include "usb/discovery/uevent_monitor.h"

#include <thread>

namespace {
std::thread monitorThread;
std::thread workerThread;

void freeEvent(HotplugEvent* event) {
    delete event;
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
    monitorThread = std::thread(ueventMonitorThread);
}

void startHotplugThread() {
    workerThread = std::thread(hotplugThread);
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
