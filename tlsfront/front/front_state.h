// What the accept loop, the signal handlers and the connection threads share.
#pragma once

#include "core/mutex.h"

#include <csignal>
#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

struct FrontState {
    volatile sig_atomic_t reloadRequested;
    volatile sig_atomic_t stopRequested;

    Mutex contextMutex;
    // New sessions are made from it; a reload swaps it.
    SSL_CTX* context GUARDED_BY(contextMutex) = nullptr;

    Mutex countMutex;
    int32_t connectionCount GUARDED_BY(countMutex) = 0;
};

extern FrontState frontState;

// Counts one more connection when fewer than `limit` are served; false otherwise.
bool connectionCountTake(int32_t limit);
void connectionCountGive();
bool connectionCountBelow(int32_t limit);
