// Requests for the port of the hub the device hangs on. They run on detached threads of the
// device manager, outside the device's queue, so they are answered even while it is busy.
#include "core/byte_order.h"
#include "net/requests/device_request_gate.h"
#include "net/requests/handlers.h"
#include "net/requests/request_context.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "usb/hubs/hub_port_requests.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t HUB_CONTROL_FIXED_BYTES = 8;
constexpr uint8_t REQUEST_TYPE_MASK = 0x60;
constexpr uint8_t REQUEST_TYPE_CLASS = 0x20;

void answerWith(RequestContext* context, int32_t result) {
    putI32(messagePayload(context->reply), result);
    queueMessage(context->connectionId, context->reply);
    free(context->outBuffer);
    freeRequestContext(context);
}

void portStatusComplete(int32_t result, void* opaque) {
    auto* context = static_cast<RequestContext*>(opaque);
    putU16(messagePayload(context->reply) + 4, context->portStatus);
    answerWith(context, result);
}

void portPowerComplete(int32_t result, void* context) {
    answerWith(static_cast<RequestContext*>(context), result);
}

void hubControlComplete(int32_t result, void* context) {
    answerWith(static_cast<RequestContext*>(context), result);
}

// The reply and its context; null (and the request answered with -12) when memory is short.
RequestContext* prepare(uint16_t connectionId, const uint8_t* message, uint8_t replyType,
                        uint32_t replySize) {
    uint8_t* reply = newMessage(replyType, replySize);
    RequestContext* context = reply ? newRequestContext(reply, connectionId) : nullptr;
    if (!context) {
        freeMessage(reply);
        answerDeviceRequest(connectionId, message, -12);
        return nullptr;
    }
    echoRequestHeader(reply, message);
    return context;
}

// A thread that did not start leaves the request with us: it is answered here, once.
void answerUnstarted(RequestContext* context, int err) {
    answerWith(context, -err);
}

} // namespace

void handlePortStatus(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!requesterHoldsDevice(connectionId, message)) return;
    RequestContext* context = prepare(connectionId, message, MSG_PORT_STATUS_REPLY, 6);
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
    if (messageSize(message) < 4) return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    RequestContext* context = prepare(connectionId, message, MSG_PORT_POWER_REPLY, 4);
    if (!context) return;
    // Only the low byte of the word counts: 256 is off.
    uint8_t on = messagePayload(message)[0];
    auto* request = new (std::nothrow)
        PortPowerRequest{messageAddress(message), on, portPowerComplete, context};
    if (!request) return answerUnstarted(context, ENOMEM);
    if (int err = startPortPowerThread(request)) {
        delete request;
        answerUnstarted(context, err);
    }
}

void handleHubControl(uint16_t connectionId, const uint8_t* message, uint8_t) {
    const uint8_t* payload = messagePayload(message);
    uint32_t size = messageSize(message);
    if (size < HUB_CONTROL_FIXED_BYTES) return refuseMalformedRequest(connectionId, message);
    uint8_t bmRequestType = payload[0];
    uint16_t wLength = getU16(payload + 6);
    bool in = bmRequestType & 0x80;
    if (!in && HUB_CONTROL_FIXED_BYTES + uint32_t(wLength) > size)
        return refuseMalformedRequest(connectionId, message);
    // Hub class requests only: a standard or vendor request (SET_CONFIGURATION, say) would act
    // on the hub as a whole, past the pinning to the device's own port, and so on every other
    // device behind it.
    if ((bmRequestType & REQUEST_TYPE_MASK) != REQUEST_TYPE_CLASS)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    RequestContext* context =
        prepare(connectionId, message, MSG_HUB_CONTROL_REPLY, in ? 4u + wLength : 4u);
    if (!context) return;
    if (!in && wLength) {
        context->outBuffer = static_cast<uint8_t*>(malloc(wLength));
        if (!context->outBuffer) return answerUnstarted(context, ENOMEM);
        memcpy(context->outBuffer, payload + HUB_CONTROL_FIXED_BYTES, wLength);
    }
    auto* request = new (std::nothrow) HubControlRequest{
        messageAddress(message),
        bmRequestType,
        payload[1],
        getU16(payload + 2),
        getU16(payload + 4),
        wLength,
        context->outBuffer,
        in ? messagePayload(context->reply) + 4 : nullptr,
        hubControlComplete,
        context,
    };
    if (!request) return answerUnstarted(context, ENOMEM);
    if (int err = startHubPortRequestThread(request)) {
        delete request;
        answerUnstarted(context, err);
    }
}
