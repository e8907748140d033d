// What the accept loop, the signal handlers and the connection threads share.
#pragma once

#include "core/mutex.h"

#include <condition_variable>
#include <csignal>
#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

constexpr int kHandshakeSlots = 8;

struct FrontState {
    volatile sig_atomic_t reloadRequested;
    volatile sig_atomic_t stopRequested;

    Mutex contextMutex;
    // New sessions are made from it; a reload swaps it.
    SSL_CTX* context GUARDED_BY(contextMutex) = nullptr;

    Mutex handshakeMutex;
    std::condition_variable handshakeFinished;
    int32_t handshakesInProgress GUARDED_BY(handshakeMutex) = 0;

    Mutex countMutex;
    int32_t connectionCount GUARDED_BY(countMutex) = 0;
};

extern FrontState frontState;

// Blocks while kHandshakeSlots handshakes run, then takes a slot; false, without a slot, when
// `deadlineMs` (monotonic milliseconds) passes first.
bool handshakeSlotEnter(long long deadlineMs);
// Gives the slot back and wakes one waiter.
void handshakeSlotLeave();

// Counts one more connection when fewer than `limit` are served; false otherwise.
bool connectionCountTake(int32_t limit);
void connectionCountGive();
