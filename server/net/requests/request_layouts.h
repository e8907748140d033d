// The payloads of the requests, each read into a plain record by one decoder. A decoder returns
// false, leaving `out` unspecified, when the payload (`length` bytes) is too short for the
// fields it names; it checks nothing else, so each handler keeps its own refusal for fields
// that disagree. Pointers in a record point into the payload.
#pragma once

#include "usb/devices/device_ignoring.h"

#include <cstddef>
#include <cstdint>

// MSG_BULK_TRANSFER and MSG_BULK_STREAM_TRANSFER.
struct BulkTransferRequest {
    uint32_t endpoint; // low 8 bits the endpoint address, bit 7 set: IN
    uint8_t flags;
    uint32_t urbTypeOrStream;
    uint32_t length;
    const uint8_t* data; // OUT data
    uint64_t dataBytes;  // what the payload holds behind the fixed fields
};
bool decodeBulkTransferRequest(const uint8_t* payload, size_t length, BulkTransferRequest& out);

// The USB setup packet that MSG_DEVICE_CONTROL and MSG_HUB_CONTROL carry.
constexpr size_t SETUP_PACKET_BYTES = 8;
struct SetupPacket {
    uint8_t bmRequestType; // bit 7 set: IN
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// MSG_DEVICE_CONTROL.
struct ControlTransferRequest {
    uint32_t endpoint; // low 8 bits passed as the endpoint
    uint32_t flags;
    SetupPacket setup;
    const uint8_t* setupBytes; // as the request carries them, for the reply to copy
    const uint8_t* data;       // OUT data
    uint64_t dataBytes;
};
bool decodeControlTransferRequest(const uint8_t* payload, size_t length,
                                  ControlTransferRequest& out);

// Where a control request's setup packet starts: a request too short to decode still has the
// bytes of it that it carries echoed in its refusal.
constexpr size_t CONTROL_SETUP_OFFSET = 8;

// MSG_ISO_TRANSFER and MSG_ISO_TRANSFER_PACKED.
constexpr size_t ISO_DESCRIPTOR_BYTES = 12;
struct IsoTransferRequest {
    uint32_t endpoint; // low 8 bits the endpoint address, bit 7 set: IN
    uint32_t total;    // the packets' lengths added up
    uint32_t packetCount;
    // packetCount descriptors of ISO_DESCRIPTOR_BYTES (length, actual length, status), then
    // the OUT data; `variableBytes` is what the payload holds from here.
    const uint8_t* packetDescriptors;
    uint64_t variableBytes;
};
bool decodeIsoTransferRequest(const uint8_t* payload, size_t length, IsoTransferRequest& out);

// MSG_CLEAR_HALT, MSG_RESET_ENDPOINT, MSG_ABORT_ENDPOINT, MSG_ENDPOINT_RECOVERY.
struct EndpointRequest {
    uint32_t endpoint; // the whole word
};
bool decodeEndpointRequest(const uint8_t* payload, size_t length, EndpointRequest& out);

// MSG_SET_CONFIGURATION: also false when the alternate settings the count names are not there.
struct SetConfigurationRequest {
    uint8_t configuration;
    uint8_t interfaceCount;
    const uint8_t* alternateSettings; // interfaceCount bytes
};
bool decodeSetConfigurationRequest(const uint8_t* payload, size_t length,
                                   SetConfigurationRequest& out);

// MSG_ALLOC_STREAMS and MSG_FREE_STREAMS (whose first word is not read): also false when the
// endpoints the count names are not there.
struct StreamsRequest {
    uint32_t streamCount;
    uint32_t endpointCount;
    const uint8_t* endpoints; // endpointCount bytes
};
bool decodeStreamsRequest(const uint8_t* payload, size_t length, StreamsRequest& out);

// MSG_PORT_POWER. (PortPowerRequest is the port thread's record.)
struct PortPowerPayload {
    uint8_t on; // the low 8 bits of the word: 0 off
};
bool decodePortPowerPayload(const uint8_t* payload, size_t length, PortPowerPayload& out);

// MSG_HUB_CONTROL. (HubControlRequest is the port thread's record.)
struct HubControlPayload {
    SetupPacket setup;
    const uint8_t* data; // OUT data
    uint64_t dataBytes;
};
bool decodeHubControlPayload(const uint8_t* payload, size_t length, HubControlPayload& out);

// MSG_IGNORE_DEVICE: vendor, product, then a serial that counts only when the payload holds
// its whole field and the has-serial byte is set.
constexpr size_t IGNORE_DEVICE_FIXED_BYTES = 4;
struct IgnoreDeviceRequest {
    uint16_t vendorId;
    uint16_t productId;
    bool hasSerial;
    char serial[IGNORE_SERIAL_SIZE]; // NUL-terminated; empty without a serial
};
bool decodeIgnoreDeviceRequest(const uint8_t* payload, size_t length, IgnoreDeviceRequest& out);

// MSG_HELLO: the client's two texts, each in a field of 64 bytes that a shorter payload lacks
// (no field is short input: the hello is answered whatever it holds).
constexpr size_t HELLO_TEXT_BYTES = 64;
struct HelloRequest {
    const char* clientIdText; // null when absent; not necessarily NUL-terminated
    const char* clientText2;
};
void decodeHelloRequest(const uint8_t* payload, size_t length, HelloRequest& out);

// MSG_SKYLATCH_SWITCH.
constexpr size_t SKYLATCH_SWITCH_FIXED_BYTES = 1;
struct SkylatchSwitchRequest {
    bool on;
};
bool decodeSkylatchSwitchRequest(const uint8_t* payload, size_t length, SkylatchSwitchRequest& out);
