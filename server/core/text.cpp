/*
 * Bounded copying, substring replacement and errno texts.
 */
#include "core/text.h"

#include <cstring>

void copyText(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    // A null source counts as empty text.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

std::string replaceAll(const std::string& text, const std::string& pattern,
                       const std::string& replacement) {
    // An empty pattern matches everywhere without advancing `from`, so the loop would never end.
    if (pattern.empty()) return text;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(pattern, from)) != std::string::npos;
         from = at + pattern.size()) {
        out.append(text, from, at - from);
        out += replacement;
    }
    out.append(text, from, std::string::npos);
    return out;
}

const char* errorText(int err) {
    thread_local char buffer[128];
    // The returned pointer may be a fixed string instead of the buffer, so it must be used.
    return strerror_r(err, buffer, sizeof buffer);
}
