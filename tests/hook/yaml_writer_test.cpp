// The writer: canonical key order, quoting, float texts, anchors and refusals.
#include "yaml/ydoc.h"
#include "yaml/ydoc_internal.h"
#include "ydoc_canon.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Compared in full with doc.error, so a change to the writer's wording must be made here too.
constexpr char kRefusal[] = "qorusb.yml uses YAML that this writer does not reproduce like 4.25";

struct Case {
    const char* input;
    const char* output;
};

TEST(YamlWriter, WritesCanonicalText) {
    // The rows fix the key order: null, then numbers with false as 0 and true as 1, then dates,
    // then strings with "B" before "b". So false lands between -2.5 and 2. A shared date or
    // collection gets an anchor numbered in output order, but a shared int is written out twice.
    // Strings that would read back as another type are quoted.
    const Case cases[] = {
        {"{10: a, 9: b, b: c, B: d, null: e, true: f}",
         "null: e\ntrue: f\n9: b\n10: a\nB: d\nb: c\n"},
        {"{2.5: a, 2: b, -3: c, false: d, -2.5: e}", "-3: c\n-2.5: e\nfalse: d\n2: b\n2.5: a\n"},
        {"{2001-01-02: a, 2001-01-01: b, x: c, 5: d, ~: e}",
         "null: e\n5: d\n2001-01-01: b\n2001-01-02: a\nx: c\n"},
        {"{2001-01-01 10:00:00Z: a, 2001-01-01 09:00:00Z: b}",
         "2001-01-01 09:00:00+00:00: b\n2001-01-01 10:00:00+00:00: a\n"},
        {"a: &s [1, 2]\nb: *s\n", "a: &id001\n- 1\n- 2\nb: *id001\n"},
        {"a: &d 2001-01-01\nb: *d\nc: &i 5\nd: *i\n",
         "a: &id001 2001-01-01\nb: *id001\nc: 5\nd: 5\n"},
        {"- &x {a: 1}\n- &y [*x]\n- *y\n", "- &id001\n  a: 1\n- &id002\n  - *id001\n- *id002\n"},
        {"&r [1, *r]", "&id001\n- 1\n- *id001\n"},
        {"['yes', '123', '', hello, '~', '<<', '=', 'null', '1.5', '2001-01-01', 'a: b']",
         "- 'yes'\n- '123'\n- ''\n- hello\n- '~'\n- '<<'\n- '='\n- 'null'\n- '1.5'\n- "
         "'2001-01-01'\n- "
         "'a: b'\n"},
        {"[0.1, 6.8523015e+5, -2.5e-10, 1.0e+16, 1.0e+15, 0.0001, 0.00001, -0.0, .nan, -.inf]",
         "- 0.1\n- 685230.15\n- -2.5e-10\n- 1.0e+16\n- 1000000000000000.0\n- 0.0001\n- 1.0e-05\n- "
         "-0.0\n- .nan\n- -.inf\n"},
        {"[1:30, 0x10, 12345678901234567890, ~, true, 2001-12-14t21:59:43.10-05:00]",
         "- 90\n- 16\n- 12345678901234567890\n- null\n- true\n- 2001-12-14 "
         "21:59:43.100000-05:00\n"},
        {"", "null\n"},
        {"{}", "{}\n"},
        {"a: []\n", "a: []\n"},
        {"\"a\\0b\\x01\\u00e9\"", "\"a\\0b\\x01\u00e9\"\n"},
        {"{\"\\U0001F600\": a, \"\\uFFFD\": b}", "\"\\U0001F600\": a\n\uFFFD: b\n"},
        {"!!binary aGVsbG8=", "hello\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loadAndSave(c.input), c.output) << c.input;
}

// Date keys beside datetime keys, or zoned beside unzoned ones, are refused in whichever order
// they come, and also when the mapping is nested in a sequence. The "ERR " prefix, as opposed to
// "LOAD ", shows that each input loaded and that the save refused it.
TEST(YamlWriter, RefusesWhatItCannotReproduce) {
    const char* cases[] = {
        "{2001-01-01: a, 2001-01-01 10:00:00: b}",
        "{2001-01-01 10:00:00: b, 2001-01-01: a}",
        "{2001-01-01 10:00:00: a, 2001-01-01 11:00:00Z: b}",
        "!!binary /w==",
        "!!set {a: ~}",
        "!!omap [{a: 1}]",
        "[{2001-01-01: a, 2001-01-01 10:00:00: b}]",
    };
    for (const char* c : cases)
        EXPECT_EQ(loadAndSave(c), std::string("ERR ") + kRefusal) << c;
}

TEST(YamlWriter, RefusalLeavesTheDocumentUsable) {
    YDoc doc{};
    std::string text = "a: {2001-01-01: a, 2001-01-01 10:00:00: b}\nb: 1\n";
    ASSERT_EQ(ydocLoadString(&doc, text.data(), text.size()), 0);
    size_t length;
    // A refused save returns null and leaves its reason in doc.error.
    EXPECT_EQ(ydocSave(&doc, &length), nullptr);
    EXPECT_STREQ(doc.error, kRefusal);
    // Read after the refusal and before ydocFree, to show that the tree is still intact. The
    // integer 1 comes back as its text.
    EXPECT_EQ(ydocStr(ydocMapGet(doc.root, "b"), nullptr, 0), std::string("1"));
    ydocFree(&doc);
}

TEST(YamlWriter, WrittenStringsWithBadBytesAreRefused) {
    YDoc doc{};
    ASSERT_EQ(ydocLoadString(&doc, "{a: b}", 6), 0);
    // Setting the value succeeds, so bad bytes are caught only at the save. C0 80 is an overlong
    // encoding of NUL, which UTF-8 forbids.
    ASSERT_EQ(ydocMapSetString(&doc, doc.root, "a", "\xc0\x80"), 0);
    size_t length;
    EXPECT_EQ(ydocSave(&doc, &length), nullptr);
    EXPECT_STREQ(doc.error, kRefusal);
    ydocFree(&doc);
    // Loaded afresh, so the second refusal cannot come from the bad value set before. This time
    // the bad string goes under a new key instead of replacing one.
    ASSERT_EQ(ydocLoadString(&doc, "{a: b}", 6), 0);
    ASSERT_EQ(ydocMapSetString(&doc, doc.root, "c", "\xed\xa0\x80"), 0); // a lone surrogate
    EXPECT_EQ(ydocSave(&doc, &length), nullptr);
    ydocFree(&doc);
}

TEST(YamlWriter, FloatTexts) {
    struct F {
        double v;
        const char* text;
    };
    // Each text is the shortest that reads back as the same double, with ".0" added where no
    // fraction is left. Exponents start at 1e16 upwards and below 0.0001 downwards.
    // 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself is already
    // ...992.
    const F cases[] = {
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {-2.5e-10, "-2.5e-10"},
        {1e16, "1.0e+16"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00001, "1.0e-05"},
        {5e-324, "5.0e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.0, "2.0"},
        {100.0, "100.0"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {NAN, ".nan"},
        {INFINITY, ".inf"},
        {-INFINITY, "-.inf"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e22, "1.0e+22"},
        {1.5e300, "1.5e+300"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
    };
    // Comparing texts also checks what comparing numbers could not: -0.0 equals 0.0, and NaN
    // equals nothing.
    for (const F& f : cases)
        EXPECT_EQ(ydocFloatText(f.v), f.text) << f.text;
}

} // namespace
