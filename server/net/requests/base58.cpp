/*
 * Converts between bytes and Base58 text by long arithmetic on arrays, so numbers may exceed any
 * integer type.
 */
#include "net/requests/base58.h"

#include <cstring>

namespace {

const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

} // namespace

bool base58Decode(const char* text, uint8_t* bytes, size_t count) {
    memset(bytes, 0, count);
    while (*text == '1')
        ++text;
    for (; *text; ++text) {
        const char* digit = strchr(alphabet, *text);
        if (static_cast<unsigned char>(*text) >= 128 || !digit) return false;
        unsigned carry = unsigned(digit - alphabet);
        // Multiplies the whole number by 58 and adds the digit, lowest byte first. For one byte,
        // "5Q" gives 4 * 58 + 23 = 255; "5R" gives 256, which leaves a carry and fails.
        for (size_t i = count; i-- > 0;) {
            carry += bytes[i] * 58u;
            bytes[i] = uint8_t(carry);
            carry >>= 8;
        }
        if (carry) return false;
    }
    return true;
}

std::string base58Encode(const uint8_t* bytes, size_t count) {
    size_t zeros = 0;
    while (zeros < count && bytes[zeros] == 0)
        ++zeros;
    // Little-endian base-58 digits of the number after the leading zeros.
    std::string digits;
    for (size_t i = zeros; i < count; ++i) {
        unsigned carry = bytes[i];
        // Multiplies the digits so far by 256 and adds the byte. The byte 255 gives the digits 23
        // and 4, which read backwards are "5Q".
        for (char& d : digits) {
            carry += unsigned(uint8_t(d)) * 256u;
            d = char(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(char(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text.push_back(alphabet[uint8_t(*it)]);
    return text;
}
