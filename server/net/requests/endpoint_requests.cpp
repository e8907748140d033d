// Endpoint, device and stream requests: each becomes one operation on the device's queue and
// is answered with the result of its step.
#include "core/byte_order.h"
#include "net/transport/client_list.h"
#include "net/requests/device_request_gate.h"
#include "net/requests/handlers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/requests/request_context.h"
#include "usb/engine/device_operation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t MAX_CONFIGURATION_INTERFACES = 16;

void answerWith(RequestContext* context, int32_t result) {
    putI32(messagePayload(context->reply), result);
    queueMessage(context->connectionId, context->reply);
    freeRequestContext(context);
}

void endpointOpComplete(int32_t result, void* context) {
    answerWith(static_cast<RequestContext*>(context), result);
}

// Recovery is best effort: the client learns nothing from the steps' results.
void endpointRecoveryComplete(int32_t, void* context) {
    answerWith(static_cast<RequestContext*>(context), 0);
}

void resetDeviceComplete(int32_t result, void* context) {
    answerWith(static_cast<RequestContext*>(context), result);
}

void setConfigurationComplete(int32_t result, void* context) {
    answerWith(static_cast<RequestContext*>(context), result);
}

void streamsOpComplete(void* reply, int32_t result, uint16_t connectionId) {
    auto* message = static_cast<uint8_t*>(reply);
    putI32(messagePayload(message), result);
    queueMessage(connectionId, message);
}

uint8_t replyTypeOf(uint8_t requestType) {
    switch (requestType) {
    case MSG_CLEAR_HALT:
        return MSG_CLEAR_HALT_REPLY;
    case MSG_RESET_ENDPOINT:
        return MSG_RESET_ENDPOINT_REPLY;
    case MSG_ABORT_ENDPOINT:
        return MSG_ABORT_ENDPOINT_REPLY;
    case MSG_ENDPOINT_RECOVERY:
        return MSG_ENDPOINT_RECOVERY_REPLY;
    case MSG_ALLOC_STREAMS:
        return MSG_ALLOC_STREAMS_REPLY;
    case MSG_FREE_STREAMS:
        return MSG_FREE_STREAMS_REPLY;
    default: // reset device, set configuration
        return MSG_RESET_DEVICE_REPLY;
    }
}

// The reply, its context and the operation of a request that passed its checks; false (and
// the request answered with -ENOMEM) when memory is short.
struct Prepared {
    uint8_t* reply;
    RequestContext* context;
    DeviceOperation* op;
};

bool prepare(uint16_t connectionId, const uint8_t* message, uint32_t kind, bool withContext,
             Prepared* out) {
    uint8_t* reply = newMessage(replyTypeOf(messageType(message)), 4);
    RequestContext* context =
        reply && withContext ? newRequestContext(reply, connectionId) : nullptr;
    DeviceOperation* op = reply && (context || !withContext)
                              ? newDeviceOperation(kind, messageAddress(message))
                              : nullptr;
    if (!op) {
        freeRequestContext(context);
        freeMessage(reply);
        answerDeviceRequest(connectionId, message, -ENOMEM);
        return false;
    }
    echoRequestHeader(reply, message);
    *out = {reply, context, op};
    return true;
}

void queueEndpointRequest(uint16_t connectionId, const uint8_t* message, uint32_t kind,
                          ResultCallback completion) {
    if (messageSize(message) < 4) return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    Prepared request;
    if (!prepare(connectionId, message, kind, true, &request)) return;
    uint32_t endpoint = getU32(messagePayload(message));
    request.context->address = messageAddress(message);
    request.context->endpoint = endpoint;
    request.op->endpoint = endpoint;
    request.op->resultCallback = completion;
    request.op->context = request.context;
    queueDeviceOperation(request.op);
}

void queueStreamsRequest(uint16_t connectionId, const uint8_t* message, uint32_t kind) {
    const uint8_t* payload = messagePayload(message);
    uint32_t size = messageSize(message);
    if (size < 8 || 8 + uint64_t(getU32(payload + 4)) > size)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    uint32_t count = getU32(payload + 4);
    auto* endpoints = static_cast<uint8_t*>(malloc(count ? count : 1));
    if (!endpoints) return answerDeviceRequest(connectionId, message, -ENOMEM);
    Prepared request;
    if (!prepare(connectionId, message, kind, false, &request)) return free(endpoints);
    memcpy(endpoints, payload + 8, count);
    if (kind == OP_ALLOC_STREAMS) request.op->streamCount = getU32(payload);
    request.op->streamEndpointCount = count;
    request.op->streamEndpoints = endpoints;
    request.op->connectionId = connectionId;
    request.op->streamsCallback = streamsOpComplete;
    request.op->context = request.reply;
    queueDeviceOperation(request.op);
}

} // namespace

void handleClearHalt(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueEndpointRequest(connectionId, message, OP_CLEAR_HALT, endpointOpComplete);
}

void handleResetEndpoint(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueEndpointRequest(connectionId, message, OP_RESET_ENDPOINT, endpointOpComplete);
}

void handleAbortEndpoint(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueEndpointRequest(connectionId, message, OP_ABORT_ENDPOINT, endpointOpComplete);
}

void handleEndpointRecovery(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueEndpointRequest(connectionId, message, OP_RECOVER_ENDPOINT, endpointRecoveryComplete);
}

void handleResetDevice(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!requesterHoldsDevice(connectionId, message)) return;
    Prepared request;
    if (!prepare(connectionId, message, OP_RESET_DEVICE, true, &request)) return;
    request.op->resultCallback = resetDeviceComplete;
    request.op->context = request.context;
    queueDeviceOperation(request.op);
}

void handleSetConfiguration(uint16_t connectionId, const uint8_t* message, uint8_t) {
    const uint8_t* payload = messagePayload(message);
    uint32_t size = messageSize(message);
    // The alternate settings the count names must be there; there is room for 16 of them.
    if (size < 2 || payload[1] > MAX_CONFIGURATION_INTERFACES || 2u + payload[1] > size)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    Prepared request;
    if (!prepare(connectionId, message, OP_SET_CONFIGURATION, true, &request)) return;
    uint8_t count = payload[1];
    memcpy(request.context->alternateSettings, payload + 2, count);
    request.op->configuration = payload[0];
    request.op->interfaceCount = count;
    request.op->alternateSettings = request.context->alternateSettings;
    request.op->resultCallback = setConfigurationComplete;
    request.op->context = request.context;
    queueDeviceOperation(request.op);
}

void handleAllocStreams(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueStreamsRequest(connectionId, message, OP_ALLOC_STREAMS);
}

void handleFreeStreams(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueStreamsRequest(connectionId, message, OP_FREE_STREAMS);
}
