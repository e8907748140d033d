// Memory that one client's send queue owns. The plain heap messages queued for a client are
// moved into mappings of its own, filled in queue order: what a client leaves queued goes back
// to the system when it is removed, whichever threads built its messages, with no trim and no
// allocator arena left holding it.
#pragma once

#include "core/mutex.h"

#include <cstddef>
#include <cstdint>

struct QueueStoreChunk;

struct QueueStore {
    Mutex mutex;
    QueueStoreChunk* oldest GUARDED_BY(mutex) = nullptr; // chunks in the order they were mapped
    QueueStoreChunk* newest GUARDED_BY(mutex) = nullptr;
};

// Messages go into chunks of this size; a larger one gets a mapping of its own.
constexpr size_t QUEUE_STORE_CHUNK_BYTES = size_t(64) << 10;

// The message to queue in place of `message`: a copy in the store when `message` is a plain heap
// message (which is then freed), else `message` itself, also when no mapping can be had.
uint8_t* storeQueuedMessage(QueueStore* store, uint8_t* message);

// Gives back a message of the client's send path, wherever it lives (null: nothing). A chunk
// is unmapped once all its messages are given back, but for the newest of the standard size,
// which is kept and refilled from its start. Returns the block bytes that lived outside the
// store.
size_t releaseQueuedMessage(QueueStore* store, uint8_t* message);

// Unmaps every chunk; no message of the store may be used any more.
void clearQueueStore(QueueStore* store);
