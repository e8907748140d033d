/*
 * Grows a heap byte buffer that keeps a NUL after its contents, outside length, and aborts when
 * memory runs out.
 */
#include "text_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void textBufferAppend(TextBuffer* b, const void* bytes, size_t length) {
    if (b->length + length + 1 > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 256;
        // The extra 1 is for the NUL: 250 bytes plus 10 need 261, so 256 doubles to 512.
        while (capacity < b->length + length + 1)
            capacity *= 2;
        // realloc may move the data, so bytes must not point into this buffer.
        auto* grown = static_cast<char*>(realloc(b->data, capacity));
        if (!grown) abort();
        b->data = grown;
        b->capacity = capacity;
    }
    if (length) memcpy(b->data + b->length, bytes, length);
    b->length += length;
    b->data[b->length] = '\0';
}

void textBufferPrintf(TextBuffer* b, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n < 0) abort();
    textBufferAppend(b, text, static_cast<size_t>(n));
    free(text);
}

void textBufferFree(TextBuffer* b) {
    free(b->data);
    *b = TextBuffer{};
}
