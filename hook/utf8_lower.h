// UTF-8 decoding and the Unicode 5.2 simple lowercasing used for user names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The length (1 to 4) of the valid sequence at `bytes` and its code point, or 0. Encoded
// surrogates pass.
size_t utf8DecodeOne(const unsigned char* bytes, size_t available, uint32_t* codePoint);

// Lowercased text: by the Unicode 5.2 simple mappings of the Basic Multilingual Plane when
// the input is valid UTF-8, else only "A" to "Z".
std::string utf8Lower(const char* bytes, size_t length);

// Valid UTF-8 without encoded surrogates.
bool utf8ValidNoSurrogates(const char* bytes, size_t length);
