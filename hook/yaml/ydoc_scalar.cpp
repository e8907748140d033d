// Typing of one scalar event: explicit core tags, else the implicit resolver.
#include "yaml/ydoc_internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the text of one scalar into a typed node. ydocConstructScalar first settles on a kind,
// from the tag or from ydocResolvePlain, and constructKind then hands the text to the constructor
// for that kind. Each constructor sets the node's type and value and returns 0, or records an
// error in the document and returns -1. An explicit tag bypasses the resolver's patterns, so the
// constructors have to check text the resolver would not have given them.
constexpr char kCorePrefix[] = "tag:yaml.org,2002:";

struct TagKind {
    const char* name;
    int kind; // a YKind, or -1 for binary
};
// A tag whose suffix is missing here is an error, even "value", a kind that only the resolver can
// give.
constexpr TagKind kCoreTags[] = {
    {"str", YKIND_STR},     {"int", YKIND_INT},   {"float", YKIND_FLOAT},
    {"bool", YKIND_BOOL},   {"null", YKIND_NULL}, {"timestamp", YKIND_TIMESTAMP},
    {"merge", YKIND_MERGE}, {"binary", -1},
};

int setStr(YDoc* doc, YNode* node, const char* text, size_t length) {
    node->type = YTYPE_STR;
    if (ydocSetText(node, text, length) < 0) {
        ydocSetError(doc, "out of memory");
        return -1;
    }
    return 0;
}

std::string quoted(const char* text, size_t length) {
    return std::string(text, length);
}

// Any letter case is accepted, so a tagged "tRuE" works although the resolver would call it a
// string. The length test comes first so that "on" cannot match the start of a longer word.
int constructBool(YDoc* doc, YNode* node, const char* text, size_t length) {
    static const char* const kTrue[] = {"yes", "true", "on"};
    static const char* const kFalse[] = {"no", "false", "off"};
    node->type = YTYPE_BOOL;
    for (const char* word : kTrue)
        if (strlen(word) == length && strncasecmp(word, text, length) == 0)
            return node->value = 1, 0;
    for (const char* word : kFalse)
        if (strlen(word) == length && strncasecmp(word, text, length) == 0)
            return node->value = 0, 0;
    ydocSetError(doc, "bad bool '%s'", quoted(text, length).c_str());
    return -1;
}

// The leading decimal number of one sexagesimal part, 0 when it has none.
double leadingNumber(const std::string& part) {
    char* end = nullptr;
    double v = strtod(part.c_str(), &end);
    return end == part.c_str() ? 0.0 : v;
}

bool parseFloat(YNode* node, std::string s) {
    std::string cleaned;
    for (char c : s)
        if (c != '_') cleaned += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (cleaned.empty()) return false;
    double sign = 1.0;
    size_t start = 0;
    // The sign is taken off first so that it covers the whole sexagesimal value: "-1:30" is -(60 +
    // 30) = -90, not -60 + 30.
    if (cleaned[0] == '-' || cleaned[0] == '+') sign = cleaned[0] == '-' ? -1.0 : 1.0, start = 1;
    std::string rest = cleaned.substr(start);
    if (rest == ".inf") {
        node->real = sign * INFINITY;
    } else if (rest == ".nan") {
        node->real = NAN;
        node->nanLiteral = 1;
    } else if (rest.find(':') != std::string::npos) {
        std::vector<std::string> parts;
        size_t from = 0;
        while (parts.size() < 64) {
            size_t colon = rest.find(':', from);
            // For the last part colon is npos, and the huge count makes substr take the rest of
            // the string.
            parts.push_back(rest.substr(from, colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        double value = 0.0, base = 1.0;
        // Runs from the last part, worth 1, to the first, with 60 times the weight at each step:
        // "1:30.5" gives 30.5 + 1 * 60 = 90.5.
        for (size_t i = parts.size(); i-- > 0;) {
            value += leadingNumber(parts[i]) * base;
            base *= 60;
        }
        node->real = sign * value;
    } else {
        char* end = nullptr;
        double v = strtod(rest.c_str(), &end);
        // strtod must use up all the text, so "1.5x" is an error and not 1.5.
        if (rest.empty() || end != rest.c_str() + rest.size()) return false;
        node->real = sign * v;
    }
    return true;
}

int constructFloat(YDoc* doc, YNode* node, const char* text, size_t length) {
    node->type = YTYPE_FLOAT;
    // strtod stops at a NUL, so a sexagesimal part holding one would pass with its tail ignored.
    if (memchr(text, '\0', length) || !parseFloat(node, std::string(text, length))) {
        ydocSetError(doc, "bad float '%s'", quoted(text, length).c_str());
        return -1;
    }
    return 0;
}

int constructKind(YDoc* doc, YNode* node, int kind, const char* text, size_t length) {
    switch (kind) {
    case YKIND_BOOL:
        return constructBool(doc, node, text, length);
    case YKIND_INT:
        return ydocConstructInt(doc, node, text, length);
    case YKIND_FLOAT:
        return constructFloat(doc, node, text, length);
    case YKIND_NULL:
        // The text is neither checked nor stored, so an explicit null tag makes any text null.
        node->type = YTYPE_NULL;
        return 0;
    case YKIND_TIMESTAMP:
        return ydocConstructTimestamp(doc, node, text, length);
    case YKIND_MERGE:
        // The node is still a string with its text, so the flag is what tells a merge key from a
        // quoted "<<".
        node->isMergeKey = 1;
        return setStr(doc, node, text, length);
    case YKIND_VALUE:
        node->isValueKey = 1;
        return setStr(doc, node, text, length);
    case -1:
        return ydocConstructBinary(doc, node, text, length);
    default:
        return setStr(doc, node, text, length);
    }
}

} // namespace

int ydocConstructScalar(YDoc* doc, YNode* node, const char* text, size_t length, const char* tag,
                        bool plain) {
    int kind;
    if (!tag)
        kind = plain ? ydocResolvePlain(text, length) : YKIND_STR;
    else if (strcmp(tag, "!") == 0)
        kind = ydocResolvePlain(text, length);
    else {
        // Stands for "no match", since -1 already means binary.
        kind = -2;
        if (strncmp(tag, kCorePrefix, sizeof kCorePrefix - 1) == 0)
            for (const TagKind& t : kCoreTags)
                if (strcmp(tag + sizeof kCorePrefix - 1, t.name) == 0) kind = t.kind;
        if (kind == -2) {
            ydocSetError(doc, "could not determine a constructor for the tag '%s'", tag);
            return -1;
        }
    }
    return constructKind(doc, node, kind, text, length);
}
