// What the client threads need of the request layer above them: the request layer installs
// this table at start-up (installRequestWiring), so transport depends on nothing of it. Until
// then, and in tests that install nothing, every entry is a no-op: messages are dropped.
#pragma once

#include <cstdint>

struct RequestSide {
    // Runs on the sender's receive thread for every received message (header and payload,
    // checked against its frame), with no lock held.
    void (*dispatchMessage)(uint16_t connectionId, const uint8_t* message);
    // Called by removeAllClients once no client is listed: returns when the request work that
    // was handed to other threads, and still uses the lists shutdown takes down next, is done.
    void (*waitForHandedOffRequests)();
};

// The installed table; never has a null entry.
extern RequestSide requestSide;

// Replaces the table; null entries of `side` keep the no-op. Called before any client exists.
void installRequestSide(const RequestSide& side);
// Back to the no-op table, once no client is left.
void resetRequestSide();
