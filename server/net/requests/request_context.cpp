/*
 * Creates and frees the contexts that link a request to its completion, and finishes those
 * answered by a plain result.
 */
#include "net/requests/request_context.h"

#include "core/byte_order.h"
#include "net/transport/client_list.h"
#include "net/transport/message_header.h"

#include <cstdlib>
#include <new>

RequestContext* newRequestContext(uint8_t* reply, uint16_t connectionId) {
    // The parentheses zero every field, so a context without an OUT buffer holds null, which free
    // accepts.
    auto* context = new (std::nothrow) RequestContext();
    if (!context) return nullptr;
    context->reply = reply;
    context->connectionId = connectionId;
    return context;
}

void freeRequestContext(RequestContext* context) {
    delete context;
}

void answerWithResult(RequestContext* context, int32_t result) {
    putI32(messagePayload(context->reply), result);
    queueMessage(context->connectionId, context->reply);
    // Fits heap buffers only; a pooled one must go back through giveBackRequestBuffer.
    free(context->outBuffer);
    freeRequestContext(context);
}
