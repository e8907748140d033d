#include "core/memory_return.h"

#include <malloc.h>

namespace {

// The first trim of a process sets glibc's allocator up, which is not safe against a second
// thread; a static's initialisation runs once, and any other caller waits for it.
void setUpOnce() {
    static const bool ready = (malloc_trim(0), true);
    (void)ready;
}

} // namespace

void prepareMemoryReturn() {
    setUpOnce();
}

void memoryFreed(size_t bytes) {
    // At once, on the freeing thread: once its cached blocks go back as it ends, the free space
    // joins the arena's top, which a trim does not give back outside the main arena.
    if (bytes < MEMORY_RETURN_MIN_BYTES) return;
    setUpOnce();
    malloc_trim(0);
}
