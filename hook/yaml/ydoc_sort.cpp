// The writer's key order: type class first, then the natural order within each class.
#include "yaml/ydoc_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int typeClass(const YNode* n) {
    switch (n->type) {
    case YTYPE_NULL:
        return 0;
    case YTYPE_BOOL:
    case YTYPE_INT:
    case YTYPE_FLOAT:
        return 1;
    case YTYPE_DATE:
        return 2;
    case YTYPE_DATETIME:
        return 3;
    default:
        return 4;
    }
}

int compareBytes(const YNode* a, const YNode* b) {
    size_t n = std::min(a->textLength, b->textLength);
    if (int c = n ? memcmp(a->text, b->text, n) : 0) return c < 0 ? -1 : 1;
    if (a->textLength == b->textLength) return 0;
    return a->textLength < b->textLength ? -1 : 1;
}

// The next code point of UTF-8 text; a byte that starts no valid sequence stands for itself.
uint32_t nextCodePoint(const unsigned char*& p, const unsigned char* end) {
    unsigned c = *p;
    size_t width = c < 0x80             ? 1
                   : (c & 0xE0) == 0xC0 ? 2
                   : (c & 0xF0) == 0xE0 ? 3
                   : (c & 0xF8) == 0xF0 ? 4
                                        : 0;
    if (width <= 1 || size_t(end - p) < width ||
        !ydocValidUtf8(reinterpret_cast<const char*>(p), width)) {
        p++;
        return c;
    }
    uint32_t v = c & (0x7F >> width);
    for (size_t k = 1; k < width; k++)
        v = v << 6 | (p[k] & 0x3F);
    p += width;
    return v;
}

// A code point's first UTF-16 unit decides against any unit of a different code point.
uint32_t firstUnit(uint32_t cp) {
    return cp > 0xFFFF ? 0xD800 + ((cp - 0x10000) >> 10) : cp;
}

int compareUtf16(const YNode* a, const YNode* b) {
    auto* p = reinterpret_cast<const unsigned char*>(a->text);
    auto* q = reinterpret_cast<const unsigned char*>(b->text);
    const unsigned char* pe = p + a->textLength;
    const unsigned char* qe = q + b->textLength;
    while (p < pe && q < qe) {
        uint32_t x = nextCodePoint(p, pe), y = nextCodePoint(q, qe);
        if (x == y) continue;
        uint32_t ux = firstUnit(x), uy = firstUnit(y);
        if (ux != uy) return ux < uy ? -1 : 1;
        return x < y ? -1 : 1; // both above U+FFFF with one high surrogate: low units decide
    }
    if (p < pe) return 1;
    if (q < qe) return -1;
    return 0;
}

int compareKeys(const YNode* a, const YNode* b, bool& unorderable) {
    int ca = typeClass(a), cb = typeClass(b);
    if (ca != cb) {
        if ((ca == 2 && cb == 3) || (ca == 3 && cb == 2)) unorderable = true;
        return ca < cb ? -1 : 1;
    }
    switch (ca) {
    case 0:
        return 0;
    case 1:
        return ydocCompareNumbers(a, b);
    case 2:
        return compareBytes(a, b);
    case 3:
        if (a->fits != b->fits) {
            unorderable = true;
            return compareBytes(a, b);
        }
        if (a->value != b->value) return a->value < b->value ? -1 : 1;
        if (a->real != b->real) return a->real < b->real ? -1 : 1;
        return 0;
    default:
        return compareUtf16(a, b);
    }
}

} // namespace

uint32_t* ydocSortKeys(YDoc* doc, const YNode* mapping) {
    const uint32_t n = mapping->count;
    auto* order = static_cast<uint32_t*>(malloc((n ? n : 1) * sizeof(uint32_t)));
    if (!order) return nullptr;
    auto key = [&](uint32_t i) { return mapping->items[2 * i]; };
    bool hasNan = false, hasDate = false, hasDatetime = false;
    int fitsSeen = 0; // bit 1: a zoned datetime, bit 2: a naive one
    for (uint32_t i = 0; i < n; i++) {
        const YNode* k = key(i);
        hasNan |= k->type == YTYPE_FLOAT && std::isnan(k->real);
        hasDate |= k->type == YTYPE_DATE;
        hasDatetime |= k->type == YTYPE_DATETIME;
        if (k->type == YTYPE_DATETIME) fitsSeen |= k->fits ? 1 : 2;
    }
    bool unorderable = false;
    if (hasDate && hasDatetime) {
        // The insertion sort always compares a date with a datetime once both are present.
        unorderable = true;
    } else if (!hasNan && fitsSeen != 3) {
        // The order is then a strict weak order, and a stable sort gives the insertion
        // sort's result without its quadratic cost.
        for (uint32_t i = 0; i < n; i++)
            order[i] = i;
        std::stable_sort(order, order + n, [&](uint32_t x, uint32_t y) {
            return compareKeys(key(x), key(y), unorderable) < 0;
        });
    } else {
        // The first unorderable comparison already decides the outcome.
        for (uint32_t i = 0; i < n && !unorderable; i++) {
            uint32_t j = i;
            while (j > 0 && compareKeys(key(order[j - 1]), key(i), unorderable) > 0) {
                order[j] = order[j - 1];
                j--;
            }
            order[j] = i;
        }
    }
    if (unorderable) {
        doc->notReproducible = 1;
        free(order);
        return nullptr;
    }
    return order;
}
