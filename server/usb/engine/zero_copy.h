// Transfer buffers that usbfs maps into the daemon, so that large bulk, interrupt and
// isochronous data moves without a copy. Every buffer, mapped or heap, is a ZeroCopyBuffer
// header followed by its usable bytes; whoever frees one uses releaseTransferBuffer.
#pragma once

#include "core/locked_list.h"

#include <cstddef>
#include <cstdint>

struct ZeroCopyBuffer {
    uint8_t mapped; // 1: header and bytes are one usbfs mapping; 0: a heap block
    uint32_t address;
    uint8_t endpoint;
    uint32_t capacity; // usable bytes, the header not counted
    uint8_t inUse;     // a message or transfer holds the buffer (mapped only)
    uint8_t idle;      // the sweeper found it unused on its last pass (mapped only)
};

constexpr size_t ZERO_COPY_HEADER_SIZE = 20;
static_assert(sizeof(ZeroCopyBuffer) == ZERO_COPY_HEADER_SIZE);

// Every mapped buffer, in order of creation; created and destroyed with the sweeper.
extern LockedList<ZeroCopyBuffer>* zeroCopyBufferList;

// `size` usable bytes for a transfer of the device and endpoint: a free mapping of the pool
// that fits, a new mapping, or (size below a non-zero `minimum`, device not listed, mappings
// not usable, mmap refused) a zero-filled heap block. nullptr only when memory is short.
// Takes the device-list lock, then the pool's.
uint8_t* allocTransferBuffer(uint32_t address, uint8_t endpoint, uint32_t size, int32_t minimum);

// Gives a buffer from allocTransferBuffer back (nothing for nullptr): a heap block is freed;
// a mapping becomes free for reuse while its device (`address`) is listed, and stays marked
// in use otherwise. Takes the device-list lock, then the pool's.
void releaseTransferBuffer(uint8_t* usable, uint32_t address);

// The header in front of a buffer from allocTransferBuffer.
ZeroCopyBuffer* transferBufferHeader(uint8_t* usable);

// One pass of the sweeper: a free mapping is marked idle, one already idle is unmapped.
void sweepZeroCopyPool();

// Start-up: creates the pool and starts zeroCopySweeperThread (a pass every 2 seconds).
// Returns 1, or 0 when the thread could not be started.
int startZeroCopySweeper();
// Exit: stops the sweeper and destroys the pool list (mappings stay until the process ends).
void stopZeroCopySweeper();
