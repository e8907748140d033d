#include "net/transport/reply_blocks.h"

#include "core/memory_return.h"
#include "core/mutex.h"

#include <cstdlib>

namespace {

// The block's capacity sits in front of the usable bytes, where no message field lies.
constexpr size_t BLOCK_HEADER = 16;
// Enough for the replies in flight of a busy client; a kept block is reused only by a reply
// that fills at least half of it, so one large transfer does not pin memory for small ones.
constexpr size_t KEPT_BLOCKS = 16;
constexpr size_t KEPT_BYTES = 64 << 20;

struct ReplyBlockCache {
    Mutex mutex;
    uint8_t* blocks[KEPT_BLOCKS] GUARDED_BY(mutex) = {};
    size_t count GUARDED_BY(mutex) = 0;
    size_t bytes GUARDED_BY(mutex) = 0;
};

ReplyBlockCache cache;

size_t capacityOf(uint8_t* usable) {
    return *reinterpret_cast<size_t*>(usable - BLOCK_HEADER);
}

} // namespace

uint8_t* takeReplyBlock(size_t length) {
    {
        MutexLock lock(cache.mutex);
        for (size_t i = 0; i < cache.count; i++) {
            uint8_t* block = cache.blocks[i];
            size_t capacity = capacityOf(block);
            if (capacity < length || capacity / 2 > length) continue;
            cache.blocks[i] = cache.blocks[--cache.count];
            cache.bytes -= capacity;
            return block;
        }
    }
    auto* raw = static_cast<uint8_t*>(allocZeroed(BLOCK_HEADER + length));
    if (!raw) return nullptr;
    *reinterpret_cast<size_t*>(raw) = length;
    return raw + BLOCK_HEADER;
}

void giveReplyBlock(uint8_t* block) {
    if (!block) return;
    size_t capacity = capacityOf(block);
    {
        MutexLock lock(cache.mutex);
        if (cache.count < KEPT_BLOCKS && cache.bytes + capacity <= KEPT_BYTES) {
            cache.blocks[cache.count++] = block;
            cache.bytes += capacity;
            return;
        }
    }
    free(block - BLOCK_HEADER);
}

void clearReplyBlocksForTesting() {
    MutexLock lock(cache.mutex);
    for (size_t i = 0; i < cache.count; i++)
        free(cache.blocks[i] - BLOCK_HEADER);
    cache.count = 0;
    cache.bytes = 0;
}
