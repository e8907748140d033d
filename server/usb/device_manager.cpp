/*
 * Creates the global device list, and at shutdown removes devices from its head until none is
 * left, then destroys it.
 */
#include "usb/device_manager.h"

#include "usb/device_record.h"
#include "usb/device_removal.h"

void createDeviceList() {
    deviceList = listCreate<DeviceRecord>();
}

void stopDeviceManager() {
    for (;;) {
        uint32_t address;
        {
            std::lock_guard<std::mutex> lock(deviceList->mutex);
            if (!deviceList->head) break;
            address = deviceList->head->item->address;
        }
        // Called after the lock is released, because unmanageDevice takes the same mutex itself.
        unmanageDevice(address, 0);
    }
    listDestroy(deviceList);
    deviceList = nullptr;
}
