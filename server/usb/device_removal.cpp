/*
 * Removes a device in stages, taking the list lock for each stage and dropping it between them.
 * Because the lock is dropped, the record is found again by address each time instead of keeping a
 * pointer.
 */
#include "usb/device_removal.h"

#include "core/log.h"
#include "usb/device_nodes.h"
#include "usb/device_record.h"
#include "usb/device_threads.h"
#include "usb/usbfs_ops.h"

#include <cstdio>
#include <string>

namespace {

// Unlinks and frees every record with `address`.
void unlistDevice(uint32_t address) {
    std::lock_guard<std::mutex> lock(deviceList->mutex);
    // Points at the pointer that leads to the current node, so removing the head needs no special
    // case. After a removal it stays put and already leads to the next node.
    LockedListNode<DeviceRecord>** link = &deviceList->head;
    while (*link) {
        LockedListNode<DeviceRecord>* node = *link;
        if (node->item->address != address) {
            link = &node->next;
            continue;
        }
        *link = node->next;
        DeviceRecord* record = node->item;
        listDestroy(record->inFlightList);
        listDestroy(record->operationQueue);
        listDestroy(record->completionQueue);
        delete record;
        delete node;
    }
    // Wakes threads waiting for the list to become empty.
    if (!deviceList->head) deviceList->drained.notify_all();
}

} // namespace

void unmanageDevice(uint32_t address, uint8_t) {
    uint16_t vendorId, productId;
    {
        std::lock_guard<std::mutex> lock(deviceList->mutex);
        DeviceRecord* record = findDeviceLocked(address);
        if (!record) return;
        // Set before the threads are stopped, so code that checks the state sees the removal while
        // the record is still listed.
        record->state = DEVICE_REMOVED;
        vendorId = record->vendorId;
        productId = record->productId;
    }
    logInfo("Unmanaging device %u [%04x:%04x]", address, vendorId, productId);

    // Descriptors and queues outlive every thread that uses them.
    stopDeviceThreads(address);

    std::string nodePath;
    bool nodeCreated = false;
    {
        std::lock_guard<std::mutex> lock(deviceList->mutex);
        if (DeviceRecord* record = findDeviceLocked(address)) {
            if (record->usbfsFd >= 0) usbfs().close(record->usbfsFd);
            // The record stays listed until unlistDevice, and -1 keeps others from using a closed
            // descriptor number.
            record->usbfsFd = -1;
            if (record->hubFd >= 0) usbfs().close(record->hubFd);
            record->hubFd = -1;
            nodePath = record->nodePath;
            nodeCreated = record->nodeCreated;
        }
    }
    // Uses the copied path, so the file is deleted without holding the lock.
    if (nodeCreated) remove(hostNodePath(nodePath).c_str());
    unlistDevice(address);
}
