#include "core/memory_return.h"

#include <malloc.h>

void prepareMemoryReturn() {
    malloc_trim(0);
}

void memoryFreed(size_t bytes) {
    // At once, on the freeing thread: once its cached blocks go back as it ends, the free space
    // joins the arena's top, which a trim does not give back outside the main arena.
    if (bytes >= MEMORY_RETURN_MIN_BYTES) malloc_trim(0);
}
