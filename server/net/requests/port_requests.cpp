// Requests for the port of the hub the device hangs on. They run on detached threads of the
// device manager, outside the device's queue, so they are answered even while it is busy.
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
#include "usb/hubs/hub_port_requests.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t RESULT_REPLY_BYTES = 4;
constexpr uint32_t PORT_STATUS_REPLY_BYTES = 6;
constexpr uint32_t PORT_STATUS_OFFSET = 4;
constexpr uint32_t HUB_CONTROL_DATA_OFFSET = 4;
constexpr uint8_t REQUEST_TYPE_MASK = 0x60;
constexpr uint8_t REQUEST_TYPE_CLASS = 0x20;

void portStatusComplete(int32_t result, void* opaque) {
    auto* context = static_cast<RequestContext*>(opaque);
    putU16(messagePayload(context->reply) + PORT_STATUS_OFFSET, context->portStatus);
    answerWithResult(context, result);
}

void portPowerComplete(int32_t result, void* context) {
    answerWithResult(static_cast<RequestContext*>(context), result);
}

void hubControlComplete(int32_t result, void* context) {
    answerWithResult(static_cast<RequestContext*>(context), result);
}

// The reply and its context; null (and the request answered with -ENOMEM) when memory is short.
// `outBuffer` (a heap buffer of request_buffers.h, or null) goes with the context.
RequestContext* prepare(uint16_t connectionId, const uint8_t* message, uint8_t replyType,
                        uint32_t replySize, uint8_t* outBuffer = nullptr) {
    PreparedRequest prepared;
    if (!prepareDeviceRequest(connectionId, message, newMessage(replyType, replySize),
                              {.context = true, .operation = false, .buffer = outBuffer}, prepared))
        return nullptr;
    return prepared.context;
}

// A thread that did not start leaves the request with us: it is answered here, once.
void answerUnstarted(RequestContext* context, int err) {
    answerWithResult(context, -err);
}

} // namespace

void handlePortStatus(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!requesterHoldsDevice(connectionId, message)) return;
    RequestContext* context =
        prepare(connectionId, message, MSG_PORT_STATUS_REPLY, PORT_STATUS_REPLY_BYTES);
    if (!context) return;
    auto* request = new (std::nothrow) PortStatusRequest{
        messageAddress(message), &context->portStatus, portStatusComplete, context};
    if (!request) return answerUnstarted(context, ENOMEM);
    if (int err = startPortStatusThread(request)) {
        delete request;
        answerUnstarted(context, err);
    }
}

void handlePortPower(uint16_t connectionId, const uint8_t* message, uint8_t) {
    PortPowerPayload payload;
    if (!decodePortPowerPayload(messagePayload(message), messageSize(message), payload))
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    RequestContext* context =
        prepare(connectionId, message, MSG_PORT_POWER_REPLY, RESULT_REPLY_BYTES);
    if (!context) return;
    auto* request = new (std::nothrow)
        PortPowerRequest{messageAddress(message), payload.on, portPowerComplete, context};
    if (!request) return answerUnstarted(context, ENOMEM);
    if (int err = startPortPowerThread(request)) {
        delete request;
        answerUnstarted(context, err);
    }
}

void handleHubControl(uint16_t connectionId, const uint8_t* message, uint8_t) {
    HubControlPayload payload;
    if (!decodeHubControlPayload(messagePayload(message), messageSize(message), payload))
        return refuseMalformedRequest(connectionId, message);
    bool in = payload.setup.bmRequestType & 0x80;
    if (!in && payload.setup.wLength > payload.dataBytes)
        return refuseMalformedRequest(connectionId, message);
    // Hub class requests only: a standard or vendor request (SET_CONFIGURATION, say) would act
    // on the hub as a whole, past the pinning to the device's own port, and so on every other
    // device behind it.
    if ((payload.setup.bmRequestType & REQUEST_TYPE_MASK) != REQUEST_TYPE_CLASS)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    uint8_t* outBuffer = nullptr;
    if (!in && payload.setup.wLength) {
        outBuffer = takeRequestBuffer(false, 0, 0, payload.setup.wLength);
        if (!outBuffer) return answerDeviceRequest(connectionId, message, -ENOMEM);
        memcpy(outBuffer, payload.data, payload.setup.wLength);
    }
    RequestContext* context = prepare(
        connectionId, message, MSG_HUB_CONTROL_REPLY,
        in ? HUB_CONTROL_DATA_OFFSET + payload.setup.wLength : RESULT_REPLY_BYTES, outBuffer);
    if (!context) return;
    auto* request = new (std::nothrow) HubControlRequest{
        messageAddress(message),
        payload.setup.bmRequestType,
        payload.setup.bRequest,
        payload.setup.wValue,
        payload.setup.wIndex,
        payload.setup.wLength,
        outBuffer,
        in ? messagePayload(context->reply) + HUB_CONTROL_DATA_OFFSET : nullptr,
        hubControlComplete,
        context,
    };
    if (!request) return answerUnstarted(context, ENOMEM);
    if (int err = startHubPortRequestThread(request)) {
        delete request;
        answerUnstarted(context, err);
    }
}
