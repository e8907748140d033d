// The binary constructor: lenient base64, as YAML 1.1 binaries are written by hand.
#include "yaml/ydoc_internal.h"

#include <string>

namespace {

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Characters outside the alphabet are skipped; "=" closes a group only where the group can end.
// A byte of 0x80 or above anywhere refuses the text, also after the data has ended.
bool decode(const unsigned char* p, size_t length, std::string& out) {
    for (size_t i = 0; i < length; i++)
        if (p[i] >= 0x80) return false;
    int inGroup = 0;
    uint32_t bits = 0;
    for (size_t i = 0; i < length; i++) {
        if (p[i] == '=') {
            if (inGroup < 2) continue;
            if (inGroup == 3) return true;
            size_t k = i + 1;
            while (k < length && p[k] != '=' && sextet(p[k]) < 0)
                k++;
            if (k < length && p[k] == '=') return true;
            continue;
        }
        int v = sextet(p[i]);
        if (v < 0) continue;
        bits = bits << 6 | v;
        ++inGroup;
        if (inGroup == 2) out += char(bits >> 4);
        if (inGroup == 3) out += char(bits >> 2);
        if (inGroup == 4) {
            out += char(bits);
            inGroup = 0;
            bits = 0;
        }
    }
    return inGroup == 0;
}

} // namespace

int ydocConstructBinary(YDoc* doc, YNode* node, const char* text, size_t length) {
    std::string bytes;
    if (!decode(reinterpret_cast<const unsigned char*>(text), length, bytes)) {
        ydocSetError(doc, "bad !!binary");
        return -1;
    }
    node->type = YTYPE_STR;
    if (ydocSetText(node, bytes.data(), bytes.size()) < 0) {
        ydocSetError(doc, "out of memory");
        return -1;
    }
    if (!ydocValidUtf8(bytes.data(), bytes.size())) doc->notReproducible = 1;
    return 0;
}
