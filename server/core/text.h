// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>

// Copies `src` into a fixed-size record field: cut to size - 1 characters, always terminated.
void copyText(char* dst, size_t size, const char* src);

template <size_t N> void copyText(char (&dst)[N], const char* src) {
    copyText(dst, N, src);
}

// Every occurrence of `pattern` replaced; inserted text is never searched again.
std::string replaceAll(const std::string& text, const std::string& pattern,
                       const std::string& replacement);

// The error text of an errno value, safe to call from any thread.
const char* errorText(int err);
