// Replacing a file so that readers see the old or the new text, never a mix.
#pragma once

#include <cstddef>

// Resolves `path` through links, keeps its permission bits (0644 when new), writes a temporary
// file beside it, flushes it and the directory to disk and renames it over the target.
// 0, or -1 with errno set (the temporary file removed).
int writeFileAtomically(const char* path, const char* bytes, size_t length);
