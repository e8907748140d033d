// The relay's waits in milliseconds. Production keeps the defaults; tests shorten them
// before any relay thread starts, so that keepalive loss and retries do not slow the suite.
#pragma once

struct RelayTiming {
    int napMs = 500;                 // one nap of the main and keepalive threads
    int receiveTimeoutMs = 1000;     // each wait for a rendezvous datagram
    int connectWaitMs = 3000;        // the peer link's wait for its connect event
    int handshakeDeadlineMs = 10000; // a TLS handshake over the peer link
};

extern RelayTiming relayTiming;

void setRelayTimingForTesting(const RelayTiming& timing);
