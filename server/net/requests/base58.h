// Base58 text (the Bitcoin alphabet) of the relay id and pin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes `text` as one big-endian number into `count` bytes. An empty text, or one of only
// leading "1" characters, gives zeros. False (bytes unspecified) for a character outside the
// alphabet or a number that does not fit.
bool base58Decode(const char* text, uint8_t* bytes, size_t count);

// The Base58 text of `count` bytes: one "1" per leading zero byte, then the rest as one
// big-endian number, most significant digit first.
std::string base58Encode(const uint8_t* bytes, size_t count);
