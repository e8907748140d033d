/*
 * Holds the shared relay waits, which tests can replace whole.
 */
#include "relay/relay_timing.h"

RelayTiming relayTiming;

void setRelayTimingForTesting(const RelayTiming& timing) {
    relayTiming = timing;
}
