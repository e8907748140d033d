// Isochronous transfers, unpacked (36) and packed (77). Both replies start unpacked: packet i's
// data at the sum of the lengths before it. A packed reply is squeezed together once the
// transfer is back.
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
#include "usb/usb_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The fixed part holds the result at 0, the error count at 4 and the reserved word at 8; the
// packet descriptors start at 12 and IN data follows them.
constexpr uint32_t ISO_REPLY_FIXED_BYTES = 12;
constexpr uint32_t ISO_REPLY_ERRORS_OFFSET = 4;
constexpr uint32_t ISO_REPLY_RESERVED_OFFSET = 8;
constexpr uint32_t MAX_ISO_PACKETS = 65535; // the operation counts packets in 16 bits

// Moves each packet's received bytes right behind the previous packet's. Returns the bytes
// kept, or -1 when the data does not fit the packed form.
int64_t packIsoData(uint8_t* payload, uint32_t packets, uint64_t room) {
    // Works in place: `from` adds up requested lengths, `to` the received ones. With lengths 100
    // and 100 and received 60 and 40, the second packet moves from 100 to 60 and 100 bytes are
    // kept.
    const uint8_t* descriptors = payload + ISO_REPLY_FIXED_BYTES;
    uint8_t* data = payload + ISO_REPLY_FIXED_BYTES + uint64_t(ISO_DESCRIPTOR_BYTES) * packets;
    uint64_t from = 0, to = 0;
    for (uint32_t i = 0; i < packets; i++) {
        const uint8_t* descriptor = descriptors + uint64_t(ISO_DESCRIPTOR_BYTES) * i;
        uint32_t length = getU32(descriptor);
        // Capping at the requested length keeps `to` from passing `from`, so a move never
        // overwrites a packet still to be read. Source and target may overlap, hence memmove.
        uint32_t actual = std::min(getU32(descriptor + 4), length);
        if (from + actual > room) return -1;
        if (actual && to != from) memmove(data + to, data + from, actual);
        from += length;
        to += actual;
    }
    return int64_t(to);
}

void isoTransferComplete(void* opaque, int32_t status, uint32_t actualLength, int16_t errorCount,
                         uint32_t reserved, uint16_t connectionId) {
    auto* context = static_cast<RequestContext*>(opaque);
    uint8_t* reply = context->reply;
    uint8_t* payload = messagePayload(reply);
    uint32_t packets = context->packetCount;
    uint64_t fixed = ISO_REPLY_FIXED_BYTES + uint64_t(ISO_DESCRIPTOR_BYTES) * packets;
    // The reply type chosen at submit decides whether to pack. A failed transfer, or data that
    // does not fit, goes out under the unpacked type at its full size instead.
    if (messageType(reply) == MSG_ISO_TRANSFER_PACKED_REPLY) {
        // What the reply holds behind its descriptors: the requested total for IN, 0 for OUT.
        uint64_t room = messageSize(reply) - fixed;
        int64_t kept = status < 0 || actualLength > room ? -1 : packIsoData(payload, packets, room);
        if (kept < 0)
            setMessageType(reply, MSG_ISO_TRANSFER_REPLY);
        else
            setMessageSize(reply, uint32_t(fixed + uint64_t(kept)));
    }
    // One field serves both outcomes: a negative status, or else the number of bytes transferred.
    putI32(payload, status < 0 ? status : int32_t(actualLength));
    putI32(payload + ISO_REPLY_ERRORS_OFFSET, errorCount);
    putU32(payload + ISO_REPLY_RESERVED_OFFSET, reserved);
    // The flag must be the one the buffer was taken with. The address comes from the reply, so
    // this is done before the reply is queued.
    giveBackRequestBuffer(usbSettings.enableIsoZeroCopy, context->outBuffer, messageAddress(reply));
    queueMessage(connectionId, reply);
    freeRequestContext(context);
}

// Every fixed field inside the payload, 1 to 65535 packets whose descriptors are inside too and
// whose lengths add up to `total`, OUT data of exactly `total` bytes, a reply a frame can hold.
bool isoRequestWellFormed(const IsoTransferRequest& request) {
    bool in = request.endpoint & 0x80;
    uint32_t packets = request.packetCount;
    if (packets < 1 || packets > MAX_ISO_PACKETS) return false;
    // The product and the sum below are 64 bits wide so that they cannot wrap: two lengths of
    // 0x80000000 add up to 0x100000000, not to 0, and fail against a 32-bit total.
    uint64_t descriptorBytes = uint64_t(ISO_DESCRIPTOR_BYTES) * packets;
    // Must come before the loop, which reads a length from every descriptor.
    if (descriptorBytes > request.variableBytes) return false;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < packets; i++)
        sum += getU32(request.packetDescriptors + uint64_t(ISO_DESCRIPTOR_BYTES) * i);
    if (sum != request.total) return false;
    // OUT data must fill the rest of the payload exactly, because submitIsoTransfer copies
    // descriptors and data in one go. An IN request may carry extra bytes, which are not copied.
    if (!in && request.variableBytes != descriptorBytes + request.total) return false;
    return replyFits(ISO_REPLY_FIXED_BYTES + descriptorBytes + (in ? request.total : 0));
}

// Checks the request, copies what the transfer needs out of the message, and queues an operation
// that writes its results straight into the reply. The reply type is the one difference between
// the two forms.
void submitIsoTransfer(uint16_t connectionId, const uint8_t* message, uint8_t replyType) {
    IsoTransferRequest request;
    if (!decodeIsoTransferRequest(messagePayload(message), messageSize(message), request) ||
        !isoRequestWellFormed(request))
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;

    uint32_t address = messageAddress(message);
    auto endpoint = uint8_t(request.endpoint);
    bool in = endpoint & 0x80;
    uint32_t total = request.total;
    uint32_t packets = request.packetCount;
    auto descriptorBytes = uint32_t(ISO_DESCRIPTOR_BYTES * packets);
    // Descriptors and OUT data lie back to back in the message and keep that layout in the buffer;
    // for IN only the descriptors are copied.
    uint32_t requestBytes = descriptorBytes + (in ? 0 : total);
    uint8_t* buffer =
        takeRequestBuffer(usbSettings.enableIsoZeroCopy, address, endpoint, requestBytes);
    if (!buffer) return answerDeviceRequest(connectionId, message, -ENOMEM);
    memcpy(buffer, request.packetDescriptors, requestBytes);
    uint8_t* reply =
        newTransferReply(replyType, ISO_REPLY_FIXED_BYTES + descriptorBytes + (in ? total : 0),
                         ISO_REPLY_FIXED_BYTES, address, endpoint);
    PreparedRequest prepared;
    // On failure the reply and the buffer are already given back and the request is answered, so
    // nothing is left to do. A null reply is handled there too.
    if (!prepareDeviceRequest(connectionId, message, reply,
                              {.context = true,
                               .operation = true,
                               .kind = OP_ISO_TRANSFER,
                               .buffer = buffer,
                               .pooledBuffer = usbSettings.enableIsoZeroCopy},
                              prepared))
        return;
    // The completion finds the end of the descriptors from this count, so it must be set before
    // the operation is queued.
    prepared.context->packetCount = packets;
    uint8_t* replyPayload = messagePayload(reply);
    DeviceOperation* op = prepared.op;
    op->endpoint = endpoint;
    op->connectionId = connectionId;
    // Fits, since isoRequestWellFormed admits at most 65535 packets.
    op->isoPacketCount = uint16_t(packets);
    op->isoLength = total;
    op->isoOutData = in ? nullptr : buffer + descriptorBytes;
    op->isoInData = in ? replyPayload + ISO_REPLY_FIXED_BYTES + descriptorBytes : nullptr;
    op->isoResultDescriptors = replyPayload + ISO_REPLY_FIXED_BYTES;
    op->isoRequestDescriptors = buffer;
    op->isoCallback = isoTransferComplete;
    // Comes last: the completion may run from here on, and it frees the context.
    queueDeviceOperation(op);
}

} // namespace

void handleIsoTransfer(uint16_t connectionId, const uint8_t* message, uint8_t) {
    submitIsoTransfer(connectionId, message, MSG_ISO_TRANSFER_REPLY);
}

void handleIsoTransferPacked(uint16_t connectionId, const uint8_t* message, uint8_t) {
    submitIsoTransfer(connectionId, message, MSG_ISO_TRANSFER_PACKED_REPLY);
}
