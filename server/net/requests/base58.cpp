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
        for (size_t i = count; i-- > 0;) {
            carry += bytes[i] * 58u;
            bytes[i] = uint8_t(carry);
            carry >>= 8;
        }
        if (carry) return false;
    }
    return true;
}
