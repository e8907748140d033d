// Endpoint, device and stream requests: each becomes one operation on the device's queue and
// is answered with the result of its step.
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

#include <cerrno>
#include <cstring>

namespace {

// Upper bound for the copy into the context's alternateSettings; a larger count is refused as
// malformed before anything is copied.
constexpr uint32_t MAX_CONFIGURATION_INTERFACES = 16;

// The context is the RequestContext that prepare set up for this request, and the operation's
// result goes to the client unchanged.
void endpointOpComplete(int32_t result, void* context) {
    answerWithResult(static_cast<RequestContext*>(context), result);
}

// Recovery is best effort: the client learns nothing from the steps' results.
void endpointRecoveryComplete(int32_t, void* context) {
    answerWithResult(static_cast<RequestContext*>(context), 0);
}

void resetDeviceComplete(int32_t result, void* context) {
    answerWithResult(static_cast<RequestContext*>(context), result);
}

void setConfigurationComplete(int32_t result, void* context) {
    answerWithResult(static_cast<RequestContext*>(context), result);
}

// Stream requests are prepared without a RequestContext, so the finished reply and the connection
// arrive as arguments. The result fills the reply's whole 4-byte payload before the message is
// queued.
void streamsOpComplete(void* reply, int32_t result, uint16_t connectionId) {
    auto* message = static_cast<uint8_t*>(reply);
    putI32(messagePayload(message), result);
    queueMessage(connectionId, message);
}

// The default case takes in every type not named above it, so a new request type routed through
// prepare needs its own case or it is answered as a device reset.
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

// One 32-bit result and nothing else. The gate's reply table gives the same 4 bytes for these
// requests, so a refused request and a completed one get replies of equal size.
constexpr uint32_t RESULT_REPLY_BYTES = 4;

// The reply of a request that passed its checks, with what `parts` asks for; false (and the
// request answered with -ENOMEM) when memory is short.
bool prepare(uint16_t connectionId, const uint8_t* message, const DeviceRequestParts& parts,
             PreparedRequest& out) {
    uint8_t* reply = newMessage(replyTypeOf(messageType(message)), RESULT_REPLY_BYTES);
    return prepareDeviceRequest(connectionId, message, reply, parts, out);
}

// Shared path of the four endpoint requests, which differ only in operation kind and completion.
// The payload is decoded before the holder check because the gate expects checked fields. Each
// early return has already been answered by the function that failed, so answering again here
// would give the client two replies.
void queueEndpointRequest(uint16_t connectionId, const uint8_t* message, uint32_t kind,
                          ResultCallback completion) {
    EndpointRequest request;
    if (!decodeEndpointRequest(messagePayload(message), messageSize(message), request))
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    PreparedRequest prepared;
    if (!prepare(connectionId, message, {.context = true, .operation = true, .kind = kind},
                 prepared))
        return;
    // The endpoint is stored twice: the operation uses its copy to act, while the context keeps
    // address and endpoint with the pending reply.
    prepared.context->address = messageAddress(message);
    prepared.context->endpoint = request.endpoint;
    prepared.op->endpoint = request.endpoint;
    prepared.op->resultCallback = completion;
    // Queueing comes last because the operation must be complete by then; its fields are not
    // touched here afterwards.
    queueDeviceOperation(prepared.op);
}

// Works like queueEndpointRequest, but for a list of endpoints, which needs a buffer of its own
// that outlives the message.
void queueStreamsRequest(uint16_t connectionId, const uint8_t* message, uint32_t kind) {
    StreamsRequest request;
    if (!decodeStreamsRequest(messagePayload(message), messageSize(message), request))
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    // Sized by the decoded endpoint count, one byte per endpoint, and taken only after both
    // checks, so a refused request allocates nothing.
    uint8_t* endpoints = takeRequestBuffer(false, 0, 0, request.endpointCount);
    // prepare has not run yet, so this failure has to be answered here; a failure inside prepare
    // is answered there.
    if (!endpoints) return answerDeviceRequest(connectionId, message, -ENOMEM);
    PreparedRequest prepared;
    if (!prepare(connectionId, message,
                 {.context = false, .operation = true, .kind = kind, .buffer = endpoints},
                 prepared))
        return;
    // The message is overwritten by the next one received, while the operation may still be
    // waiting in the queue, so it must point at this copy and not at the payload.
    memcpy(endpoints, request.endpoints, request.endpointCount);
    DeviceOperation* op = prepared.op;
    // Only allocation carries a stream count into the operation; freeing needs just the endpoints.
    if (kind == OP_ALLOC_STREAMS) op->streamCount = request.streamCount;
    op->streamEndpointCount = request.endpointCount;
    op->streamEndpoints = endpoints;
    // With no context to remember the requester, the operation itself holds the connection that
    // streamsOpComplete will answer.
    op->connectionId = connectionId;
    op->streamsCallback = streamsOpComplete;
    queueDeviceOperation(op);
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

// Uses its own completion, so the client receives 0 even when the recovery fails. The gate
// likewise answers 0 when the requester does not hold the device.
void handleEndpointRecovery(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueEndpointRequest(connectionId, message, OP_RECOVER_ENDPOINT, endpointRecoveryComplete);
}

// No payload field is read, so there is nothing to decode and the holder check comes first.
void handleResetDevice(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!requesterHoldsDevice(connectionId, message)) return;
    PreparedRequest prepared;
    if (!prepare(connectionId, message,
                 {.context = true, .operation = true, .kind = OP_RESET_DEVICE}, prepared))
        return;
    prepared.op->resultCallback = resetDeviceComplete;
    queueDeviceOperation(prepared.op);
}

void handleSetConfiguration(uint16_t connectionId, const uint8_t* message, uint8_t) {
    SetConfigurationRequest request;
    // The alternate settings the count names must be there; there is room for 16 of them.
    if (!decodeSetConfigurationRequest(messagePayload(message), messageSize(message), request) ||
        request.interfaceCount > MAX_CONFIGURATION_INTERFACES)
        return refuseMalformedRequest(connectionId, message);
    if (!requesterHoldsDevice(connectionId, message)) return;
    PreparedRequest prepared;
    if (!prepare(connectionId, message,
                 {.context = true, .operation = true, .kind = OP_SET_CONFIGURATION}, prepared))
        return;
    // The settings are copied because the message does not outlive this call. One byte is copied
    // per interface: a count of 3 fills the first three entries, and the limit of 16 was enforced
    // above.
    memcpy(prepared.context->alternateSettings, request.alternateSettings, request.interfaceCount);
    DeviceOperation* op = prepared.op;
    op->configuration = request.configuration;
    op->interfaceCount = request.interfaceCount;
    // This points into the context, not at a separate allocation, so the context must stay alive
    // until the operation has finished with the settings.
    op->alternateSettings = prepared.context->alternateSettings;
    op->resultCallback = setConfigurationComplete;
    queueDeviceOperation(op);
}

void handleAllocStreams(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueStreamsRequest(connectionId, message, OP_ALLOC_STREAMS);
}

void handleFreeStreams(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueStreamsRequest(connectionId, message, OP_FREE_STREAMS);
}
