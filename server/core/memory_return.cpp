#include "core/memory_return.h"

#include "core/log.h"
#include "core/text.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

// Read by jemalloc when it starts. Freed pages are purged (MADV_DONTNEED, so they leave the RSS
// at once) a second after they fall idle, and kept for reuse until then; blocks above 32 MiB,
// which glibc's allocator too maps for each and unmaps at once, go back at their free. One
// purging thread serves every arena. Each thread's cache is kept small: every client has threads
// of its own, and a cache holds freed blocks for its thread alone (300 slow readers' replies of
// 32 KiB piled up in hundreds of them), while a cache of the default size is itself a block that
// a new thread clears page by page at every connect.
extern "C" {
extern const char* malloc_conf;
}
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:33554432,"
                          "max_background_threads:1,tcache_max:16384,tcache_nslots_small_max:20";

void prepareMemoryReturn() {
    // Looked up, not linked: the libraries also serve test programs that run on glibc's
    // allocator or a sanitizer's.
    using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
    auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    if (!mallctl) return;
    bool enable = true;
    if (int err = mallctl("background_thread", nullptr, nullptr, &enable, sizeof enable))
        logWarning("Failed to create the allocator's background thread due to error %d (%s)", err,
                   errorText(err));
}

void* allocZeroed(size_t bytes) {
    void* block = malloc(bytes);
    if (!block) return nullptr;
    // Compilers turn a malloc followed by a clearing memset into calloc, which is what this
    // avoids; the empty asm, which may read the block, keeps the two apart.
    asm volatile("" : : "r"(block) : "memory");
    memset(block, 0, bytes);
    return block;
}
