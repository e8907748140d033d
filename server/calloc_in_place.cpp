// Linked into the daemons that run on jemalloc, never into a sanitizer's build (which brings a
// calloc of its own).
//
// jemalloc clears a reused block of 16 KiB or more for calloc by handing its pages back to the
// kernel (MADV_DONTNEED): a TLB flush on every core, and a fault on each page at its next touch.
// mbedTLS callocs its two 16 KiB record buffers for every connection and clears them again at
// the close, so a TLS listener under a flood of short-lived connections spent most of its time
// in the kernel. Clearing in place costs a memset over pages that are already there.

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" void* calloc(size_t count, size_t size) noexcept {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = malloc(bytes);
    if (!block) return nullptr;
    // Keeps the compiler from turning the pair back into a call of this very function.
    asm volatile("" : : "r"(block) : "memory");
    memset(block, 0, bytes);
    return block;
}
