/*
 * Builds the device messages sent to clients: the device description, the reply to a use request
 * and the unbound notice. Each builder allocates a message of fixed payload size, fills fields at
 * fixed byte offsets and returns it, or null when the allocation fails. Absent values are simply
 * not written, which relies on newMessage handing out a zeroed payload.
 */
#include "net/requests/device_messages.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/net_settings.h"
#include "usb/devices/device_record.h"
#include "usb/devices/nicknames.h"

#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

// MSG_DEVICE_INFO payload.
constexpr uint32_t INFO_SIZE = 499;
// The offsets are part of the wire format and leave no padding: the product text starts at 4 + 64
// = 68 and the address at 68 + 64 = 132. Some numbers land on odd offsets, so fields are written
// by memcpy or the put helpers and not through a struct.
constexpr uint32_t INFO_VENDOR = 0;
constexpr uint32_t INFO_PRODUCT_ID = 2;
constexpr uint32_t INFO_MANUFACTURER = 4;
constexpr uint32_t INFO_PRODUCT = 68;
constexpr uint32_t INFO_ADDRESS = 132;
constexpr uint32_t INFO_STATE = 136;
constexpr uint32_t INFO_UUID = 137;
constexpr uint32_t INFO_IPV4 = 153;
constexpr uint32_t INFO_NICKNAME = 157;
constexpr uint32_t INFO_CONFIGURATIONS = 221;
constexpr uint32_t INFO_INTERFACES = 222;
constexpr uint32_t INFO_CLASS = 223;
constexpr uint32_t INFO_USER_NAME = 226;
constexpr uint32_t INFO_IPV6 = 290;
constexpr uint32_t INFO_SERIAL = 306;
constexpr uint32_t INFO_TEXT2 = 434;
constexpr uint32_t INFO_HIDE_CLIENT = 498;

// MSG_USE_DEVICE_REPLY payload.
constexpr uint32_t USE_REPLY_SIZE = 65878;
// The descriptor area runs from 5 up to 65558, so DEVICE_DESCRIPTORS_SIZE must not exceed 65553.
// Behind it come two texts of 128 bytes and one of 64, ending at 65878, the payload size.
constexpr uint32_t USE_REPLY_RESULT = 0;
constexpr uint32_t USE_REPLY_SPEED = 4;
constexpr uint32_t USE_REPLY_DESCRIPTORS = 5;
constexpr uint32_t USE_REPLY_PRODUCT = 65558;
constexpr uint32_t USE_REPLY_SERIAL = 65686;
constexpr uint32_t USE_REPLY_SERVER_SERIAL = 65814;
// With its terminator the product text takes at most 122 of the 128 bytes in its field.
constexpr size_t USE_REPLY_PRODUCT_CHARS = 121;

// The device descriptor (18 bytes) and the first configuration's header (9) come first.
constexpr size_t FIRST_CONFIGURATION_DESCRIPTORS = 27;
constexpr uint8_t INTERFACE_DESCRIPTOR = 4;

char* textField(uint8_t* payload, uint32_t offset) {
    return reinterpret_cast<char*>(payload + offset);
}

void putText(uint8_t* payload, uint32_t offset, size_t size, const char* text) {
    // A null text leaves the field all zero, which reads as an empty string.
    if (text) copyText(textField(payload, offset), size, text);
}

void putUserAddress(uint8_t* payload, const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        memcpy(payload + INFO_IPV4, &v4.sin_addr, 4);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        const uint8_t* bytes = v6.sin6_addr.s6_addr;
        // A dual-stack socket reports an IPv4 peer as an IPv6 address with this prefix. Its last
        // four bytes go to the IPv4 field, so such a client looks the same as one on a plain IPv4
        // socket.
        static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(bytes, mappedPrefix, sizeof mappedPrefix) == 0)
            memcpy(payload + INFO_IPV4, bytes + 12, 4);
        else
            memcpy(payload + INFO_IPV6, bytes, 16);
    }
}

// Class, subclass and protocol of the first interface descriptor, found by walking the
// descriptors behind the first configuration's header.
void putFirstInterface(uint8_t* payload, const uint8_t* descriptors, uint32_t address) {
    // Byte 17 of the device descriptor is the number of configurations; byte 22 is offset 4 of the
    // configuration header (18 + 4), the number of interfaces.
    payload[INFO_CONFIGURATIONS] = descriptors[17];
    payload[INFO_INTERFACES] = descriptors[22];
    size_t at = FIRST_CONFIGURATION_DESCRIPTORS;
    while (at < DEVICE_DESCRIPTORS_SIZE) {
        uint8_t length = descriptors[at];
        // A zero length would keep the walk at the same place forever.
        if (length == 0) {
            logError("Empty descriptor for device at address %d!", int(address));
            return;
        }
        // The length byte is the last one in the buffer, so there is no type byte to read.
        if (at + 1 == DEVICE_DESCRIPTORS_SIZE) return;
        if (descriptors[at + 1] == INTERFACE_DESCRIPTOR) {
            // Class, subclass and protocol are bytes 5 to 7 of the descriptor. An interface
            // descriptor at 27 has them at 32 to 34; when an 8-byte descriptor comes first, the
            // walk moves on to 35.
            if (at + 7 < DEVICE_DESCRIPTORS_SIZE)
                memcpy(payload + INFO_CLASS, descriptors + at + 5, 3);
            return;
        }
        at += length;
    }
}

} // namespace

uint8_t* makeDeviceInfo(const DeviceInfoFields* fields, const uint8_t* request) {
    uint8_t* message = newMessage(MSG_DEVICE_INFO, INFO_SIZE);
    if (!message) return nullptr;
    // Without a request the message is not a reply, and its header keeps what newMessage set.
    if (request) echoRequestHeader(message, request);
    uint8_t* payload = messagePayload(message);

    putU16(payload + INFO_VENDOR, fields->vendorId);
    putU16(payload + INFO_PRODUCT_ID, fields->productId);
    putText(payload, INFO_MANUFACTURER, 64, fields->manufacturer);
    putText(payload, INFO_PRODUCT, 64, fields->product);
    putU32(payload + INFO_ADDRESS, fields->address);
    payload[INFO_STATE] = fields->state;

    // The nickname lookup and the serial field both use this pointer, so a null serial is turned
    // into an empty text once for both.
    const char* serial = fields->serial ? fields->serial : "";
    std::string nickname = nicknameOf(fields->vendorId, fields->productId, fields->address, serial);
    putText(payload, INFO_NICKNAME, 64, nickname.c_str());

    if (fields->connectionUuid) memcpy(payload + INFO_UUID, fields->connectionUuid, 16);
    if (fields->peerAddress) putUserAddress(payload, *fields->peerAddress);
    putText(payload, INFO_USER_NAME, 64, fields->userName);
    putText(payload, INFO_TEXT2, 64, fields->clientText2);

    // A device gathered after it left the list has no descriptors: it reads as all zero.
    static const uint8_t noDescriptors[DEVICE_DESCRIPTORS_SIZE] = {};
    // With the zero block the walk meets a zero length at offset 27, logs that and leaves the
    // class bytes zero.
    putFirstInterface(payload, fields->descriptors ? fields->descriptors : noDescriptors,
                      fields->address);

    putText(payload, INFO_SERIAL, 128, serial);
    payload[INFO_HIDE_CLIENT] = netSettings.hideClientInfo ? 1 : 0;
    return message;
}

uint8_t* makeDescriptorMessage(uint32_t address, uint8_t speed, const uint8_t* descriptors,
                               const char* serial, const char* product, int32_t bindResult) {
    uint8_t* message = newMessage(MSG_USE_DEVICE_REPLY, USE_REPLY_SIZE);
    if (!message) return nullptr;
    setMessageAddress(message, address);
    uint8_t* payload = messagePayload(message);
    putI32(payload + USE_REPLY_RESULT, bindResult);
    payload[USE_REPLY_SPEED] = speed;
    // The full fixed size is copied, so the caller's buffer must hold DEVICE_DESCRIPTORS_SIZE
    // bytes whatever the device's real descriptors take.
    if (descriptors) memcpy(payload + USE_REPLY_DESCRIPTORS, descriptors, DEVICE_DESCRIPTORS_SIZE);
    putText(payload, USE_REPLY_PRODUCT, USE_REPLY_PRODUCT_CHARS + 1, product);
    putText(payload, USE_REPLY_SERIAL, 128, serial);
    {
        // Held for the copy, so the serial can't change halfway through.
        MutexLock lock(serverSerialMutex);
        putText(payload, USE_REPLY_SERVER_SERIAL, 64, serverSerial);
    }
    return message;
}

uint8_t* makeDeviceUnbound(uint32_t address, uint32_t reason) {
    uint8_t* message = newMessage(MSG_DEVICE_UNBOUND, 4);
    if (!message) return nullptr;
    // The address travels in the header, which leaves only the four-byte reason for the payload.
    setMessageAddress(message, address);
    putU32(messagePayload(message), reason);
    return message;
}
