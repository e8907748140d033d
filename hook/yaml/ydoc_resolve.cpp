// The YAML 1.1 implicit resolver: which type an untagged plain scalar has.
#include "yaml/ydoc.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex.h>
#include <string>

namespace {

// The YAML 1.1 patterns, as POSIX EREs; the brackets of the timestamp hold real TAB bytes.
const char* const kPatterns[] = {
    "^(yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$",
    "^([-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]"
    "*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$",
    "^([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:["
    "0-5]?[0-9])+)$",
    "^(~|null|Null|NULL|)$",
    "^([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]"
    "|"
    "[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](\\.[0-9]*)?([ "
    "\t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?))?)"
    "$",
};
enum { P_BOOL, P_FLOAT, P_INT, P_NULL, P_TIMESTAMP, P_COUNT };

regex_t compiled[P_COUNT];
std::once_flag compileOnce;

void compilePatterns() {
    for (int i = 0; i < P_COUNT; i++)
        if (regcomp(&compiled[i], kPatterns[i], REG_EXTENDED | REG_NOSUB) != 0) abort();
}

bool matches(int pattern, const char* text) {
    return regexec(&compiled[pattern], text, 0, nullptr, 0) == 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Each pattern is tried only when the text has the first character and length it needs, so
// that ordinary words cost no regexec; the decision itself is always the pattern's.
YKind ydocResolvePlain(const char* text, size_t length) {
    if (memchr(text, '\0', length)) return YKIND_STR;
    if (length && text[length - 1] == '\n' && length < 512) length--;
    if (memchr(text, '\n', length)) return YKIND_STR;
    std::call_once(compileOnce, compilePatterns);

    std::string copy(text, length);
    const char* s = copy.c_str();
    char first = length ? s[0] : '\0';
    bool numeric = first && strchr("-+0123456789.", first);

    if (length >= 2 && length <= 5 && strchr("yYnNtTfFoO", first) && first && matches(P_BOOL, s))
        return YKIND_BOOL;
    if (numeric && matches(P_FLOAT, s)) return YKIND_FLOAT;
    if (numeric && first != '.' && matches(P_INT, s)) return YKIND_INT;
    if (copy == "<<") return YKIND_MERGE;
    if ((length == 0 || (length == 1 && first == '~') ||
         (length == 4 && (first == 'n' || first == 'N'))) &&
        matches(P_NULL, s))
        return YKIND_NULL;
    if (length >= 8 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
        s[4] == '-' && matches(P_TIMESTAMP, s))
        return YKIND_TIMESTAMP;
    if (copy == "=") return YKIND_VALUE;
    return YKIND_STR;
}
