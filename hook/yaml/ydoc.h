// The panel file's YAML document: a typed value tree loaded through libyaml's event parser,
// with the lookups, conversions and truth tests the hooks use.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    YTYPE_NULL = 0,
    YTYPE_BOOL = 1,
    YTYPE_INT = 2,
    YTYPE_FLOAT = 3,
    YTYPE_STR = 4,
    YTYPE_DATE = 5,
    YTYPE_DATETIME = 6,
    YTYPE_SEQ = 7,
    YTYPE_MAP = 8,
};

// One value. A mapping's items are key, value, key, value...; its `count` counts pairs.
struct YNode {
    int32_t type;
    char* text;          // str bytes, int decimal text, date/datetime canonical text; else null
    uint32_t textLength; // bytes, without the terminating NUL
    int64_t value;       // bool 0/1; int when `fits`; datetime: seconds since 1970 UTC
    int32_t fits;        // int: fits in 64 bits; datetime: carried a time zone
    double real;         // float value; datetime microseconds
    YNode** items;
    uint32_t count;
    uint32_t capacity; // in pointers
    int32_t underConstruction;
    int32_t isMergeKey;
    int32_t isValueKey;
    int32_t emitFlags;
    int32_t anchorNumber;
    int32_t nanLiteral;
};

// One loaded document; it owns every node once through `nodes`.
struct YDoc {
    YNode* root; // null for an empty stream
    YNode** nodes;
    uint32_t nodeCount;
    uint32_t nodeCapacity;
    int32_t notReproducible; // the writer refuses the document
    char error[256];
};

// Collections nested deeper than this are refused while loading, so that no walk over a
// document can exhaust the stack.
constexpr int YDOC_MAX_DEPTH = 1000;

// Frees every node and clears the whole record, `error` included.
void ydocFree(YDoc* doc);

// Load one YAML 1.1 document. 0 on success; -1 with `doc->error` set and `doc` otherwise empty.
// The error is the reason alone (a file that cannot be read gives the system error text): the
// caller names the path.
int ydocLoadFile(YDoc* doc, const char* path);
int ydocLoadString(YDoc* doc, const char* bytes, size_t length);

// The value of the first pair whose key is a str equal to `key`; null when there is none.
YNode* ydocMapGet(const YNode* node, const char* key);
// 0 after removing the first pair with that str key (order kept); -1 when there is none.
int ydocMapRemove(YNode* node, const char* key);
// Sets the str value of `key` (replacing the value of an existing pair, else appending a pair).
int ydocMapSetString(YDoc* doc, YNode* node, const char* key, const char* value);

// The printable form used in labels and generated lines ("None" for an absent node).
const char* ydocStr(const YNode* node, char* scratch, size_t size);
bool ydocHasScalar(const YNode* node);
bool ydocTruthy(const YNode* node);
bool ydocEqualsOne(const YNode* node);
bool ydocEqualsZero(const YNode* node);
int ydocToInt64(const YNode* node, int64_t* out);
// Orders two bool, int or float nodes exactly: -1, 0 or 1 (a NaN compares equal to anything).
int ydocCompareNumbers(const YNode* a, const YNode* b);

// Writes the document as block-style YAML. A new NUL-terminated text the caller frees, or null
// with `doc->error` set (the refusal text when the document cannot be reproduced faithfully).
char* ydocSave(YDoc* doc, size_t* length);
// The write order of a mapping's pairs (indexes, freed by the caller); null when the keys
// cannot be ordered (then `notReproducible` is set) or memory runs out.
uint32_t* ydocSortKeys(YDoc* doc, const YNode* mapping);

enum YKind {
    YKIND_STR,
    YKIND_BOOL,
    YKIND_INT,
    YKIND_FLOAT,
    YKIND_NULL,
    YKIND_TIMESTAMP,
    YKIND_MERGE,
    YKIND_VALUE,
};

// The YAML 1.1 implicit type of an untagged plain scalar.
YKind ydocResolvePlain(const char* text, size_t length);
// Types the zeroed `node` from one scalar event; -1 with `doc->error` set on failure.
int ydocConstructScalar(YDoc* doc, YNode* node, const char* text, size_t length, const char* tag,
                        bool plain);
