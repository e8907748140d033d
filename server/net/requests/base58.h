// Base58 text (the Bitcoin alphabet) of the relay id and pin.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes `text` as one big-endian number into `count` bytes. An empty text, or one of only
// leading "1" characters, gives zeros. False (bytes unspecified) for a character outside the
// alphabet or a number that does not fit.
bool base58Decode(const char* text, uint8_t* bytes, size_t count);
