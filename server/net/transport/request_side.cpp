/*
 * Holds the live request table, which starts out as no-ops so that callers can call through it
 * without null checks.
 */
#include "net/transport/request_side.h"

namespace {

void dropMessage(uint16_t, const uint8_t*) {}
void nothingHandedOff() {}

constexpr RequestSide noRequestSide = {
    .dispatchMessage = dropMessage,
    .waitForHandedOffRequests = nothingHandedOff,
};

} // namespace

RequestSide requestSide = noRequestSide;

void installRequestSide(const RequestSide& side) {
    // A null entry leaves whatever an earlier install put there, not necessarily the no-op.
    if (side.dispatchMessage) requestSide.dispatchMessage = side.dispatchMessage;
    if (side.waitForHandedOffRequests)
        requestSide.waitForHandedOffRequests = side.waitForHandedOffRequests;
}

void resetRequestSide() {
    requestSide = noRequestSide;
}
