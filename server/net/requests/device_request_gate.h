// What every device request (transfers, endpoint, device, stream and port requests) passes
// before anything is queued: its payload checks, then the holder check. A request stopped
// here is answered at once, so it is still answered exactly once.
#pragma once

#include <cstdint>

// Replies larger than a frame may carry are refused before anything is allocated.
bool replyFits(uint64_t payloadSize);

// Answers the request at once in the OUT form of its reply: its reply type, the request's
// header echoed, `result` at payload offset 0 (control: the setup bytes the request carried,
// then the status), no data.
void answerDeviceRequest(uint16_t connectionId, const uint8_t* request, int32_t result);

// A request that failed its payload checks: logged and answered with -22.
void refuseMalformedRequest(uint16_t connectionId, const uint8_t* request);

// True when the connection holds the device's binding. Otherwise the refusal is logged and
// answered with -19 (recovery: 0) in the layout the reply has on the normal path: IN data
// fields and isochronous packet descriptors present and zeroed (a packed request gets the
// unpacked reply, as a failed transfer does). Call it only after the payload checks.
bool requesterHoldsDevice(uint16_t connectionId, const uint8_t* request);
