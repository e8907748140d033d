#include "net/transport/queue_store.h"

#include "net/transport/message_buffer.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

struct QueueStoreChunk {
    QueueStoreChunk* next;
    size_t mapped; // bytes of the mapping, this header included
    size_t used;   // bytes handed out, this header included
    size_t live;   // messages not yet given back
};

namespace {

// Blocks start on this boundary, as heap blocks do: message fields are read in place.
constexpr size_t BLOCK_ALIGN = 16;
constexpr size_t CHUNK_HEADER = (sizeof(QueueStoreChunk) + BLOCK_ALIGN - 1) & ~(BLOCK_ALIGN - 1);

size_t roundUp(size_t value, size_t unit) {
    return (value + unit - 1) / unit * unit;
}

uint8_t* chunkBytes(QueueStoreChunk* chunk) {
    return reinterpret_cast<uint8_t*>(chunk);
}

QueueStoreChunk* mapChunk(size_t blockLength) {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t mapped = QUEUE_STORE_CHUNK_BYTES;
    if (CHUNK_HEADER + blockLength > mapped) mapped = roundUp(CHUNK_HEADER + blockLength, page);
    void* address =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return nullptr;
    auto* chunk = static_cast<QueueStoreChunk*>(address);
    *chunk = QueueStoreChunk{nullptr, mapped, CHUNK_HEADER, 0};
    return chunk;
}

void unmapChunk(QueueStoreChunk* chunk) {
    munmap(chunk, chunk->mapped);
}

// Room for `blockLength` bytes at the end of the newest chunk, or in a new one; null when no
// mapping can be had.
uint8_t* takeBlockLocked(QueueStore* store, size_t blockLength) REQUIRES(store->mutex) {
    QueueStoreChunk* chunk = store->newest;
    if (!chunk || chunk->mapped - chunk->used < blockLength) {
        chunk = mapChunk(blockLength);
        if (!chunk) return nullptr;
        if (store->newest)
            store->newest->next = chunk;
        else
            store->oldest = chunk;
        store->newest = chunk;
    }
    uint8_t* block = chunkBytes(chunk) + chunk->used;
    chunk->used += roundUp(blockLength, BLOCK_ALIGN);
    // A mapping of a large message's own holds nothing else, so that it goes as that one is sent.
    if (chunk->mapped != QUEUE_STORE_CHUNK_BYTES) chunk->used = chunk->mapped;
    chunk->live++;
    return block;
}

} // namespace

uint8_t* storeQueuedMessage(QueueStore* store, uint8_t* message) {
    if (!message || !heapMessage(message)) return message;
    size_t length = messageBlockBytes(message);
    uint8_t* block;
    {
        MutexLock lock(store->mutex);
        block = takeBlockLocked(store, length);
    }
    if (!block) return message;
    memcpy(block, message - MESSAGE_SPARE_BYTES, length);
    freeMessage(message);
    return block + MESSAGE_SPARE_BYTES;
}

size_t releaseQueuedMessage(QueueStore* store, uint8_t* message) {
    if (!message) return 0;
    {
        MutexLock lock(store->mutex);
        // Messages leave in queue order, so the oldest chunk nearly always holds it.
        QueueStoreChunk* before = nullptr;
        for (QueueStoreChunk* chunk = store->oldest; chunk; before = chunk, chunk = chunk->next) {
            uint8_t* start = chunkBytes(chunk);
            if (message < start || message >= start + chunk->mapped) continue;
            if (--chunk->live > 0) return 0;
            if (chunk == store->newest && chunk->mapped == QUEUE_STORE_CHUNK_BYTES) {
                chunk->used = CHUNK_HEADER;
                return 0;
            }
            (before ? before->next : store->oldest) = chunk->next;
            if (chunk == store->newest) store->newest = before;
            unmapChunk(chunk);
            return 0;
        }
    }
    size_t bytes = messageBlockBytes(message);
    freeMessage(message);
    return bytes;
}

void clearQueueStore(QueueStore* store) {
    MutexLock lock(store->mutex);
    while (QueueStoreChunk* chunk = store->oldest) {
        store->oldest = chunk->next;
        unmapChunk(chunk);
    }
    store->newest = nullptr;
}
