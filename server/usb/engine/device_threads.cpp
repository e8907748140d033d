#include "usb/engine/device_threads.h"

#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"
#include "usb/devices/device_record.h"
#include "usb/engine/device_worker.h"
#include "usb/engine/inflight_lookup.h"
#include "usb/engine/transfer_completion.h"
#include "usb/engine/transfer_records.h"
#include "usb/engine/urb_discard.h"
#include "usb/engine/urb_reaper.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

template <typename Entry>
bool startDeviceThread(std::thread& handle, const char* name, Entry entry, uint32_t address) {
    char named[96];
    snprintf(named, sizeof named, "%s for device %u", name, address);
    return startNamedThread(&handle, named, [entry, address] { entry(address); });
}

unsigned inFlightCount(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device || !device->inFlightList) return 0;
    unsigned count = 0;
    MutexLock listLock(device->inFlightList->mutex);
    listForEachLocked(device->inFlightList, [&](const InFlightEntry*) { count++; });
    return count;
}

void waitForInFlight(uint32_t address, std::chrono::milliseconds limit) {
    LockedList<InFlightEntry>* list;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(address);
        if (!device || !device->inFlightList) return;
        list = device->inFlightList;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(list->mutex);
    while (listFrontLocked(list))
        if (!lock.waitUntil(list->drained, deadline)) return;
}

// The kind of the transfer a URB belongs to (its type byte may be a client's choice).
uint32_t kindOf(const UsbfsUrb* urb) {
    return static_cast<const UrbContext*>(urb->userContext)->record->kind;
}

// URBs that are still out when every thread is gone: closing the node makes the kernel kill
// them and let go of their buffers, after which their transfers complete as gone.
void abandonInFlight(uint32_t address) {
    std::vector<UsbfsUrb*> urbs = collectInFlightUrbs(address, true, 0);
    if (urbs.empty()) return;
    char path[255] = "";
    {
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* device = findDeviceLocked(address)) copyText(path, device->sysfsPath);
    }
    logWarning("Warning, unbinding device at %s with %u outstanding in-flight URBs", path,
               static_cast<unsigned>(urbs.size()));
    // Watchdogs discard through the node: they end before it is closed.
    for (UsbfsUrb* urb : urbs)
        if (kindOf(urb) == OP_CONTROL_TRANSFER)
            stopControlWatchdog(static_cast<UrbContext*>(urb->userContext));
    {
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* device = findDeviceLocked(address); device && device->usbfsFd >= 0) {
            usbfs().close(device->usbfsFd);
            device->usbfsFd = -1;
        }
    }
    for (UsbfsUrb* urb : urbs) {
        removeInFlightUrb(address, urb);
        urb->status = -19;
        urb->actualLength = 0;
        if (kindOf(urb) == OP_ISO_TRANSFER) {
            UsbfsIsoPacket* packets = usbfsIsoPackets(urb);
            for (int32_t i = 0; i < urb->numberOfPackets; i++) {
                packets[i].actualLength = 0;
                packets[i].status = static_cast<uint32_t>(-19);
            }
        }
        accountUrb(urb);
    }
}

// Once the reaper is gone nobody else reaps: what the kernel already gave back is accounted
// with its real result.
void reapRemaining(uint32_t address) {
    int fd = usbfsFdOf(address);
    if (fd < 0) return;
    for (;;) {
        UsbfsUrb* urb = nullptr;
        if (usbfs().reapUrbNoDelay(fd, &urb) < 0 || !urb) return;
        removeInFlightUrb(address, urb);
        accountUrb(urb);
    }
}

} // namespace

void startDeviceThreads(uint32_t address) {
    // Under the lock, so that a removal never finds a thread it cannot join.
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device) return;
    bool started =
        startDeviceThread(device->workerThread, "deviceWorkerThread", deviceWorkerThread,
                          address) &&
        startDeviceThread(device->reaperThread, "urbReaperThread", urbReaperThread, address) &&
        startDeviceThread(device->completionThread, "transferCompletionThread",
                          transferCompletionThread, address);
    // A device that cannot complete transfers takes no work: requests are answered with -19.
    if (!started) device->closing = 1;
}

void stopDeviceThreads(uint32_t address) {
    std::thread worker, reaper, completion;
    LockedList<DeviceOperation>* operations;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(address);
        if (!device) return;
        // From here on nothing is queued to the device and no URB is submitted; what is
        // queued already is completed with -19 by the worker.
        device->closing = 1;
        operations = device->operationQueue;
        worker = std::move(device->workerThread);
        if (operations && worker.joinable()) listPushStop(operations);
    }
    if (worker.joinable())
        worker.join(); // its stop waits for a transfer being submitted by a queuing thread
    else if (operations)
        listClaimForGood(operations);
    std::vector<DeviceOperation*> left = listTakeAll(operations);
    if (!left.empty()) logWarning("Warning, device being removed with ops outstanding");
    for (DeviceOperation* op : left)
        completeOperationAsGone(op);

    discardUrbs(address, collectInFlightUrbs(address, true, 0), "device removed");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (inFlightCount(address)) waitForInFlight(address, std::chrono::milliseconds(250));

    {
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* device = findDeviceLocked(address)) {
            device->removed = 1;
            reaper = std::move(device->reaperThread);
        }
    }
    if (reaper.joinable()) reaper.join();
    reapRemaining(address);

    LockedList<TransferRecord>* completions = nullptr;
    {
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* device = findDeviceLocked(address)) {
            completions = device->completionQueue;
            completion = std::move(device->completionThread);
            if (completions && completion.joinable()) listPushStop(completions);
        }
    }
    if (completion.joinable()) completion.join();
    for (TransferRecord* record : listTakeAll(completions))
        completeTransfer(record);

    abandonInFlight(address);
}
