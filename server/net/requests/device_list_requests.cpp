/*
 * Answers two client queries: one sends a separate info message for each listed device, the other
 * returns the ignored-devices setting as a single text.
 */
#include "net/transport/client_list.h"
#include "net/requests/handlers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_info.h"
#include "usb/devices/device_record.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

void handleListDevices(uint16_t connectionId, const uint8_t* message, uint8_t) {
    // Only addresses are collected under the lock, and sending happens after its release. A record
    // pointer kept past that point could dangle if the device left the list meanwhile.
    std::vector<uint32_t> addresses;
    {
        MutexLock lock(deviceList->mutex);
        listForEachLocked(
            deviceList, [&](const DeviceRecord* device) { addresses.push_back(device->address); });
    }
    for (uint32_t address : addresses)
        sendDeviceInfo(address, connectionId, message);
}

void handleGetIgnoredDevices(uint16_t connectionId, const uint8_t*, uint8_t) {
    std::optional<std::string> text = ignoredDevicesValue();
    // A missing value is answered like an empty one, with a one-byte payload.
    size_t length = text ? text->size() : 0;
    uint8_t* reply = newMessage(MSG_IGNORED_DEVICES, uint32_t(length + 1));
    if (reply && length) memcpy(messagePayload(reply), text->data(), length);
    queueMessage(connectionId, reply);
}
