// What a device request takes once it has passed its checks, before it is queued to its device
// or handed to a port thread: its reply, its context, its operation. Taken in one place, so that
// a request that cannot have all of them gives back what it took and is still answered once.
#pragma once

#include "net/requests/request_context.h"
#include "usb/engine/device_operation.h"

#include <cstdint>

struct DeviceRequestParts {
    bool context = false;   // a RequestContext for the completion
    bool operation = false; // an operation of `kind` (port requests run on threads of their own)
    uint32_t kind = 0;
    // A buffer of request_buffers.h taken before, or null: the context's OUT buffer when a
    // context is asked for, given back when the request cannot be prepared.
    uint8_t* buffer = nullptr;
    bool pooledBuffer = false;
};

struct PreparedRequest {
    uint8_t* reply;
    RequestContext* context; // null unless asked for
    // Null unless asked for; its `context` is the context, or the reply when none is asked for.
    DeviceOperation* op;
};

// Takes over `reply` (null when it could not be allocated), echoing the request's header into
// it at once: a pooled reply goes back to its device by the address it carries. Then allocates
// what `parts` asks for. True with everything in `out`; otherwise all of it is given back, the
// buffer too, the request is answered with -ENOMEM and false is returned.
bool prepareDeviceRequest(uint16_t connectionId, const uint8_t* message, uint8_t* reply,
                          const DeviceRequestParts& parts, PreparedRequest& out);
