// Heap blocks for bulk replies while bulk zero-copy is off. A reply is sized for what the
// device may return, and a fresh block of that size costs a zero-fill or page faults on every
// request (and glibc hands freed ones back to the kernel); so released blocks are kept a while
// and handed out again. A kept block's bytes are not cleared again (as with a reused mapping):
// the engine zeroes every reply byte the device did not write before the reply goes out.
#pragma once

#include <cstddef>
#include <cstdint>

// A block of at least `length` usable bytes: a kept one that fits, holding what it last held,
// else a new zero-filled one; null when memory is short.
uint8_t* takeReplyBlock(size_t length);

// Gives a block of takeReplyBlock back (nothing for null): kept for reuse while the cache
// has room, else freed.
void giveReplyBlock(uint8_t* block);

// Test seam: frees every kept block, so that a test starts from an empty cache.
void clearReplyBlocksForTesting();
