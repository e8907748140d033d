// UTF-8 validity as the YAML reader and emitter need it.
#include "yaml/ydoc_internal.h"

// Walks sequence by sequence; empty text is valid, and so are NUL bytes.
bool ydocValidUtf8(const char* bytes, size_t length) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        unsigned c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t width;
        uint32_t value, minimum;
        // `minimum` is the smallest value that needs the width. The masks let C0 and F5 through,
        // and the range test below refuses them: C0 80 gives 0, below 0x80.
        if ((c & 0xE0) == 0xC0)
            width = 2, value = c & 0x1F, minimum = 0x80;
        else if ((c & 0xF0) == 0xE0)
            width = 3, value = c & 0x0F, minimum = 0x800;
        else if ((c & 0xF8) == 0xF0)
            width = 4, value = c & 0x07, minimum = 0x10000;
        else
            return false;
        // Keeps p[i + k] within the text.
        if (length - i < width) return false;
        for (size_t k = 1; k < width; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            value = value << 6 | (p[i + k] & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += width;
    }
    return true;
}
