/*
 * Gathers the reply, context and operation of a device request, all or nothing, so a caller that
 * gets false just returns.
 */
#include "net/requests/prepared_request.h"

#include "net/requests/device_request_gate.h"
#include "net/requests/request_buffers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"

#include <cerrno>

bool prepareDeviceRequest(uint16_t connectionId, const uint8_t* message, uint8_t* reply,
                          const DeviceRequestParts& parts, PreparedRequest& out) {
    if (reply) echoRequestHeader(reply, message);
    uint32_t address = messageAddress(message);
    RequestContext* context =
        reply && parts.context ? newRequestContext(reply, connectionId) : nullptr;
    // A context that was not asked for counts as ready. The operation is tried only after this
    // holds, so on failure there is never an operation to free.
    bool contextReady = reply && (context || !parts.context);
    DeviceOperation* op =
        contextReady && parts.operation ? newDeviceOperation(parts.kind, address) : nullptr;
    if (!contextReady || (parts.operation && !op)) {
        freeRequestContext(context);
        freeMessage(reply);
        giveBackRequestBuffer(parts.pooledBuffer, parts.buffer, address);
        answerDeviceRequest(connectionId, message, -ENOMEM);
        return false;
    }
    // Set only on success, so the failure path above gives the buffer back once. Without a
    // context, the buffer stays the caller's to track.
    if (context) context->outBuffer = parts.buffer;
    if (op) op->context = context ? static_cast<void*>(context) : reply;
    out = {reply, context, op};
    return true;
}
