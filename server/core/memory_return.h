// Giving freed memory back to the system. tlusbd runs on jemalloc (but under a sanitizer, which
// brings an allocator of its own): pages freed on any thread are kept for reuse for about a
// second and then returned, so a burst of large replies costs no page faults while it lasts and
// leaves nothing behind once it is over. No trim runs anywhere.
#pragma once

#include <cstddef>

// Starts the allocator's background purging, once, after daemonising (a forked child has none)
// and before the daemon's own threads: without it, freed pages go back only while something
// allocates. Nothing where jemalloc is not the allocator; a thread that cannot start is logged.
void prepareMemoryReturn();

// A zero-filled heap block (free gives it back), null when memory is short: calloc for blocks
// that come and go by the thousand. jemalloc zeroes a reused large block by discarding its pages
// (MADV_DONTNEED), so each of them faults in again, which costs far more than clearing it.
void* allocZeroed(size_t bytes);
