// What a device request carries from its handler to its completion. The handler allocates it
// with the reply (prepared_request.h); the completion (the device manager calls it exactly
// once) queues the reply, gives the buffers back and frees the context. Each kind of request
// uses only its fields.
#pragma once

#include <cstdint>

struct RequestContext {
    // Control, bulk, hub control: the OUT data copy (or none). Isochronous: the packet
    // descriptors followed by the OUT data.
    uint8_t* outBuffer;
    uint8_t* reply;
    uint32_t packetCount;          // isochronous
    uint16_t connectionId;         // endpoint, device and port requests
    uint32_t address;              // endpoint recovery
    uint32_t endpoint;             // endpoint recovery: the request's whole word
    uint8_t alternateSettings[16]; // set configuration; the operation points here
    // Port status: the port thread writes here, the completion copies it into the reply (a
    // pointer into the reply itself would be a misaligned 16-bit place).
    uint16_t portStatus;
};

// A zero-filled context for `reply`; nullptr when memory is short.
RequestContext* newRequestContext(uint8_t* reply, uint16_t connectionId);
void freeRequestContext(RequestContext* context);

// The completion of a request answered by a result alone: `result` at reply payload offset 0,
// the reply queued to the context's connection, the heap OUT buffer (if any) and the context
// freed.
void answerWithResult(RequestContext* context, int32_t result);
