// Use and stop-use requests of every client, carried out one at a time in arrival order by
// bindUnbindProcessingThread.
#pragma once

#include "core/locked_list.h"

#include <cstdint>

struct BindRequest {
    uint16_t connectionId;
    uint32_t deviceAddress;
    uint8_t use; // 1 take into use, 0 stop using
};

extern LockedList<BindRequest>* bindQueue;

// Start-up: creates the queue / starts the thread (0, or the error number of the failed start).
void createBindQueue();
int startBindThread();
// Shutdown: pushes the stop item and joins the thread (nothing when it never started).
void stopBindThread();
// Frees the requests left behind the stop item and destroys the queue.
void destroyBindQueue();

// The request handlers' side: appends a request (dropped when memory is short).
void queueBindRequest(uint16_t connectionId, uint32_t deviceAddress, uint8_t use);
