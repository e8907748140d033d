// The int constructor: YAML 1.1 integers of any size, kept exactly as decimal text.
#include "yaml/ydoc_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kLimb = 1000000000; // nine decimal digits per limb

// A signed integer of any size, least significant limb first.
struct BigInt {
    bool negative = false;
    // The top limb is nonzero: compareMagnitude decides by size first, and text() prints the top
    // limb without padding.
    std::vector<uint32_t> limbs; // empty for zero

    // `multiplier` and `addend` stay below 2^32, so every step fits in 64 bits.
    void mulAdd(uint64_t multiplier, uint64_t addend) {
        // On zero there are no limbs to multiply, so the addend alone becomes the number.
        uint64_t carry = addend;
        for (uint32_t& limb : limbs) {
            uint64_t v = limb * multiplier + carry;
            limb = static_cast<uint32_t>(v % kLimb);
            carry = v / kLimb;
        }
        while (carry) {
            limbs.push_back(static_cast<uint32_t>(carry % kLimb));
            carry /= kLimb;
        }
    }

    int compareMagnitude(const BigInt& o) const {
        if (limbs.size() != o.limbs.size()) return limbs.size() < o.limbs.size() ? -1 : 1;
        for (size_t i = limbs.size(); i-- > 0;)
            if (limbs[i] != o.limbs[i]) return limbs[i] < o.limbs[i] ? -1 : 1;
        return 0;
    }

    // Equal signs add the magnitudes; different signs subtract the smaller from the larger and
    // take the larger one's sign: 60 plus -75 gives -15. A zero result can keep a minus sign,
    // which text() ignores and parseInt clears.
    void add(const BigInt& o) {
        if (negative == o.negative) {
            uint64_t carry = 0;
            if (limbs.size() < o.limbs.size()) limbs.resize(o.limbs.size(), 0);
            for (size_t i = 0; i < limbs.size(); i++) {
                uint64_t v = uint64_t(limbs[i]) + (i < o.limbs.size() ? o.limbs[i] : 0) + carry;
                limbs[i] = static_cast<uint32_t>(v % kLimb);
                carry = v / kLimb;
            }
            if (carry) limbs.push_back(static_cast<uint32_t>(carry));
            return;
        }
        const bool bigger = compareMagnitude(o) >= 0;
        // These refer to the operands' own limbs, so the difference is built in `out` before
        // `limbs` is replaced.
        const std::vector<uint32_t>& big = bigger ? limbs : o.limbs;
        const std::vector<uint32_t>& small = bigger ? o.limbs : limbs;
        std::vector<uint32_t> out(big.size());
        int64_t borrow = 0;
        for (size_t i = 0; i < big.size(); i++) {
            int64_t v = int64_t(big[i]) - (i < small.size() ? small[i] : 0) - borrow;
            borrow = v < 0;
            out[i] = static_cast<uint32_t>(v < 0 ? v + kLimb : v);
        }
        // 1000000000 - 999999999 leaves the limbs 1, 0; the upper zero must go to keep the top
        // limb nonzero.
        while (!out.empty() && out.back() == 0)
            out.pop_back();
        limbs = std::move(out);
        if (!bigger) negative = o.negative;
    }

    std::string text() const {
        if (limbs.empty()) return "0";
        std::string out = negative ? "-" : "";
        out += std::to_string(limbs.back());
        char part[16];
        for (size_t i = limbs.size() - 1; i-- > 0;) {
            // Lower limbs need their leading zeros: the limbs 5, 1 mean 1000000005, not 15.
            snprintf(part, sizeof part, "%09u", limbs[i]);
            out += part;
        }
        return out;
    }
};

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than any base in use, so the comparison with the base refuses the character.
    return 99;
}

// Reads a digit string in `base` (surrounding white space allowed) into a magnitude.
bool readDigits(std::string_view s, unsigned base, BigInt& out) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (digitValue(c) >= int(base)) return false;
    out.limbs.clear();
    if (base == 10) {
        // Cut from the end so that the lowest limb comes first: "1234567890123" gives 567890123,
        // then 1234.
        for (size_t end = s.size(); end > 0;) {
            size_t start = end >= 9 ? end - 9 : 0;
            uint32_t limb = 0;
            for (size_t i = start; i < end; i++)
                limb = limb * 10 + (s[i] - '0');
            out.limbs.push_back(limb);
            end = start;
        }
        // Leading zeros, such as the "00" in "1:00", would otherwise leave a zero limb on top;
        // zero has to be an empty list.
        while (!out.limbs.empty() && out.limbs.back() == 0)
            out.limbs.pop_back();
        return true;
    }
    // Several digits at a time keep long texts cheap.
    const size_t group = base == 16 ? 8 : base == 8 ? 10 : 32;
    // Each chunk shifts the number by its own digit count, so a shorter last chunk works too.
    // Eight hex or 32 binary digits make the multiplier 2^32; a limb times that is about 4.3e18
    // and fits in 64 bits.
    for (size_t i = 0; i < s.size(); i += group) {
        size_t n = std::min(group, s.size() - i);
        uint64_t chunk = 0, multiplier = 1;
        for (size_t k = 0; k < n; k++) {
            chunk = chunk * base + digitValue(s[i + k]);
            multiplier *= base;
        }
        out.mulAdd(multiplier, chunk);
    }
    return true;
}

// A base-10 part of a sexagesimal int, with its own sign and white space.
bool readSignedPart(std::string_view s, BigInt& out) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!readDigits(s, 10, out)) return false;
    out.negative = negative && !out.limbs.empty();
    return true;
}

// Strips underscores, outer white space and one sign, then picks the base from the prefix: "1_000"
// gives 1000, "0x1F" 31, "017" 15 and "1:30" 90. The leading 0 is tested before the colon, so
// "0:30" is read as octal and refused. On false, `value` is not meaningful.
bool parseInt(std::string s, BigInt& value) {
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    std::string_view v = s;
    while (!v.empty() && isSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back()))
        v.remove_suffix(1);
    if (v.empty()) return false;
    bool negative = v.front() == '-';
    // A lone sign leaves `v` empty; readDigits refuses it in the last branch.
    if (v.front() == '-' || v.front() == '+') v.remove_prefix(1);
    bool ok;
    if (v == "0")
        ok = true, value.limbs.clear();
    else if (v.starts_with("0b"))
        ok = readDigits(v.substr(2), 2, value);
    else if (v.starts_with("0x"))
        ok = readDigits(v.substr(2), 16, value);
    else if (!v.empty() && v.front() == '0')
        ok = readDigits(v, 8, value);
    else if (v.find(':') != std::string_view::npos) {
        value = BigInt{};
        ok = true;
        // Runs of small non-negative parts are folded five at a time (60^5 < 2^32).
        uint64_t run = 0, runScale = 1;
        // Each part is worth 60 times the next. "1:30:15" makes `run` 1, 90, then 5415, which goes
        // into `value` after the last part.
        while (ok) {
            size_t colon = v.find(':');
            BigInt part;
            ok = readSignedPart(v.substr(0, colon), part);
            bool small = !part.negative && part.limbs.size() <= 1 &&
                         (part.limbs.empty() || part.limbs[0] < 60);
            if (small) {
                run = run * 60 + (part.limbs.empty() ? 0 : part.limbs[0]);
                runScale *= 60;
            }
            // 777600000 is 60^5. The run is also written out before a part that cannot be folded,
            // because that part must be added after all earlier ones.
            if (!small || runScale == 777600000 || colon == std::string_view::npos) {
                value.mulAdd(runScale, run);
                run = 0, runScale = 1;
            }
            // A part of 60 or more, or a negative one, is added on its own: "1:75" gives 60 + 75 =
            // 135.
            if (!small) {
                value.mulAdd(60, 0);
                value.add(part);
            }
            if (colon == std::string_view::npos) break;
            v.remove_prefix(colon + 1);
        }
        // Flipped, not set, since a part can bring its own sign: "-1:-75" is -(60 - 75) = 15. The
        // early return keeps the assignment after the branches from overwriting this sign.
        if (negative) value.negative = !value.negative;
        if (value.limbs.empty()) value.negative = false;
        return ok;
    } else
        ok = readDigits(v, 10, value);
    value.negative = negative && !value.limbs.empty();
    return ok;
}

} // namespace

// A failed copy returns -1 without setting an error; the caller has to report it.
int ydocSetIntText(YNode* node, const std::string& decimal) {
    node->type = YTYPE_INT;
    if (ydocSetText(node, decimal.data(), decimal.size()) < 0) return -1;
    const char* digits = decimal.c_str();
    bool negative = digits[0] == '-';
    const char* limit = negative ? "9223372036854775808" : "9223372036854775807";
    const char* magnitude = digits + negative;
    size_t length = strlen(magnitude);
    // Texts of equal length without leading zeros compare like numbers, so strcmp settles the
    // 19-digit case. When the int does not fit, `value` is left alone and the text alone holds the
    // number.
    node->fits = length < 19 || (length == 19 && strcmp(magnitude, limit) <= 0);
    if (node->fits) {
        uint64_t v = 0;
        for (const char* p = magnitude; *p; p++)
            v = v * 10 + (*p - '0');
        // Negating in unsigned arithmetic also handles 9223372036854775808, whose positive value
        // has no int64_t form.
        node->value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    }
    return 0;
}

int ydocConstructInt(YDoc* doc, YNode* node, const char* text, size_t length) {
    BigInt value;
    if (memchr(text, '\0', length) || !parseInt(std::string(text, length), value)) {
        ydocSetError(doc, "bad int '%s'", std::string(text, length).c_str());
        return -1;
    }
    if (ydocSetIntText(node, value.text()) < 0) {
        ydocSetError(doc, "out of memory");
        return -1;
    }
    return 0;
}
