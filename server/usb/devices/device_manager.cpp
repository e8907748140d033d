/*
 * Creates the device list and takes it down by unmanaging the front record until none is left,
 * then waits for the port threads before freeing the list.
 */
#include "usb/devices/device_manager.h"

#include "core/log.h"
#include "usb/binding/binding.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/hubs/hub_port_requests.h"

void createDeviceList() {
    deviceList = listCreate<DeviceRecord>();
}

void stopDeviceManager() {
    for (;;) {
        uint32_t address;
        {
            MutexLock lock(deviceList->mutex);
            DeviceRecord* first = listFrontLocked(deviceList);
            if (!first) break;
            // The address is copied out because unmanageDevice locks this mutex itself and frees
            // the record.
            address = first->address;
        }
        unmanageDevice(address, 0);
    }
    waitForPortThreads();
    listDestroy(deviceList);
    deviceList = nullptr;

    // The binding list itself is destroyed by the caller, after this.
    if (!bindingList) return;
    MutexLock lock(bindingList->mutex);
    if (listFrontLocked(bindingList))
        logWarning("Warning, stopping DeviceManager while there are bound devices");
}
