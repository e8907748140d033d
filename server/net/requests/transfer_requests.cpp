// Control, bulk and bulk-stream transfers: the reply is built first, sized for what the device
// may return, and the device writes IN data straight into it.
#include "core/byte_order.h"
#include "net/requests/device_request_gate.h"
#include "net/requests/handlers.h"
#include "net/requests/request_context.h"
#include "net/transport/client_list.h"
#include "net/transport/client_threads.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/net_settings.h"
#include "usb/engine/device_operation.h"
#include "usb/engine/usbfs_ops.h"
#include "usb/engine/zero_copy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t BULK_FIXED_BYTES = 13;
constexpr uint32_t CONTROL_FIXED_BYTES = 16;

// A heap buffer, or the device's pool while bulk zero-copy is on.
uint8_t* bulkOutBuffer(uint32_t address, uint8_t endpoint, uint32_t length) {
    if (enableBulkIntZeroCopy) return allocTransferBuffer(address, endpoint, length, 0);
    return static_cast<uint8_t*>(malloc(length ? length : 1));
}

void giveBackBulkOutBuffer(uint8_t* buffer, uint32_t address) {
    if (enableBulkIntZeroCopy)
        releaseTransferBuffer(buffer, address);
    else
        free(buffer);
}

void bulkTransferComplete(void* opaque, int32_t status, uint32_t actualLength, int16_t, uint32_t,
                          uint16_t connectionId) {
    auto* context = static_cast<RequestContext*>(opaque);
    uint8_t* reply = context->reply;
    putI32(messagePayload(reply), status < 0 ? status : int32_t(actualLength));
    if (context->outBuffer) giveBackBulkOutBuffer(context->outBuffer, messageAddress(reply));
    sendReply(connectionId, reply);
    freeRequestContext(context);
}

void deviceControlComplete(void* opaque, int32_t status, uint32_t actualLength, int16_t, uint32_t,
                           uint16_t connectionId) {
    auto* context = static_cast<RequestContext*>(opaque);
    uint8_t* payload = messagePayload(context->reply);
    putI32(payload + 8, status);
    putU32(payload + 12, actualLength);
    sendReply(connectionId, context->reply);
    free(context->outBuffer);
    freeRequestContext(context);
}

} // namespace

void handleBulkTransfer(uint16_t connectionId, const uint8_t* message, uint8_t type) {
    const uint8_t* payload = messagePayload(message);
    uint32_t size = messageSize(message);
    if (size < BULK_FIXED_BYTES) return refuseMalformedRequest(connectionId, message);
    uint32_t endpointWord = getU32(payload);
    uint32_t urbTypeOrStream = getU32(payload + 5);
    uint32_t length = getU32(payload + 9);
    bool in = endpointWord & 0x80;
    if (in ? !replyFits(4 + uint64_t(length)) : size != BULK_FIXED_BYTES + uint64_t(length))
        return refuseMalformedRequest(connectionId, message);
    // The URB type the transfer would go out as (a stream transfer is always bulk): any other
    // type would have the kernel read the buffers as another kind's.
    uint8_t urbType = type == MSG_BULK_STREAM_TRANSFER && urbTypeOrStream
                          ? uint8_t(USBFS_URB_TYPE_BULK)
                          : uint8_t(urbTypeOrStream);
    if (urbType != USBFS_URB_TYPE_BULK && urbType != USBFS_URB_TYPE_INTERRUPT)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;

    uint32_t address = messageAddress(message);
    auto endpoint = uint8_t(endpointWord);
    uint8_t* outBuffer = nullptr;
    if (!in) {
        outBuffer = bulkOutBuffer(address, endpoint, length);
        if (!outBuffer) return answerDeviceRequest(connectionId, message, -ENOMEM);
        memcpy(outBuffer, payload + BULK_FIXED_BYTES, length);
    }
    uint8_t* reply =
        newTransferReply(MSG_BULK_TRANSFER_REPLY, in ? 4 + length : 4, 4, address, endpoint);
    // Echoed at once: a pooled reply goes back to its device by the address it carries.
    if (reply) echoRequestHeader(reply, message);
    RequestContext* context = reply ? newRequestContext(reply, connectionId) : nullptr;
    DeviceOperation* op = context ? newDeviceOperation(OP_BULK_TRANSFER, address) : nullptr;
    if (!op) {
        freeRequestContext(context);
        freeMessage(reply);
        if (outBuffer) giveBackBulkOutBuffer(outBuffer, address);
        return answerDeviceRequest(connectionId, message, -ENOMEM);
    }
    context->outBuffer = outBuffer;
    op->endpoint = endpoint;
    op->connectionId = connectionId;
    op->transferFlags = payload[4];
    op->urbType = uint8_t(urbTypeOrStream);
    op->length = length;
    op->outData = outBuffer;
    op->inData = in ? messagePayload(reply) + 4 : nullptr;
    op->streamId = type == MSG_BULK_STREAM_TRANSFER ? urbTypeOrStream : 0;
    op->bulkCallback = bulkTransferComplete;
    op->context = context;
    queueDeviceOperation(op);
}

void handleDeviceControl(uint16_t connectionId, const uint8_t* message, uint8_t) {
    const uint8_t* payload = messagePayload(message);
    uint32_t size = messageSize(message);
    if (size < CONTROL_FIXED_BYTES) return refuseMalformedRequest(connectionId, message);
    uint8_t bmRequestType = payload[8];
    uint16_t wLength = getU16(payload + 14);
    bool in = bmRequestType & 0x80;
    if (!in && size != CONTROL_FIXED_BYTES + uint32_t(wLength))
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;

    uint32_t address = messageAddress(message);
    uint8_t* outBuffer = nullptr;
    if (!in && wLength) {
        outBuffer = static_cast<uint8_t*>(malloc(wLength));
        if (!outBuffer) return answerDeviceRequest(connectionId, message, -ENOMEM);
        memcpy(outBuffer, payload + CONTROL_FIXED_BYTES, wLength);
    }
    uint8_t* reply =
        newMessage(MSG_DEVICE_CONTROL_REPLY, CONTROL_FIXED_BYTES + (in ? uint32_t(wLength) : 0));
    RequestContext* context = reply ? newRequestContext(reply, connectionId) : nullptr;
    DeviceOperation* op = context ? newDeviceOperation(OP_CONTROL_TRANSFER, address) : nullptr;
    if (!op) {
        freeRequestContext(context);
        freeMessage(reply);
        free(outBuffer);
        return answerDeviceRequest(connectionId, message, -ENOMEM);
    }
    echoRequestHeader(reply, message);
    memcpy(messagePayload(reply), payload + 8, 8);
    context->outBuffer = outBuffer;
    op->endpoint = uint8_t(getU32(payload));
    op->connectionId = connectionId;
    op->controlFlags = getU32(payload + 4);
    op->bmRequestType = bmRequestType;
    op->bRequest = payload[9];
    op->wValue = getU16(payload + 10);
    op->wIndex = getU16(payload + 12);
    op->wLength = wLength;
    op->controlOutData = outBuffer;
    op->controlInData = in ? messagePayload(reply) + CONTROL_FIXED_BYTES : nullptr;
    op->controlCallback = deviceControlComplete;
    op->context = context;
    queueDeviceOperation(op);
}
