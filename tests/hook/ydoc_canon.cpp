/*
 * Turns a loaded YAML tree into one line of text and wraps loading and saving for tests that
 * compare strings. A recursive walk appends to a single output string and carries the list of
 * collections it is currently inside, which ydocCanon starts empty. The two load helpers each own
 * their document for one call: they copy the error or the result out first, then free it on every
 * return. They differ in prefix, as a failed load is "ERR " in loadCanon but "LOAD " in
 * loadAndSave, where "ERR " means the writer refused.
 */
#include "ydoc_canon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void render(const YNode* n, std::vector<const YNode*>& path, std::string& out) {
    if (!n) {
        out += "~";
        return;
    }
    char buf[64];
    switch (n->type) {
    case YTYPE_NULL:
        out += "~";
        return;
    case YTYPE_BOOL:
        out += n->value ? "b:1" : "b:0";
        return;
    case YTYPE_INT:
        out += "i:" + std::string(n->text, n->textLength);
        return;
    case YTYPE_FLOAT: {
        // NaN has many bit patterns, so it gets one fixed name before the bits are printed.
        if (std::isnan(n->real)) {
            out += "f:nan";
            return;
        }
        uint64_t bits;
        // The raw bits keep apart values that compare equal, such as 0.0 and -0.0. 1.0 gives
        // f:3ff0000000000000.
        memcpy(&bits, &n->real, sizeof bits);
        snprintf(buf, sizeof buf, "f:%016llx", static_cast<unsigned long long>(bits));
        out += buf;
        return;
    }
    case YTYPE_STR:
        out += "s:";
        for (uint32_t i = 0; i < n->textLength; i++) {
            // Hex keeps commas, brackets and NULs in a string from being taken for the notation:
            // "a,b" gives s:612c62. Without the cast a signed char of 0xff would print as
            // ffffffff.
            snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(n->text[i]));
            out += buf;
        }
        return;
    case YTYPE_DATE:
        out += "d:" + std::string(n->text, n->textLength);
        return;
    case YTYPE_DATETIME:
        snprintf(buf, sizeof buf, "@%lld.%06d%c", static_cast<long long>(n->value),
                 static_cast<int>(n->real), n->fits ? 'Z' : 'N');
        out += "t:" + std::string(n->text, n->textLength) + buf;
        return;
    default:
        break;
    }
    // Only enclosing collections are searched. "&r [1, *r]" gives [i:1,^], while a list used twice
    // side by side is rendered in full both times.
    for (const YNode* p : path)
        if (p == n) {
            out += "^";
            return;
        }
    path.push_back(n);
    bool map = n->type == YTYPE_MAP;
    out += map ? "{" : "[";
    // For a mapping count is the number of pairs, with key and value side by side in items: pair 1
    // is items[2] and items[3].
    for (uint32_t i = 0; i < n->count; i++) {
        if (i) out += ",";
        if (map) {
            render(n->items[2 * i], path, out);
            out += ":";
            render(n->items[2 * i + 1], path, out);
        } else {
            render(n->items[i], path, out);
        }
    }
    out += map ? "}" : "]";
    // Must undo the push, or a later use of the same node outside it would be shown as "^".
    path.pop_back();
}

} // namespace

std::string ydocCanon(const YNode* node) {
    std::vector<const YNode*> path;
    std::string out;
    render(node, path, out);
    return out;
}

std::string loadCanon(const std::string& text) {
    YDoc doc{};
    if (ydocLoadString(&doc, text.data(), text.size()) < 0) {
        std::string out = std::string("ERR ") + doc.error;
        ydocFree(&doc);
        return out;
    }
    std::string out = "OK " + ydocCanon(doc.root);
    ydocFree(&doc);
    return out;
}

std::string loadAndSave(const std::string& text) {
    YDoc doc{};
    if (ydocLoadString(&doc, text.data(), text.size()) < 0) {
        std::string out = std::string("LOAD ") + doc.error;
        ydocFree(&doc);
        return out;
    }
    size_t length = 0;
    char* written = ydocSave(&doc, &length);
    std::string out = written ? std::string(written, length) : std::string("ERR ") + doc.error;
    // The caller owns the written buffer. After a refusal it is null, which free ignores.
    free(written);
    ydocFree(&doc);
    return out;
}
