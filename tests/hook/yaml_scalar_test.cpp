// Resolution and construction of single scalars, as the panel file's values are typed.
#include "yaml/ydoc.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// A readable form of a document's root scalar, or "ERR <message>".
std::string typed(const std::string& text) {
    // Zeroed before the load, because the failure branch reads doc.error and frees doc even when
    // no tree was built.
    YDoc doc{};
    if (ydocLoadString(&doc, text.data(), text.size()) < 0) {
        // The message is copied into a std::string before ydocFree, so the result does not depend
        // on what the free does to doc.
        std::string out = std::string("ERR ") + doc.error;
        ydocFree(&doc);
        return out;
    }
    const YNode* n = doc.root;
    std::string out;
    char buf[128];
    // A null root gets the made-up label -2, since a missing node has no type to switch on. It
    // must differ from each YTYPE value used here, or the duplicate label would not compile. The
    // empty text in the table takes this path and gives "absent", while "~" has a node and gives
    // "null".
    switch (n ? n->type : -2) {
    case -2:
        out = "absent";
        break;
    case YTYPE_NULL:
        out = "null";
        break;
    case YTYPE_BOOL:
        out = n->value ? "bool true" : "bool false";
        break;
    case YTYPE_INT:
        // The text holds the decimal form whatever base was read, so "0x1F" prints as 31. When
        // fits is false the number exists only as text: 12345678901234567890 is above the signed
        // 64-bit maximum 9223372036854775807 and gets " big".
        out = "int " + std::string(n->text) + (n->fits ? "" : " big");
        // Cross-checks the two forms of one integer. A node whose number and text disagree gets a
        // suffix that no row expects, so its row fails. The check needs fits, as value is not
        // compared for big integers.
        if (n->fits && std::to_string(n->value) != n->text) out += " MISMATCH";
        break;
    case YTYPE_FLOAT:
        // NaN is split off first because printf may spell it differently between platforms. The
        // nanLiteral flag separates ".nan", which sets it, from "!!float nan", which does not.
        if (std::isnan(n->real))
            out = n->nanLiteral ? "float nan literal" : "float nan";
        else {
            // Seventeen significant digits tell any two doubles apart, so a result off by one bit
            // shows up. That is why 6.8523015e+5 is expected as 685230.15000000002.
            snprintf(buf, sizeof buf, "float %.17g", n->real);
            out = buf;
        }
        break;
    case YTYPE_STR:
        // Built with textLength rather than up to the first NUL, so a string with an embedded NUL
        // would be shown whole.
        out = "str " + std::string(n->text, n->textLength);
        if (n->isMergeKey) out += " merge";
        break;
    case YTYPE_DATE:
        out = "date " + std::string(n->text);
        break;
    case YTYPE_DATETIME:
        // For a datetime the fields change meaning: value is seconds since 1970, real the
        // microseconds and fits whether a zone was given. 21:59:43.10 at -05:00 is 02:59:43.10 UTC
        // the next day, so it prints @1008385183.100000 zoned, 18000 seconds more than the same
        // clock time with Z.
        snprintf(buf, sizeof buf, " @%lld.%06d%s", static_cast<long long>(n->value),
                 static_cast<int>(n->real), n->fits ? " zoned" : "");
        out = "datetime " + std::string(n->text) + buf;
        break;
    default:
        out = "other";
    }
    // Added after the switch because the flag belongs to the document, not to the node, and so can
    // follow any type. It is read before ydocFree.
    if (doc.notReproducible) out += " notReproducible";
    ydocFree(&doc);
    return out;
}

// One row: the YAML text, and the exact string typed must return for it.
struct Case {
    const char* text;
    const char* expected;
};

// Untagged text matching no special form stays a string ("0X1F", "08"), while text that matches a
// form but cannot be converted is an error ("0x_", "2001-02-29"). Sexagesimal parts are base 60:
// 190:20:30 is 190*3600 + 20*60 + 30 = 685230. In 'aGVsbA=x==' the lone "=" does not complete the
// group, so "x" still counts and yields the final \f.
const Case kCases[] = {
    // Integers in every YAML 1.1 form, kept exactly.
    {"0x1F", "int 31"},
    {"0X1F", "str 0X1F"},
    {"!!int 0X1F", "ERR bad int '0X1F'"},
    {"017", "int 15"},
    {"08", "str 08"},
    {"0b1010", "int 10"},
    {"-0b1_0", "int -2"},
    {"1:30", "int 90"},
    {"-1:30", "int -90"},
    {"190:20:30", "int 685230"},
    {"1_000", "int 1000"},
    {"+12", "int 12"},
    {"-0", "int 0"},
    {"0", "int 0"},
    {"12345678901234567890", "int 12345678901234567890 big"},
    {"-9223372036854775808", "int -9223372036854775808"},
    {"9223372036854775808", "int 9223372036854775808 big"},
    {"0x_", "ERR bad int '0x_'"},
    {"0xFFFFFFFFFFFFFFFFFFFF", "int 1208925819614629174706175 big"},
    {"!!int ' 12 '", "int 12"},
    {"!!int '1:-30'", "int 30"},
    {"!!int ''", "ERR bad int ''"},
    // Floats, sexagesimal floats and the special values.
    {"1:30.5", "float 90.5"},
    {"1_000.5", "float 1000.5"},
    {"6.8523015e+5", "float 685230.15000000002"},
    {".5", "float 0.5"},
    {"1.", "float 1"},
    {".NaN", "float nan literal"},
    {".nan", "float nan literal"},
    {"-.inf", "float -inf"},
    {"+.INF", "float inf"},
    {"1e5", "str 1e5"},
    {"1.0e+400", "float inf"},
    {"._", "ERR bad float '._'"},
    {"!!float 12", "float 12"},
    {"!!float nan", "float nan"},
    {"!!float abc", "ERR bad float 'abc'"},
    // Booleans and nulls.
    {"y", "str y"},
    {"n", "str n"},
    {"On", "bool true"},
    {"NO", "bool false"},
    {"yEs", "str yEs"},
    {"\"true\"", "str true"},
    {"!!bool yEs", "bool true"},
    {"!!bool 1", "ERR bad bool '1'"},
    {"~", "null"},
    {"", "absent"},
    {"- ", "other"},
    {"Null", "null"},
    {"!!null something", "null"},
    {"! true", "bool true"},
    {"! 'true'", "bool true"},
    // Timestamps.
    {"2001-12-14", "date 2001-12-14"},
    {"2001-12-14t21:59:43.10-05:00",
     "datetime 2001-12-14 21:59:43.100000-05:00 @1008385183.100000 zoned"},
    {"2001-12-14 21:59:43.10 -5",
     "datetime 2001-12-14 21:59:43.100000-05:00 @1008385183.100000 zoned"},
    {"2001-12-15 2:59:43.10", "datetime 2001-12-15 02:59:43.100000 @1008385183.100000"},
    {"2001-12-14T21:59:43Z", "datetime 2001-12-14 21:59:43+00:00 @1008367183.000000 zoned"},
    {"2001-12-14T21:59:43-00:00", "datetime 2001-12-14 21:59:43+00:00 @1008367183.000000 zoned"},
    {"2001-12-14T21:59:43.1234567+01:30",
     "datetime 2001-12-14 21:59:43.123456+01:30 @1008361783.123456 zoned"},
    {"2001-02-29", "ERR bad timestamp '2001-02-29'"},
    {"2000-02-29", "date 2000-02-29"},
    {"1900-02-29", "ERR bad timestamp '1900-02-29'"},
    {"0000-01-01", "ERR bad timestamp '0000-01-01'"},
    {"2001-12-14 24:00:00", "ERR bad timestamp '2001-12-14 24:00:00'"},
    {"!!timestamp 2001-1-2", "date 2001-01-02"},
    {"!!timestamp 2001-01-02 10:00:00+05:60", "ERR bad timestamp '2001-01-02 10:00:00+05:60'"},
    {"!!timestamp yesterday", "ERR bad timestamp 'yesterday'"},
    {"1969-12-31 23:59:59", "datetime 1969-12-31 23:59:59 @-1.000000"},
    // Merge and value keys, binaries, strings and refused tags.
    {"<<", "str << merge"},
    {"!!binary aGVsbG8=", "str hello"},
    {"!!binary |\n  aGVs\n  bG8=\n", "str hello"},
    {"!!binary /w==", "str \xff notReproducible"},
    {"!!binary aGVsbG8", "ERR bad !!binary"},
    {"!!binary a", "ERR bad !!binary"},
    {"!!binary 'aGVsbA=x=='", "str hell\f"},
    {"!!binary 'aGVsbG8=!'", "str hello"},
    {"!!binary \"\\xe9\"", "ERR bad !!binary"},
    // High bytes after the end of the data refuse it too.
    {"!!binary AAA=\xc3\xa9", "ERR bad !!binary"},
    {"!!binary 'aGVsbA==\xc3\xa9'", "ERR bad !!binary"},
    {"!!binary |\n  aGVsbG8=\n  \xc3\xa9\n", "ERR bad !!binary"},
    {"!!str 12", "str 12"},
    {"'12'", "str 12"},
    {"|\n  12\n", "str 12\n"},
    {"!!value =", "ERR could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
    {"!foo x", "ERR could not determine a constructor for the tag '!foo'"},
    {"!!map x", "ERR could not determine a constructor for the tag 'tag:yaml.org,2002:map'"},
    {"=", "ERR could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
    {"hello world", "str hello world"},
};

TEST(YamlScalar, ResolutionAndConstruction) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which row failed.
    for (const Case& c : kCases)
        EXPECT_EQ(typed(c.text), c.expected) << "text: " << c.text;
}

// Asks the resolver alone, with no document loaded, so a kind is seen even where construction
// would fail: "._" is a float here but "bad float" in the table above. One trailing newline is
// tolerated, two are not, and "1:60" is a string because a base-60 part ends at 59.
TEST(YamlScalar, ResolverKinds) {
    struct Kind {
        const char* text;
        YKind kind;
    };
    const Kind kinds[] = {
        {"yes", YKIND_BOOL},    {"1.5", YKIND_FLOAT},    {"15", YKIND_INT},
        {"<<", YKIND_MERGE},    {"", YKIND_NULL},        {"2001-01-01", YKIND_TIMESTAMP},
        {"=", YKIND_VALUE},     {"abc", YKIND_STR},      {"yes\n", YKIND_BOOL},
        {"yes\n\n", YKIND_STR}, {"2001-1-1", YKIND_STR}, {"2001-01-01\t10:00:00", YKIND_TIMESTAMP},
        {"._", YKIND_FLOAT},    {"1:60", YKIND_STR},     {"0o17", YKIND_STR},
    };
    for (const Kind& k : kinds)
        EXPECT_EQ(ydocResolvePlain(k.text, strlen(k.text)), k.kind) << "text: " << k.text;
    // Three bytes with no terminator, passed with their length. A resolver that stopped at the NUL
    // would see only "1" and answer int.
    const char nul[] = {'1', '\0', '2'};
    EXPECT_EQ(ydocResolvePlain(nul, 3), YKIND_STR);
    // With the newline these 600 digits must be a string, although the short "yes\n" above still
    // resolves as a bool.
    std::string longText(600, '1');
    longText += '\n';
    EXPECT_EQ(ydocResolvePlain(longText.data(), longText.size()), YKIND_STR);
    // Drops only the newline, so the same 600 digits now resolve as an int: length alone does not
    // make them a string.
    longText.pop_back();
    EXPECT_EQ(ydocResolvePlain(longText.data(), longText.size()), YKIND_INT);
}

} // namespace
