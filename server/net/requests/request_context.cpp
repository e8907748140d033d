#include "net/requests/request_context.h"

#include <new>

RequestContext* newRequestContext(uint8_t* reply, uint16_t connectionId) {
    auto* context = new (std::nothrow) RequestContext();
    if (!context) return nullptr;
    context->reply = reply;
    context->connectionId = connectionId;
    return context;
}

void freeRequestContext(RequestContext* context) {
    delete context;
}
