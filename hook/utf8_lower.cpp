/*
 * Decodes UTF-8 one sequence at a time, either to check a text or to rebuild it in lower case.
 * Both public walks advance by the length utf8DecodeOne returns and take its 0 as proof that the
 * text is invalid. The lowercasing looks up each code point in a constant table and encodes the
 * result onto a new string; one bad sequence makes it start over with plain ASCII lowering.
 */
#include "utf8_lower.h"

#include <algorithm>
#include <iterator>

namespace {

struct LowerPair {
    uint16_t upper;
    uint16_t lower;
};

const LowerPair kLower[] = {
#include "unicode_lower_table.inc"
};
static_assert(std::size(kLower) == 989);

// Binary search over the half-open range [lo, hi), so kLower must stay sorted by `upper`. A code
// point without an entry maps to itself.
uint32_t lowerOf(uint32_t cp) {
    if (cp > 0xFFFF) return cp;
    size_t lo = 0, hi = std::size(kLower);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kLower[mid].upper == cp) return kLower[mid].lower;
        if (kLower[mid].upper < cp)
            lo = mid + 1;
        else
            hi = mid;
    }
    return cp;
}

void encode(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

size_t utf8DecodeOne(const unsigned char* p, size_t available, uint32_t* codePoint) {
    if (available == 0) return 0;
    unsigned c = p[0];
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    size_t n;
    uint32_t v;
    // C0 and C1 could start only overlong forms, and F5 and above would exceed U+10FFFF, so no
    // branch takes them.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, v = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, v = c & 0x07;
    else
        return 0;
    if (available < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 would decode to 0.
    if (n == 3 && v < 0x800) return 0;
    if (n == 4 && (v < 0x10000 || v > 0x10FFFF)) return 0;
    *codePoint = v;
    return n;
}

std::string utf8Lower(const char* bytes, size_t length) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::string out;
    for (size_t i = 0; i < length;) {
        uint32_t cp;
        size_t n = utf8DecodeOne(p + i, length - i, &cp);
        if (n == 0) {
            // Drops what was already lowered: a bad byte at the very end also leaves an earlier
            // non-ASCII capital unchanged.
            out.assign(bytes, length);
            for (char& c : out)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return out;
        }
        encode(lowerOf(cp), out);
        i += n;
    }
    return out;
}

bool utf8ValidNoSurrogates(const char* bytes, size_t length) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length;) {
        uint32_t cp;
        size_t n = utf8DecodeOne(p + i, length - i, &cp);
        // `cp` is unset when n is 0, so n must be tested first. ED A0 80 decodes to 0xD800 and is
        // refused here.
        if (n == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}
