// Giving freed memory back to the system where that is worth what it costs: a trim walks every
// arena, which costs more than a small client's removal itself.
#pragma once

#include <cstddef>

// Below this, what one release frees is left to the allocator to reuse.
constexpr size_t MEMORY_RETURN_MIN_BYTES = size_t(1) << 20;

// Sets glibc's allocator up, once per process; called before any other thread starts. Where a
// sanitizer replaces malloc, glibc's own allocator is set up only by the first trim, and that
// set-up is not safe against a second thread: every trim here comes after it.
void prepareMemoryReturn();

// `bytes` were just freed on several threads' arenas (a removed client's queue): from
// MEMORY_RETURN_MIN_BYTES on, their free pages go back to the system instead of staying with the
// allocator.
void memoryFreed(size_t bytes);
