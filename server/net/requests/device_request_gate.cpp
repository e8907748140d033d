#include "net/requests/device_request_gate.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "net/requests/request_layouts.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "usb/binding/binding.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

struct ReplyForm {
    uint8_t requestType;
    uint8_t replyType;
    uint32_t size; // the reply's payload without data
};

constexpr ReplyForm replyForms[] = {
    {MSG_DEVICE_CONTROL, MSG_DEVICE_CONTROL_REPLY, 16},
    {MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, 4},
    {MSG_BULK_STREAM_TRANSFER, MSG_BULK_TRANSFER_REPLY, 4},
    {MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY, 12},
    // A packed request that is not carried out is answered unpacked, as a failed one is.
    {MSG_ISO_TRANSFER_PACKED, MSG_ISO_TRANSFER_REPLY, 12},
    {MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, 4},
    {MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, 4},
    {MSG_ABORT_ENDPOINT, MSG_ABORT_ENDPOINT_REPLY, 4},
    {MSG_ENDPOINT_RECOVERY, MSG_ENDPOINT_RECOVERY_REPLY, 4},
    {MSG_RESET_DEVICE, MSG_RESET_DEVICE_REPLY, 4},
    {MSG_SET_CONFIGURATION, MSG_RESET_DEVICE_REPLY, 4},
    {MSG_ALLOC_STREAMS, MSG_ALLOC_STREAMS_REPLY, 4},
    {MSG_FREE_STREAMS, MSG_FREE_STREAMS_REPLY, 4},
    {MSG_PORT_STATUS, MSG_PORT_STATUS_REPLY, 6},
    {MSG_PORT_POWER, MSG_PORT_POWER_REPLY, 4},
    {MSG_HUB_CONTROL, MSG_HUB_CONTROL_REPLY, 4},
};

const ReplyForm* replyFormOf(uint8_t requestType) {
    for (const ReplyForm& form : replyForms)
        if (form.requestType == requestType) return &form;
    return nullptr;
}

// The endpoint the pool would file the reply under; 0 when the request is too short to say.
uint8_t endpointOf(const uint8_t* request) {
    uint8_t type = messageType(request);
    bool carriesEndpoint = type == MSG_BULK_TRANSFER || type == MSG_BULK_STREAM_TRANSFER ||
                           type == MSG_ISO_TRANSFER || type == MSG_ISO_TRANSFER_PACKED;
    return carriesEndpoint && messageSize(request) >= 1 ? messagePayload(request)[0] : 0;
}

// What the reply of a well-formed request carries behind its fixed part on the normal path:
// the IN data field, and an isochronous reply's packet descriptors. The handlers have checked
// the fields already; a payload too short to say gives 0.
uint64_t variableReplyBytes(const uint8_t* request) {
    const uint8_t* payload = messagePayload(request);
    uint32_t size = messageSize(request);
    switch (messageType(request)) {
    case MSG_DEVICE_CONTROL: {
        ControlTransferRequest control;
        if (!decodeControlTransferRequest(payload, size, control)) return 0;
        return (control.setup.bmRequestType & 0x80) ? control.setup.wLength : 0;
    }
    case MSG_BULK_TRANSFER:
    case MSG_BULK_STREAM_TRANSFER: {
        BulkTransferRequest bulk;
        if (!decodeBulkTransferRequest(payload, size, bulk)) return 0;
        return (bulk.endpoint & 0x80) ? bulk.length : 0;
    }
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_PACKED: {
        IsoTransferRequest iso;
        if (!decodeIsoTransferRequest(payload, size, iso)) return 0;
        uint64_t descriptors = ISO_DESCRIPTOR_BYTES * uint64_t(iso.packetCount);
        return descriptors + ((iso.endpoint & 0x80) ? iso.total : 0);
    }
    case MSG_HUB_CONTROL: {
        HubControlPayload hub;
        if (!decodeHubControlPayload(payload, size, hub)) return 0;
        return (hub.setup.bmRequestType & 0x80) ? hub.setup.wLength : 0;
    }
    default:
        return 0;
    }
}

// The reply form with `variableBytes` zeroed bytes behind the fixed part.
void answerInForm(uint16_t connectionId, const uint8_t* request, int32_t result,
                  uint64_t variableBytes) {
    const ReplyForm* form = replyFormOf(messageType(request));
    if (!form) return;
    if (!replyFits(form->size + variableBytes)) {
        result = -EINVAL;
        variableBytes = 0;
    }
    auto size = uint32_t(form->size + variableBytes);
    uint8_t* reply =
        newTransferReply(form->replyType, size, size, messageAddress(request), endpointOf(request));
    if (!reply) return;
    echoRequestHeader(reply, request);
    uint8_t* payload = messagePayload(reply);
    if (form->replyType == MSG_DEVICE_CONTROL_REPLY) {
        uint32_t size = messageSize(request);
        uint32_t carried = size > CONTROL_SETUP_OFFSET ? size - CONTROL_SETUP_OFFSET : 0;
        memcpy(payload, messagePayload(request) + CONTROL_SETUP_OFFSET,
               std::min<size_t>(carried, SETUP_PACKET_BYTES));
        putI32(payload + SETUP_PACKET_BYTES, result);
    } else {
        putI32(payload, result);
    }
    queueMessage(connectionId, reply);
}

} // namespace

bool replyFits(uint64_t payloadSize) {
    return MESSAGE_HEADER_SIZE + payloadSize <= MAX_FRAME_SIZE;
}

void answerDeviceRequest(uint16_t connectionId, const uint8_t* request, int32_t result) {
    answerInForm(connectionId, request, result, 0);
}

void refuseMalformedRequest(uint16_t connectionId, const uint8_t* request) {
    logWarning("Warning, connection %u sent a malformed device request of type %u for device "
               "%u (%u payload bytes); refused",
               unsigned(connectionId), unsigned(messageType(request)), messageAddress(request),
               messageSize(request));
    answerDeviceRequest(connectionId, request, -EINVAL);
}

bool requesterHoldsDevice(uint16_t connectionId, const uint8_t* request) {
    uint32_t address = messageAddress(request);
    if (deviceHolder(address) == connectionId) return true;
    logWarning("Refused device request %u for device %u from connection %u, it does not use the "
               "device",
               unsigned(messageType(request)), address, unsigned(connectionId));
    // Clients read one layout per reply type: the refusal has the size the reply would have
    // had. Recovery is answered with 0 whatever the device.
    int32_t result = messageType(request) == MSG_ENDPOINT_RECOVERY ? 0 : -ENODEV;
    answerInForm(connectionId, request, result, variableReplyBytes(request));
    return false;
}
