/*
 * Turns raw request payloads into structs, reading multi-byte fields through the byte order
 * helpers so that they need no alignment. Each decoder checks the length before it reads, and most
 * report a short payload by returning false; the hello decoder gives null texts instead. Variable
 * parts are not copied, except the ignore request's serial: the structs point into the payload and
 * are valid only as long as the message is. Whether the values make sense is left to the handlers.
 */
#include "net/requests/request_layouts.h"

#include "core/byte_order.h"

#include <cstring>

namespace {

constexpr size_t BULK_FIXED_BYTES = 13;
constexpr size_t CONTROL_FIXED_BYTES = 16;
constexpr size_t ISO_FIXED_BYTES = 17;
constexpr size_t ENDPOINT_FIXED_BYTES = 4;
constexpr size_t SET_CONFIGURATION_FIXED_BYTES = 2;
constexpr size_t STREAMS_FIXED_BYTES = 8;
constexpr size_t PORT_POWER_FIXED_BYTES = 4;
constexpr size_t HUB_CONTROL_FIXED_BYTES = 8;
constexpr size_t IGNORE_HAS_SERIAL_OFFSET = 4;
constexpr size_t IGNORE_SERIAL_OFFSET = 5;

// Reads 8 bytes without a check, so callers make sure of the length first.
SetupPacket setupPacketAt(const uint8_t* bytes) {
    return {
        .bmRequestType = bytes[0],
        .bRequest = bytes[1],
        .wValue = getU16(bytes + 2),
        .wIndex = getU16(bytes + 4),
        .wLength = getU16(bytes + 6),
    };
}

} // namespace

// The fixed fields take 4 + 1 + 4 + 4 = 13 bytes and the rest is data: a 20-byte payload leaves 7.
// The `length` field is the client's own figure and is not compared with `dataBytes` here.
bool decodeBulkTransferRequest(const uint8_t* payload, size_t length, BulkTransferRequest& out) {
    if (length < BULK_FIXED_BYTES) return false;
    out.endpoint = getU32(payload);
    out.flags = payload[4];
    out.urbTypeOrStream = getU32(payload + 5);
    out.length = getU32(payload + 9);
    out.data = payload + BULK_FIXED_BYTES;
    out.dataBytes = length - BULK_FIXED_BYTES;
    return true;
}

bool decodeControlTransferRequest(const uint8_t* payload, size_t length,
                                  ControlTransferRequest& out) {
    if (length < CONTROL_FIXED_BYTES) return false;
    out.endpoint = getU32(payload);
    out.flags = getU32(payload + 4);
    // The setup packet is given twice, as raw bytes in the message and as decoded fields.
    out.setupBytes = payload + CONTROL_SETUP_OFFSET;
    out.setup = setupPacketAt(out.setupBytes);
    out.data = payload + CONTROL_FIXED_BYTES;
    out.dataBytes = length - CONTROL_FIXED_BYTES;
    return true;
}

// Bytes 4 and 9 to 12 are passed over. The packet count is not checked against `variableBytes`
// here; isoRequestWellFormed does that before any descriptor is read.
bool decodeIsoTransferRequest(const uint8_t* payload, size_t length, IsoTransferRequest& out) {
    if (length < ISO_FIXED_BYTES) return false;
    out.endpoint = getU32(payload);
    out.total = getU32(payload + 5);
    out.packetCount = getU32(payload + 13);
    out.packetDescriptors = payload + ISO_FIXED_BYTES;
    out.variableBytes = length - ISO_FIXED_BYTES;
    return true;
}

bool decodeEndpointRequest(const uint8_t* payload, size_t length, EndpointRequest& out) {
    if (length < ENDPOINT_FIXED_BYTES) return false;
    out.endpoint = getU32(payload);
    return true;
}

bool decodeSetConfigurationRequest(const uint8_t* payload, size_t length,
                                   SetConfigurationRequest& out) {
    if (length < SET_CONFIGURATION_FIXED_BYTES) return false;
    out.configuration = payload[0];
    out.interfaceCount = payload[1];
    out.alternateSettings = payload + SET_CONFIGURATION_FIXED_BYTES;
    // One byte per interface must follow: 3 interfaces need at least 5 bytes. The fields are
    // already filled when this fails, so they count only on true.
    return SET_CONFIGURATION_FIXED_BYTES + out.interfaceCount <= length;
}

bool decodeStreamsRequest(const uint8_t* payload, size_t length, StreamsRequest& out) {
    if (length < STREAMS_FIXED_BYTES) return false;
    out.streamCount = getU32(payload);
    out.endpointCount = getU32(payload + 4);
    out.endpoints = payload + STREAMS_FIXED_BYTES;
    // Widened to 64 bits so that a count near 0xFFFFFFFF cannot wrap to a small sum and pass. Each
    // endpoint takes one byte.
    return STREAMS_FIXED_BYTES + uint64_t(out.endpointCount) <= length;
}

bool decodePortPowerPayload(const uint8_t* payload, size_t length, PortPowerPayload& out) {
    if (length < PORT_POWER_FIXED_BYTES) return false;
    // Only the low byte of the word is kept, so 0x100 reads as 0.
    out.on = uint8_t(getU32(payload));
    return true;
}

bool decodeHubControlPayload(const uint8_t* payload, size_t length, HubControlPayload& out) {
    if (length < HUB_CONTROL_FIXED_BYTES) return false;
    out.setup = setupPacketAt(payload);
    out.data = payload + HUB_CONTROL_FIXED_BYTES;
    out.dataBytes = length - HUB_CONTROL_FIXED_BYTES;
    return true;
}

bool decodeIgnoreDeviceRequest(const uint8_t* payload, size_t length, IgnoreDeviceRequest& out) {
    if (length < IGNORE_DEVICE_FIXED_BYTES) return false;
    out.vendorId = getU16(payload);
    out.productId = getU16(payload + 2);
    // The serial field's last byte is never read: the text is cut to leave room for its NUL.
    out.hasSerial = length >= IGNORE_SERIAL_OFFSET + IGNORE_SERIAL_SIZE &&
                    payload[IGNORE_HAS_SERIAL_OFFSET] != 0;
    // Clearing the whole field first ends the text with a NUL, as at most all but its last byte is
    // copied. Without a serial it stays empty.
    memset(out.serial, 0, sizeof out.serial);
    if (out.hasSerial) memcpy(out.serial, payload + IGNORE_SERIAL_OFFSET, sizeof out.serial - 1);
    return true;
}

// Each text counts only when its whole field is present, so a payload one byte short of two fields
// yields the first text and a null second one.
void decodeHelloRequest(const uint8_t* payload, size_t length, HelloRequest& out) {
    const char* texts = reinterpret_cast<const char*>(payload);
    out.clientIdText = length >= HELLO_TEXT_BYTES ? texts : nullptr;
    out.clientText2 = length >= 2 * HELLO_TEXT_BYTES ? texts + HELLO_TEXT_BYTES : nullptr;
}

bool decodeSkylatchSwitchRequest(const uint8_t* payload, size_t length,
                                 SkylatchSwitchRequest& out) {
    if (length < SKYLATCH_SWITCH_FIXED_BYTES) return false;
    // Any nonzero byte means on.
    out.on = payload[0] != 0;
    return true;
}
