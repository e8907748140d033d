// Control, bulk and bulk-stream transfers: the reply is built first, sized for what the device
// may return, and the device writes IN data straight into it.
#include "core/byte_order.h"
#include "net/requests/device_request_gate.h"
#include "net/requests/handlers.h"
#include "net/requests/prepared_request.h"
#include "net/requests/request_buffers.h"
#include "net/requests/request_context.h"
#include "net/requests/request_layouts.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "usb/engine/device_operation.h"
#include "usb/engine/usbfs_ops.h"
#include "usb/usb_settings.h"

#include <cerrno>
#include <cstring>

namespace {

// One signed word that holds either the error or the byte count; IN data follows it.
constexpr uint32_t BULK_REPLY_FIXED_BYTES = 4;
// The 8 setup bytes, then status at 8 and actual length at 12; IN data starts at 16.
constexpr uint32_t CONTROL_REPLY_FIXED_BYTES = 16;
constexpr uint32_t CONTROL_REPLY_STATUS_OFFSET = 8;
constexpr uint32_t CONTROL_REPLY_ACTUAL_OFFSET = 12;

// Finishes the reply that handleBulkTransfer prepared, and releases the OUT buffer and the
// context.
void bulkTransferComplete(void* opaque, int32_t status, uint32_t actualLength, int16_t, uint32_t,
                          uint16_t connectionId) {
    auto* context = static_cast<RequestContext*>(opaque);
    uint8_t* reply = context->reply;
    // A success with 512 bytes moved sends 512; a status of -32 sends -32 and drops the length.
    putI32(messagePayload(reply), status < 0 ? status : int32_t(actualLength));
    // Has to come before queueMessage: the address is read from the reply, which must not be
    // touched once it is queued. The pool setting matches the one used to take the buffer.
    giveBackRequestBuffer(usbSettings.enableBulkIntZeroCopy, context->outBuffer,
                          messageAddress(reply));
    queueMessage(connectionId, reply);
    freeRequestContext(context);
}

void deviceControlComplete(void* opaque, int32_t status, uint32_t actualLength, int16_t, uint32_t,
                           uint16_t connectionId) {
    auto* context = static_cast<RequestContext*>(opaque);
    uint8_t* payload = messagePayload(context->reply);
    putI32(payload + CONTROL_REPLY_STATUS_OFFSET, status);
    putU32(payload + CONTROL_REPLY_ACTUAL_OFFSET, actualLength);
    queueMessage(connectionId, context->reply);
    // The context is freed last because it still holds the buffer pointer.
    giveBackRequestBuffer(false, context->outBuffer, 0);
    freeRequestContext(context);
}

} // namespace

// Everything about the request's form is checked before anything is allocated, so the early
// refusals have nothing to release.
void handleBulkTransfer(uint16_t connectionId, const uint8_t* message, uint8_t type) {
    BulkTransferRequest request;
    if (!decodeBulkTransferRequest(messagePayload(message), messageSize(message), request))
        return refuseMalformedRequest(connectionId, message);
    bool in = request.endpoint & 0x80;
    // For IN the length is only a wish, so it must fit a reply; the 64-bit sum keeps 0xFFFFFFFF +
    // 4 from wrapping to 3. For OUT it must equal the bytes present, because the memcpy below
    // reads that many.
    if (in ? !replyFits(BULK_REPLY_FIXED_BYTES + uint64_t(request.length))
           : request.dataBytes != request.length)
        return refuseMalformedRequest(connectionId, message);
    // The URB type the transfer would go out as (a stream transfer is always bulk): any other
    // type would have the kernel read the buffers as another kind's.
    uint8_t urbType = type == MSG_BULK_STREAM_TRANSFER && request.urbTypeOrStream
                          ? uint8_t(USBFS_URB_TYPE_BULK)
                          : uint8_t(request.urbTypeOrStream);
    // Stream 0 is refused here too: it falls to the second arm above and gives type 0, which is
    // neither bulk nor interrupt.
    if (urbType != USBFS_URB_TYPE_BULK && urbType != USBFS_URB_TYPE_INTERRUPT)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;

    uint32_t address = messageAddress(message);
    auto endpoint = uint8_t(request.endpoint);
    uint8_t* outBuffer = nullptr;
    if (!in) {
        // `request.data` points into the message, so the operation gets a copy of its own, which
        // bulkTransferComplete gives back.
        outBuffer =
            takeRequestBuffer(usbSettings.enableBulkIntZeroCopy, address, endpoint, request.length);
        if (!outBuffer) return answerDeviceRequest(connectionId, message, -ENOMEM);
        memcpy(outBuffer, request.data, request.length);
    }
    uint8_t* reply =
        newTransferReply(MSG_BULK_TRANSFER_REPLY,
                         in ? BULK_REPLY_FIXED_BYTES + request.length : BULK_REPLY_FIXED_BYTES,
                         BULK_REPLY_FIXED_BYTES, address, endpoint);
    PreparedRequest prepared;
    // Gets both the reply and the OUT buffer; when it fails, the handler returns without touching
    // either again.
    if (!prepareDeviceRequest(connectionId, message, reply,
                              {.context = true,
                               .operation = true,
                               .kind = OP_BULK_TRANSFER,
                               .buffer = outBuffer,
                               .pooledBuffer = usbSettings.enableBulkIntZeroCopy},
                              prepared))
        return;
    DeviceOperation* op = prepared.op;
    op->endpoint = endpoint;
    op->connectionId = connectionId;
    op->transferFlags = request.flags;
    op->urbType = uint8_t(request.urbTypeOrStream);
    op->length = request.length;
    op->outData = outBuffer;
    // The device writes behind the result word, so the data needs no further copy on its way to
    // the client.
    op->inData = in ? messagePayload(reply) + BULK_REPLY_FIXED_BYTES : nullptr;
    op->streamId = type == MSG_BULK_STREAM_TRANSFER ? request.urbTypeOrStream : 0;
    op->bulkCallback = bulkTransferComplete;
    // Queued only when every field is set, since the operation may run and complete on another
    // thread at once.
    queueDeviceOperation(op);
}

// Follows the same steps as a bulk transfer, but the length comes from the setup packet.
void handleDeviceControl(uint16_t connectionId, const uint8_t* message, uint8_t) {
    ControlTransferRequest request;
    if (!decodeControlTransferRequest(messagePayload(message), messageSize(message), request))
        return refuseMalformedRequest(connectionId, message);
    bool in = request.setup.bmRequestType & 0x80;
    // An IN request needs no size check: wLength has 16 bits, so the reply is at most 16 + 65535 =
    // 65551 payload bytes.
    if (!in && request.dataBytes != request.setup.wLength)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;

    uint32_t address = messageAddress(message);
    uint8_t* outBuffer = nullptr;
    // An OUT request with wLength 0 has no data stage and goes out with a null buffer.
    if (!in && request.setup.wLength) {
        outBuffer = takeRequestBuffer(false, address, 0, request.setup.wLength);
        if (!outBuffer) return answerDeviceRequest(connectionId, message, -ENOMEM);
        memcpy(outBuffer, request.data, request.setup.wLength);
    }
    uint8_t* reply =
        newMessage(MSG_DEVICE_CONTROL_REPLY,
                   CONTROL_REPLY_FIXED_BYTES + (in ? uint32_t(request.setup.wLength) : 0));
    PreparedRequest prepared;
    if (!prepareDeviceRequest(
            connectionId, message, reply,
            {.context = true, .operation = true, .kind = OP_CONTROL_TRANSFER, .buffer = outBuffer},
            prepared))
        return;
    // The reply is first written here, after prepareDeviceRequest has succeeded. The setup bytes
    // are echoed as received; the completion fills in status and length behind them.
    memcpy(messagePayload(reply), request.setupBytes, SETUP_PACKET_BYTES);
    DeviceOperation* op = prepared.op;
    op->endpoint = uint8_t(request.endpoint);
    op->connectionId = connectionId;
    op->controlFlags = request.flags;
    op->bmRequestType = request.setup.bmRequestType;
    op->bRequest = request.setup.bRequest;
    op->wValue = request.setup.wValue;
    op->wIndex = request.setup.wIndex;
    op->wLength = request.setup.wLength;
    op->controlOutData = outBuffer;
    op->controlInData = in ? messagePayload(reply) + CONTROL_REPLY_FIXED_BYTES : nullptr;
    op->controlCallback = deviceControlComplete;
    queueDeviceOperation(op);
}
