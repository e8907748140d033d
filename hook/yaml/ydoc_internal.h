// Helpers shared by the loader, the scalar constructors and the writer; not for callers.
#pragma once

#include "yaml/ydoc.h"

#include <cstddef>
#include <string>

// A new zeroed node owned by `doc`; null when memory runs out.
YNode* ydocNewNode(YDoc* doc, int32_t type);
// Appends one child pointer while a collection is read (a mapping counts its keys and values
// until it is complete); -1 when memory runs out.
int ydocAppendItem(YNode* node, YNode* item);
// Replaces the node's text with a copy of `length` bytes; -1 when memory runs out.
int ydocSetText(YNode* node, const char* text, size_t length);
// Writes the first error of a load or save (later calls keep the first one).
void ydocSetError(YDoc* doc, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline bool ydocIsNumber(const YNode* n) {
    return n->type == YTYPE_BOOL || n->type == YTYPE_INT || n->type == YTYPE_FLOAT;
}

// Valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ydocValidUtf8(const char* bytes, size_t length);

// The writer's text of a float: shortest round-trip digits, ".nan", ".inf", "1.0e+16"...
std::string ydocFloatText(double value);

// Fills an int node from an exact signed decimal text ("-" in front, no leading zeros).
int ydocSetIntText(YNode* node, const std::string& decimal);

// Compares two exact signed decimal integer texts: -1, 0 or 1.
int ydocCompareDecimal(const char* a, size_t aLength, const char* b, size_t bLength);

extern const char YDOC_VALUE_TAG[];

// The scalar constructors of one kind each: 0, or -1 with the document's error set.
int ydocConstructInt(YDoc* doc, YNode* node, const char* text, size_t length);
int ydocConstructFloat(YDoc* doc, YNode* node, const char* text, size_t length);
int ydocConstructTimestamp(YDoc* doc, YNode* node, const char* text, size_t length);
int ydocConstructBinary(YDoc* doc, YNode* node, const char* text, size_t length);
