// Moves bytes both ways between a client's TLS session and its backend socket.
#pragma once

#include "front/front_connection.h"

// The poll events each socket is waited for; every event mirrors the guard of the step it
// wakes, so a side that cannot move never wakes the loop. Backend events of 0 mean the backend
// is left out of the wait (a hung-up backend would otherwise wake it at once, every time).
struct RelayWait {
    short clientEvents;
    short backendEvents;
};

RelayWait relayWaitPlan(const FrontConnection& c);

// Relays until both directions have finished or one side fails; logs "<peer>: closed".
// Needs both buffers allocated and both sockets connected.
void relayRun(FrontConnection* c);
