/*
 * Edits replies to descriptor requests so that a device shows the Container ID held in its record.
 * patchDescriptorReply picks out the device and BOS descriptor requests, copies the ID under the
 * list lock and changes the reply in place. The two edits depend on each other: hosts ask for a
 * BOS only when the device descriptor gives a USB version above 2.00, so that version is raised as
 * well.
 */
#include "usb/engine/descriptor_patch.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "usb/devices/device_record.h"

#include <cstring>

namespace {

constexpr uint16_t DEVICE_DESCRIPTOR = 0x0100;
constexpr uint16_t BOS_DESCRIPTOR = 0x0F00;
constexpr uint32_t BOS_HEADER_SIZE = 5;
constexpr uint32_t CONTAINER_ID_CAP_SIZE = 20;

// Writes 20 bytes at `at`, a 4-byte header and the 16-byte ID; the caller checks that they fit.
void writeContainerIdCapability(uint8_t* at, const uint8_t* containerId) {
    at[0] = CONTAINER_ID_CAP_SIZE;
    at[1] = 0x10; // device capability
    at[2] = 4;    // Container ID
    at[3] = 0;
    memcpy(at + 4, containerId, 16);
}

void patchDevice(TransferResult* result, uint16_t wLength) {
    if (wLength < 4 || result->actualLength < 4) return;
    uint16_t bcdUsb = getU16(result->inData + 2);
    // Versions up to 1.x and exactly 2.00 become 2.10: 0x0110 is raised, while 0x0201 and 0x0300
    // stay.
    if ((bcdUsb >> 8) <= 1 || bcdUsb == 0x0200) putU16(result->inData + 2, 0x0210);
}

// The device has no BOS descriptor: the reply gets one holding only the Container ID.
void inventBos(TransferResult* result, uint16_t wLength, const uint8_t* containerId) {
    result->status = 0;
    if (wLength <= 4) return;
    uint8_t* data = result->inData;
    data[0] = BOS_HEADER_SIZE;
    data[1] = 0x0F;
    // The full 5 + 20 = 25 bytes are announced even when only the header is asked for, so a host
    // that reads 5 bytes first learns how many to request next.
    putU16(data + 2, BOS_HEADER_SIZE + CONTAINER_ID_CAP_SIZE);
    data[4] = 1;
    if (wLength == BOS_HEADER_SIZE) {
        result->actualLength = BOS_HEADER_SIZE;
    } else if (wLength < BOS_HEADER_SIZE + CONTAINER_ID_CAP_SIZE) {
        logError("Unexpected BOS request length %d bytes", wLength);
    } else {
        writeContainerIdCapability(data + BOS_HEADER_SIZE, containerId);
        result->actualLength = BOS_HEADER_SIZE + CONTAINER_ID_CAP_SIZE;
    }
}

void extendBos(TransferResult* result, uint16_t wLength, const uint8_t* containerId) {
    // Bounds the walk to bytes that really arrived, since the total in the header may be larger
    // than the reply.
    uint32_t received = result->actualLength < wLength ? result->actualLength : wLength;
    if (received < BOS_HEADER_SIZE) return;
    uint8_t* data = result->inData;
    uint32_t total = getU16(data + 2);
    for (uint32_t offset = BOS_HEADER_SIZE; offset < total && offset < received;) {
        uint8_t length = data[offset];
        // A zero length would never advance the offset and the loop would not end.
        if (length == 0) break;
        // Type 4 is a Container ID. One that is already there is kept, even if it differs, so the
        // reply never gets a second.
        if (offset + 3 <= received && data[offset + 2] == 4) {
            if (offset + 4 + 16 > received || memcmp(data + offset + 4, containerId, 16) != 0)
                logError("Device container Cap conflict!");
            return;
        }
        offset += length;
    }
    // A BOS of 22 bytes needs a wLength of at least 42 to take the addition; with less, the reply
    // stays as the device sent it.
    if (total + CONTAINER_ID_CAP_SIZE > wLength) {
        logError("Need to append BOS container id but no more space!");
        return;
    }
    writeContainerIdCapability(data + total, containerId);
    total += CONTAINER_ID_CAP_SIZE;
    // The header must agree with the appended data: from 22 bytes and 2 capabilities, the total
    // and actualLength become 42 and the count 3.
    putU16(data + 2, static_cast<uint16_t>(total));
    data[4] = static_cast<uint8_t>(data[4] + 1);
    result->actualLength = total;
}

} // namespace

void patchDescriptorReply(TransferRecord* record) {
    // 0x80 with request 6 is a standard GET_DESCRIPTOR to the device. wValue holds the type in its
    // high byte and the index in its low byte, so only index 0 matches below.
    if (record->bmRequestType != 0x80 || record->bRequest != 6) return;
    if (record->wValue != DEVICE_DESCRIPTOR && record->wValue != BOS_DESCRIPTOR) return;
    uint8_t containerId[16];
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(record->address);
        if (!device || !device->patchContainerId) return;
        // Copied so that the edits run without the list lock and do not depend on the record
        // staying in the list.
        memcpy(containerId, device->containerId, sizeof containerId);
    }
    TransferResult* result = record->result;
    if (record->wValue == DEVICE_DESCRIPTOR)
        patchDevice(result, record->wLength);
    else if (result->status < 0)
        inventBos(result, record->wLength, containerId);
    else
        extendBos(result, record->wLength, containerId);
}
