// The document's node store and the read-side operations the hooks use.
#include "yaml/ydoc_internal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps every node in one flat list owned by the YDoc, and offers lookup, edits, conversions and
// comparisons over those nodes. Links in items own nothing, so a node dropped from a map stays
// allocated until ydocFree. A sequence's count is its number of slots, while a map's count is its
// number of pairs, with key i at items[2 * i] and its value right after it. Numbers of mixed type
// are compared through decimal text, so integers too wide for value still order exactly;
// ydocSortKeys relies on this.
const char YDOC_VALUE_TAG[] = "tag:yaml.org,2002:value";

void ydocFree(YDoc* doc) {
    // Walks the flat list and not the tree, so a node linked from several places is freed once.
    for (uint32_t i = 0; i < doc->nodeCount; i++) {
        free(doc->nodes[i]->items);
        free(doc->nodes[i]->text);
        free(doc->nodes[i]);
    }
    free(doc->nodes);
    memset(doc, 0, sizeof *doc);
}

YNode* ydocNewNode(YDoc* doc, int32_t type) {
    if (doc->nodeCount == doc->nodeCapacity) {
        uint32_t capacity = doc->nodeCapacity ? doc->nodeCapacity * 2 : 256;
        // Doubling 2^31 wraps to 0 in 32 bits, and this test turns that into a failure.
        if (capacity <= doc->nodeCapacity) return nullptr;
        auto** grown = static_cast<YNode**>(realloc(doc->nodes, capacity * sizeof(YNode*)));
        if (!grown) return nullptr;
        doc->nodes = grown;
        doc->nodeCapacity = capacity;
    }
    // Zeroed memory gives null text and items and zero counts, which ydocSetText and reserveItems
    // can grow from.
    auto* node = static_cast<YNode*>(calloc(1, sizeof(YNode)));
    if (!node) return nullptr;
    node->type = type;
    doc->nodes[doc->nodeCount++] = node;
    return node;
}

// Room for `pointers` item slots.
static int reserveItems(YNode* node, uint64_t pointers) {
    if (pointers <= node->capacity) return 0;
    uint64_t capacity = node->capacity ? node->capacity : 8;
    while (capacity < pointers)
        capacity *= 2;
    // The doubling runs in 64 bits so that it cannot wrap, and a result that the 32-bit capacity
    // field could not hold is refused before the node changes.
    if (capacity > UINT32_MAX) return -1;
    auto** grown = static_cast<YNode**>(realloc(node->items, capacity * sizeof(YNode*)));
    if (!grown) return -1;
    node->items = grown;
    node->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

// For sequences: it adds and counts a single slot, which would break the pair layout of a map.
int ydocAppendItem(YNode* node, YNode* item) {
    if (reserveItems(node, uint64_t(node->count) + 1) < 0) return -1;
    node->items[node->count++] = item;
    return 0;
}

int ydocSetText(YNode* node, const char* text, size_t length) {
    if (length >= UINT32_MAX) return -1;
    auto* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return -1;
    if (length) memcpy(copy, text, length);
    copy[length] = '\0';
    // The old text goes only after the copy is made, so `text` may point into it and a failed
    // malloc leaves the node as it was.
    free(node->text);
    node->text = copy;
    node->textLength = static_cast<uint32_t>(length);
    return 0;
}

void ydocSetError(YDoc* doc, const char* format, ...) {
    // The first error wins, so a general message set later by a caller does not hide the specific
    // one.
    if (doc->error[0]) return;
    va_list args;
    va_start(args, format);
    vsnprintf(doc->error, sizeof doc->error, format, args);
    va_end(args);
}

// The type must match as well as the bytes: an integer key 1 is not found by "1".
static bool isStrKey(const YNode* key, const char* text, size_t length) {
    return key->type == YTYPE_STR && key->textLength == length &&
           memcmp(key->text, text, length) == 0;
}

// Returns the pair index, not the slot index. With duplicate keys the first one is found, and a
// null or non-map node counts as having no keys.
static long findPair(const YNode* node, const char* key) {
    if (!node || node->type != YTYPE_MAP) return -1;
    size_t length = strlen(key);
    for (uint32_t i = 0; i < node->count; i++)
        if (isStrKey(node->items[2 * i], key, length)) return i;
    return -1;
}

YNode* ydocMapGet(const YNode* node, const char* key) {
    long i = findPair(node, key);
    return i < 0 ? nullptr : node->items[2 * i + 1];
}

int ydocMapRemove(YNode* node, const char* key) {
    long i = findPair(node, key);
    if (i < 0) return -1;
    // Closes the gap and keeps the order of the rest: removing pair 0 of 3 moves two pairs, four
    // pointers, down by two slots.
    memmove(&node->items[2 * i], &node->items[2 * i + 2],
            (node->count - i - 1) * 2 * sizeof(YNode*));
    node->count--;
    return 0;
}

int ydocMapSetString(YDoc* doc, YNode* node, const char* key, const char* value) {
    if (!node || node->type != YTYPE_MAP) return -1;
    // The nodes and the room are obtained before the map is touched, so a failure leaves it
    // unchanged; unused nodes remain with the document.
    YNode* text = ydocNewNode(doc, YTYPE_STR);
    if (!text || ydocSetText(text, value, strlen(value)) < 0) return -1;
    long i = findPair(node, key);
    if (i >= 0) {
        node->items[2 * i + 1] = text;
        return 0;
    }
    YNode* keyNode = ydocNewNode(doc, YTYPE_STR);
    if (!keyNode || ydocSetText(keyNode, key, strlen(key)) < 0) return -1;
    if (reserveItems(node, uint64_t(node->count) * 2 + 2) < 0) return -1;
    node->items[node->count * 2] = keyNode;
    node->items[node->count * 2 + 1] = text;
    node->count++;
    return 0;
}

// The result is a constant, the node's own text or `scratch`, so it must not be freed and lasts
// only as long as its source. Only finite floats write to `scratch`.
const char* ydocStr(const YNode* node, char* scratch, size_t size) {
    if (!node || node->type == YTYPE_NULL) return "None";
    switch (node->type) {
    case YTYPE_BOOL:
        return node->value ? "True" : "False";
    case YTYPE_FLOAT: {
        double v = node->real;
        if (std::isnan(v)) return "nan";
        if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
        char text[64];
        snprintf(text, sizeof text, "%.12g", v);
        // Keeps a float recognisable as one: 3.0 prints as "3" and becomes "3.0", while "1e+20"
        // already has its 'e' and stays.
        if (!strpbrk(text, ".en")) strcat(text, ".0");
        snprintf(scratch, size, "%s", text);
        return scratch;
    }
    case YTYPE_SEQ:
    case YTYPE_MAP:
        return "";
    default:
        return node->text ? node->text : "";
    }
}

bool ydocHasScalar(const YNode* node) {
    return node && node->type != YTYPE_NULL && node->type != YTYPE_SEQ && node->type != YTYPE_MAP;
}

bool ydocTruthy(const YNode* node) {
    if (!node) return false;
    switch (node->type) {
    case YTYPE_BOOL:
        return node->value != 0;
    case YTYPE_INT:
        // An integer that does not fit in 64 bits cannot be zero, so it is true without a look at
        // value.
        return !node->fits || node->value != 0;
    case YTYPE_FLOAT:
        return node->real != 0.0;
    case YTYPE_STR:
        return node->textLength != 0;
    case YTYPE_DATE:
    case YTYPE_DATETIME:
        return true;
    case YTYPE_SEQ:
    case YTYPE_MAP:
        return node->count != 0;
    default:
        return false;
    }
}

static bool equalsSmall(const YNode* node, int64_t n) {
    if (!node) return false;
    if (node->type == YTYPE_BOOL) return node->value == n;
    if (node->type == YTYPE_INT) return node->fits && node->value == n;
    if (node->type == YTYPE_FLOAT) return node->real == static_cast<double>(n);
    return false;
}

bool ydocEqualsOne(const YNode* node) {
    return equalsSmall(node, 1);
}

bool ydocEqualsZero(const YNode* node) {
    return equalsSmall(node, 0);
}

static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

int ydocToInt64(const YNode* node, int64_t* out) {
    if (!node) return -1;
    switch (node->type) {
    case YTYPE_BOOL:
        *out = node->value;
        return 0;
    case YTYPE_INT:
        if (!node->fits) return -1;
        *out = node->value;
        return 0;
    case YTYPE_FLOAT:
        // The bound lies just below 2^63, about 9.223e18, so the cast cannot overflow; it drops
        // the fraction, giving -2 for -2.9.
        if (!std::isfinite(node->real) || std::fabs(node->real) >= 9.2e18) return -1;
        *out = static_cast<int64_t>(node->real);
        return 0;
    case YTYPE_STR: {
        const char* p = node->text;
        const char* end = p + node->textLength;
        if (memchr(p, '\0', node->textLength)) return -1;
        while (p < end && isBlank(*p))
            p++;
        while (end > p && isBlank(end[-1]))
            end--;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
        if (p == end) return -1;
        uint64_t magnitude = 0;
        // The negative side reaches one further, so that INT64_MIN can be read.
        const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        for (; p < end; p++) {
            if (*p < '0' || *p > '9') return -1;
            unsigned digit = *p - '0';
            // Tests before multiplying. With magnitude 922337203685477580 and a positive limit,
            // digit 7 passes and digit 8 fails, as (limit - 8) / 10 is one less.
            if (magnitude > (limit - digit) / 10) return -1;
            magnitude = magnitude * 10 + digit;
        }
        *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return 0;
    }
    default:
        return -1;
    }
}

// Both texts need canonical form, without '+' or leading zeros, because the longer digit string is
// taken as the larger number. For "-12" and "-5" the digits order as 1, and the shared minus sign
// flips that to -1.
int ydocCompareDecimal(const char* a, size_t aLength, const char* b, size_t bLength) {
    bool aNegative = aLength && a[0] == '-';
    bool bNegative = bLength && b[0] == '-';
    if (aNegative != bNegative) return aNegative ? -1 : 1;
    if (aNegative) {
        a++, aLength--, b++, bLength--;
    }
    int order = 0;
    if (aLength != bLength)
        order = aLength < bLength ? -1 : 1;
    else if (int c = memcmp(a, b, aLength))
        order = c < 0 ? -1 : 1;
    return aNegative ? -order : order;
}

static int compareIntFloat(const YNode* integer, double f) {
    // NaN ties with every number, which is not a consistent order; ydocSortKeys therefore looks
    // for NaN keys before it picks its sort.
    if (std::isnan(f)) return 0;
    if (std::isinf(f)) return f > 0 ? -1 : 1;
    // Rounding down leaves a fraction that can only make f larger, so equal whole parts mean the
    // integer is smaller: 3 against 3.5 gives -1. For -3 against -3.5 the floor is -4 and the
    // result is 1.
    double whole = std::floor(f);
    // The largest double has 309 digits before the point, so sign and terminator fit too.
    char text[400];
    snprintf(text, sizeof text, "%.0f", whole);
    // A negative zero would otherwise count as negative and sort below the integer 0.
    const char* wholeText = strcmp(text, "-0") == 0 ? "0" : text;
    const char* intText =
        integer->type == YTYPE_BOOL ? (integer->value ? "1" : "0") : integer->text;
    size_t intLength = integer->type == YTYPE_BOOL ? 1 : integer->textLength;
    int order = ydocCompareDecimal(intText, intLength, wholeText, strlen(wholeText));
    if (order) return order;
    return whole != f ? -1 : 0;
}

int ydocCompareNumbers(const YNode* a, const YNode* b) {
    bool aFloat = a->type == YTYPE_FLOAT, bFloat = b->type == YTYPE_FLOAT;
    if (aFloat && bFloat) {
        if (a->real < b->real) return -1;
        if (a->real > b->real) return 1;
        return 0;
    }
    if (aFloat) return -compareIntFloat(b, a->real);
    if (bFloat) return compareIntFloat(a, b->real);
    const char* at = a->type == YTYPE_BOOL ? (a->value ? "1" : "0") : a->text;
    const char* bt = b->type == YTYPE_BOOL ? (b->value ? "1" : "0") : b->text;
    return ydocCompareDecimal(at, a->type == YTYPE_BOOL ? 1 : a->textLength, bt,
                              b->type == YTYPE_BOOL ? 1 : b->textLength);
}
