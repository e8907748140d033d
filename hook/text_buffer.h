// A growable byte text, always NUL-terminated; running out of memory aborts the process.
#pragma once

#include <cstddef>

struct TextBuffer {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};

void textBufferAppend(TextBuffer* buffer, const void* bytes, size_t length);
void textBufferPrintf(TextBuffer* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void textBufferFree(TextBuffer* buffer);
