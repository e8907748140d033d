// What the accept loop, the signal handlers and the connection threads share.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>

typedef struct ssl_ctx_st SSL_CTX;

constexpr int kHandshakeSlots = 8;

struct FrontState {
    volatile sig_atomic_t reloadRequested;
    volatile sig_atomic_t stopRequested;

    std::mutex contextMutex;
    SSL_CTX* context = nullptr; // new sessions are made from it; a reload swaps it

    std::mutex handshakeMutex;
    std::condition_variable handshakeFinished;
    int32_t handshakesInProgress = 0;

    std::mutex countMutex;
    int32_t connectionCount = 0;
};

extern FrontState frontState;

// Blocks while kHandshakeSlots handshakes run, then takes a slot.
void handshakeSlotEnter();
// Gives the slot back and wakes one waiter.
void handshakeSlotLeave();

// Counts one more connection when fewer than `limit` are served; false otherwise.
bool connectionCountTake(int32_t limit);
void connectionCountGive();
