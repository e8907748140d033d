// What an accept loop does when the process or the system is out of descriptors: the pending
// connection keeps the listening socket ready, so retrying at once would spin and flood the log.
// Shared by the plain and TLS listeners.
#pragma once

#include "net/transport/network_service.h"

#include <cstdint>

// One per accept thread.
struct AcceptBackoff {
    uint32_t refusals = 0; // failed accepts of the current episode; 0 outside one
    uint32_t pauseMs = 0;  // the last pause
    // Logs a failed accept in the listener's own words.
    void (*logFailure)(int err) = logAcceptFailure;
    static void logAcceptFailure(int err);
};

// True for the accept failures that mean "no descriptor free" (EMFILE, ENFILE, ENOBUFS,
// ENOMEM). Logs only the first one of an episode (plain TCP: "Error %d accepting a new socket,
// %s"), then
// pauses 100 ms, doubling up to 1.6 s with each further failure; the pause ends early when the
// service is asked to stop. False for any other error, which the caller handles itself.
bool backOffAfterAcceptError(AcceptBackoff* backoff, int err, NetworkService* service);

// After an accept that worked: ends an episode with one line that counts its refusals.
void acceptSucceeded(AcceptBackoff* backoff);
