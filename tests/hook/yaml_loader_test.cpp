// Documents: anchors, merge keys, duplicate keys, refusals and the lookups the hooks use.
#include "yaml/ydoc.h"
#include "ydoc_canon.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Checks what the loader makes of small documents: the resulting tree, the exact refusal messages,
// and the lookup, edit, conversion and comparison calls made on the nodes. Most tests load a text
// through a holder that keeps the return code beside the document and frees the document when it
// goes out of scope, also after a refused load. Nodes belong to their document, so the pointers
// taken from it are used while the holder is alive. Trees are compared through their canonical
// text, which shows type and order as well as value. The file test works on a bare document
// instead, because it loads several times into the same one.
struct Loaded {
    YDoc doc{};
    explicit Loaded(const std::string& text) {
        rc = ydocLoadString(&doc, text.data(), text.size());
    }
    ~Loaded() { ydocFree(&doc); }
    int rc;
};

// Builds the canonical form of a string, two hex digits per byte: "a" gives "s:61" and an empty
// string gives "s:". Without the cast to unsigned char, a byte above 0x7f could be sign-extended
// to ffffffxx and be cut to "fff" by the four-byte buffer.
std::string hex(const char* s) {
    std::string out = "s:";
    char buf[4];
    for (; *s; s++) {
        snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*s));
        out += buf;
    }
    return out;
}

struct DocCase {
    const char* text;
    std::string expected;
};

TEST(YamlLoader, DocumentsAsTheyLoad) {
    const std::string a = hex("a"), b = hex("b"), c = hex("c"), x = hex("x"), y = hex("y");
    // In the expected text, i:, f:, d:, t: and s: mark the type, ~ is null and ^ stands for an
    // alias back to an enclosing node. Floats appear as their bits, so -2.5 is c004000000000000.
    // Times carry their seconds since 1970 and Z or N for zoned or naive: 05:00+05:00 and 00:00Z
    // are both 978307200 Z and fold into one key, while the naive time with the same number stays
    // separate.
    const DocCase cases[] = {
        // Merge order: the first merged mapping wins over later ones, own keys over both.
        {"base1: &a {x: 1, y: 1}\nbase2: &b {x: 2, y: 2, c: 2}\nm:\n  <<: [*a, *b]\n  y: 3\n",
         "{" + hex("base1") + ":{" + x + ":i:1," + y + ":i:1}," + hex("base2") + ":{" + x +
             ":i:2," + y + ":i:2," + c + ":i:2}," + hex("m") + ":{" + x + ":i:1," + y + ":i:3," +
             c + ":i:2}}"},
        {"- &a {a: 1}\n- {b: 2, <<: *a, a: 3}\n",
         "[{" + a + ":i:1},{" + a + ":i:3," + b + ":i:2}]"},
        // Duplicate keys fold: first place, last value; true, 1 and 1.0 are one key.
        {"{1: a, 1.0: b, true: c}", "{i:1:" + c + "}"},
        {"{a: 1, b: 2, a: 3}", "{" + a + ":i:3," + b + ":i:2}"},
        {"{.nan: 1, .NaN: 2}", "{f:nan:i:2}"},
        {"{!!float nan: 1, !!float nan: 2}", "{f:nan:i:1,f:nan:i:2}"},
        {"{~: 1, null: 2, '': 3}", "{~:i:2," + hex("") + ":i:3}"},
        {"{'1': a, 1: b}", "{" + hex("1") + ":" + a + ",i:1:" + b + "}"},
        {"{2001-01-01: a, '2001-01-01': b}",
         "{d:2001-01-01:" + a + "," + hex("2001-01-01") + ":" + b + "}"},
        {"{2001-01-01 05:00:00+05:00: a, 2001-01-01 00:00:00Z: b, 2001-01-01 00:00:00: c}",
         "{t:2001-01-01 05:00:00+05:00@978307200.000000Z:" + b +
             ",t:2001-01-01 00:00:00@978307200.000000N:" + c + "}"},
        {"{10000000000000000000: a, 10000000000000000000.0: b, 12345678901234567890: c}",
         "{i:10000000000000000000:" + b + ",i:12345678901234567890:" + c + "}"},
        {"{-2: a, -2.5: b, -3: c}", "{i:-2:" + a + ",f:c004000000000000:" + b + ",i:-3:" + c + "}"},
        // Anchors: an alias is the node itself; a later anchor of the same name wins.
        {"a: &x 1\nb: &x 2\nc: *x\n", "{" + a + ":i:1," + b + ":i:2," + c + ":i:2}"},
        {"&a [1, *a]", "[i:1,^]"},
        {"= : 1", "{" + hex("=") + ":i:1}"},
        {"", "~"},
        {"# only a comment\n", "~"},
    };
    for (const DocCase& k : cases) {
        Loaded l(k.text);
        ASSERT_EQ(l.rc, 0) << k.text << ": " << l.doc.error;
        EXPECT_EQ(ydocCanon(l.doc.root), k.expected) << k.text;
    }
}

TEST(YamlLoader, Refusals) {
    // The messages are compared in full, including the line number where the parser gives one.
    // 2001-02-29 has the shape of a timestamp but 2001 is no leap year, so it is refused instead
    // of falling back to a string.
    const DocCase cases[] = {
        {"a: &m {b: 1, <<: *m}", "merge of a mapping that contains the merge itself"},
        {"a: {<<: text}", "expected a mapping or list of mappings for merging"},
        {"a: {<<: [{b: 1}, 2]}", "expected a mapping for merging"},
        {"? [1, 2]\n: x\n", "found unhashable key"},
        {"{? {a: 1} : x}", "found unhashable key"},
        {"a: 1\n---\nb: 2\n", "expected a single document in the stream"},
        {"a: =", "could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
        {"[1, =]", "could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
        {"a: *nothing\nb: &nothing 1\n", "found undefined alias 'nothing'"},
        {"!!set [a]", "could not determine a constructor for the tag 'tag:yaml.org,2002:set'"},
        {"!thing {a: 1}", "could not determine a constructor for the tag '!thing'"},
        {"a: [1, 2", "yaml: did not find expected ',' or ']' at line 2"},
        {"a: b: c", "yaml: mapping values are not allowed in this context at line 1"},
        {"a: \"\xff\"", "yaml: invalid leading UTF-8 octet at line 1"},
        {"a: 2001-02-29", "bad timestamp '2001-02-29'"},
    };
    for (const DocCase& k : cases) {
        Loaded l(k.text);
        EXPECT_EQ(l.rc, -1) << k.text;
        // The expected side is a std::string, so this compares the characters and not two
        // pointers.
        EXPECT_EQ(l.doc.error, k.expected) << k.text;
        // A refusal in the middle of a document must not leave a partial tree behind: no root and
        // no counted nodes.
        EXPECT_EQ(l.doc.root, nullptr);
        EXPECT_EQ(l.doc.nodeCount, 0u);
    }
}

TEST(YamlLoader, DeepNestingIsRefusedNotOverflowed) {
    // The brackets are never closed, so getting the nesting message shows that the limit stops the
    // load before the end of the text is reached.
    std::string deep(200000, '[');
    Loaded l(deep);
    EXPECT_EQ(l.rc, -1);
    EXPECT_STREQ(l.doc.error, "yaml: nesting deeper than 1000 levels at line 1");
    // Exactly YDOC_MAX_DEPTH levels must still load; the limit itself is allowed and one more is
    // not.
    std::string ok(YDOC_MAX_DEPTH, '[');
    ok += std::string(YDOC_MAX_DEPTH, ']');
    Loaded fine(ok);
    EXPECT_EQ(fine.rc, 0) << fine.doc.error;
}

TEST(YamlLoader, TaggedCollectionsLoadButAreNotReproducible) {
    // These tags load, yet the document is flagged because its written form would not match the
    // source; the differential test skips the byte comparison for flagged documents. The plain
    // collection tags and a bare "!" in the second loop must leave the flag at 0.
    for (const char* text : {"!!omap [{a: 1}]", "!!pairs [{a: 1}]", "!!set {a: ~}"}) {
        Loaded l(text);
        EXPECT_EQ(l.rc, 0) << text;
        EXPECT_EQ(l.doc.notReproducible, 1) << text;
    }
    for (const char* text : {"!!seq [a]", "!!map {a: 1}", "! [a]"}) {
        Loaded l(text);
        EXPECT_EQ(l.rc, 0) << text;
        EXPECT_EQ(l.doc.notReproducible, 0) << text;
    }
}

TEST(YamlLoader, AnAnchoredMappingIsOneNodeForBothParents) {
    Loaded l("a: &x {name: one}\nb: *x\n");
    ASSERT_EQ(l.rc, 0);
    YNode* a = ydocMapGet(l.doc.root, "a");
    YNode* b = ydocMapGet(l.doc.root, "b");
    // Pointer equality is the point here: the alias is the anchored node and not a copy, so a name
    // set through a must be read back through b.
    ASSERT_EQ(a, b);
    ASSERT_EQ(ydocMapSetString(&l.doc, a, "name", "two"), 0);
    char scratch[32];
    EXPECT_STREQ(ydocStr(ydocMapGet(b, "name"), scratch, sizeof scratch), "two");
}

TEST(YamlLoader, MapEdits) {
    Loaded l("{a: 1, b: 2, c: 3}");
    ASSERT_EQ(l.rc, 0);
    YNode* m = l.doc.root;
    EXPECT_EQ(ydocMapRemove(m, "b"), 0);
    // Removing a key that is already gone reports -1 and does not count as success.
    EXPECT_EQ(ydocMapRemove(m, "b"), -1);
    EXPECT_EQ(ydocMapSetString(&l.doc, m, "a", "x"), 0);
    // Each key's text dies with its temporary string at the end of the call, and the lookup of k19
    // further down still has to find it.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(ydocMapSetString(&l.doc, m, ("k" + std::to_string(i)).c_str(), "v"), 0);
    // Three loaded keys, less b, plus twenty new ones make 22; setting a replaced its value in
    // place and added nothing.
    EXPECT_EQ(m->count, 22u);
    char scratch[32];
    EXPECT_STREQ(ydocStr(ydocMapGet(m, "a"), scratch, sizeof scratch), "x");
    EXPECT_STREQ(ydocStr(ydocMapGet(m, "c"), scratch, sizeof scratch), "3");
    EXPECT_STREQ(ydocStr(ydocMapGet(m, "k19"), scratch, sizeof scratch), "v");
    // Items alternate key and value, so pair 21, the last one, has its value at index 43.
    EXPECT_EQ(m->items[2 * 21 + 1]->type, YTYPE_STR);
    EXPECT_EQ(ydocMapGet(m, "missing"), nullptr);
    EXPECT_EQ(ydocMapGet(nullptr, "a"), nullptr);
    Loaded seq("[a]");
    EXPECT_EQ(ydocMapSetString(&seq.doc, seq.doc.root, "a", "b"), -1);
    EXPECT_EQ(ydocMapRemove(seq.doc.root, "a"), -1);
    // Lookup by text matches string keys; the integer key 1 is not found as "1".
    Loaded intKey("{1: a}");
    EXPECT_EQ(ydocMapGet(intKey.doc.root, "1"), nullptr);
}

struct ValueCase {
    const char* text; // the value of key v
    // The expected ydocStr text. A leading "str:" also demands that the value loaded as a string.
    const char* str;
    bool truthy;
    bool one;
    bool zero;
    int toIntRc;
    // Compared just when toIntRc is 0; the zeros in the failing rows are filler.
    int64_t toInt;
};

TEST(YamlLoader, ConversionsAndTruth) {
    // Conversion to an integer truncates toward zero (-2.7 gives -2) and fails for NaN, infinities
    // and values outside int64. A string may have blanks around the number but no other trailing
    // text, and its limits are exact: -9223372036854775808 fits, 9223372036854775808 does not. The
    // string '1' converts to 1 but does not equal one. Floats print with twelve significant
    // digits, so 123456789012.5 reads 123456789012.0.
    const ValueCase cases[] = {
        {"~", "None", false, false, false, -1, 0},
        {"true", "True", true, true, false, 0, 1},
        {"false", "False", false, false, true, 0, 0},
        {"1", "1", true, true, false, 0, 1},
        {"0", "0", false, false, true, 0, 0},
        {"-17", "-17", true, false, false, 0, -17},
        {"12345678901234567890", "12345678901234567890", true, false, false, -1, 0},
        {"1.0", "1.0", true, true, false, 0, 1},
        {"0.0", "0.0", false, false, true, 0, 0},
        {"-2.7", "-2.7", true, false, false, 0, -2},
        {"1e+20", "str:1e+20", true, false, false, -1, 0},
        {"1.0e+20", "1e+20", true, false, false, -1, 0},
        {"123456789012.5", "123456789012.0", true, false, false, 0, 123456789012},
        {".nan", "nan", true, false, false, -1, 0},
        {"-.inf", "-inf", true, false, false, -1, 0},
        {"''", "", false, false, false, -1, 0},
        {"'1'", "1", true, false, false, 0, 1},
        {"' -42\t'", " -42\t", true, false, false, 0, -42},
        {"'9223372036854775808'", "9223372036854775808", true, false, false, -1, 0},
        {"'-9223372036854775808'", "-9223372036854775808", true, false, false, 0, INT64_MIN},
        {"'12a'", "12a", true, false, false, -1, 0},
        {"'+'", "+", true, false, false, -1, 0},
        {"2001-01-01", "2001-01-01", true, false, false, -1, 0},
        {"[]", "", false, false, false, -1, 0},
        {"[1]", "", true, false, false, -1, 0},
        {"{}", "", false, false, false, -1, 0},
    };
    for (const ValueCase& k : cases) {
        Loaded l(std::string("v: ") + k.text);
        ASSERT_EQ(l.rc, 0) << k.text << l.doc.error;
        const YNode* v = ydocMapGet(l.doc.root, "v");
        char scratch[64];
        std::string str = ydocStr(v, scratch, sizeof scratch);
        // 1e+20 has no dot and loads as a string, while 1.0e+20 loads as a float, and both print
        // as 1e+20. The prefix tells them apart: had the first become a float, the other branch
        // would compare against the prefixed text and fail.
        if (v->type == YTYPE_STR && std::string(k.str).starts_with("str:"))
            EXPECT_EQ("str:" + str, k.str) << k.text;
        else
            EXPECT_EQ(str, k.str) << k.text;
        EXPECT_EQ(ydocTruthy(v), k.truthy) << k.text;
        EXPECT_EQ(ydocEqualsOne(v), k.one) << k.text;
        EXPECT_EQ(ydocEqualsZero(v), k.zero) << k.text;
        int64_t out = 0;
        EXPECT_EQ(ydocToInt64(v, &out), k.toIntRc) << k.text;
        if (k.toIntRc == 0) {
            EXPECT_EQ(out, k.toInt) << k.text;
        }
        // False, zero and the empty string count as scalars too, although they are not truthy.
        EXPECT_EQ(ydocHasScalar(v),
                  v->type != YTYPE_NULL && v->type != YTYPE_SEQ && v->type != YTYPE_MAP);
    }
    char scratch[8];
    // A null pointer, such as a failed lookup returns, behaves like a null value, so callers can
    // pass a lookup result straight on.
    EXPECT_STREQ(ydocStr(nullptr, scratch, sizeof scratch), "None");
    EXPECT_FALSE(ydocTruthy(nullptr));
    EXPECT_FALSE(ydocHasScalar(nullptr));
    EXPECT_FALSE(ydocEqualsOne(nullptr));
}

TEST(YamlLoader, CompareNumbersExactly) {
    struct Order {
        const char* a;
        const char* b;
        int expected;
    };
    // Results are the sign of a against b, with 0 also standing for any comparison with NaN.
    // Dropping the fraction would make 2 equal 2.7 and -2 equal -2.5. Converting the integer to a
    // double would round -10000000000000000001 to -1.0e+19 and report them equal, where -1 is
    // expected.
    const Order cases[] = {
        {"3", "2.7", 1},
        {"2", "2.7", -1},
        {"-2", "-2.5", 1},
        {"-3", "-2.5", -1},
        {"-10", "-9", -1},
        {"-9", "-10", 1},
        {"10", "9", 1},
        {"true", "1", 0},
        {"true", "1.0", 0},
        {"false", "-0.0", 0},
        {"0", "-0.5", 1},
        {"-1", "-0.5", -1},
        {"2", "2.0", 0},
        {"1.5", "2", -1},
        {"12345678901234567890", "1.0e+19", 1},
        {"10000000000000000000", "1.0e+19", 0},
        {"-10000000000000000001", "-1.0e+19", -1},
        {"5", ".inf", -1},
        {"5", "-.inf", 1},
        {"5", ".nan", 0},
        {".nan", "1.5", 0},
        {"1.5", "2.5", -1},
        {"-.inf", ".inf", -1},
        {"123", "123", 0},
        {"-123", "123", -1},
    };
    for (const Order& k : cases) {
        Loaded l(std::string("[") + k.a + ", " + k.b + "]");
        ASSERT_EQ(l.rc, 0);
        const YNode* a = l.doc.root->items[0];
        const YNode* b = l.doc.root->items[1];
        EXPECT_EQ(ydocCompareNumbers(a, b), k.expected) << k.a << " vs " << k.b;
        // Swapping the operands must flip the sign; equal and NaN pairs stay 0 both ways.
        EXPECT_EQ(ydocCompareNumbers(b, a), -k.expected) << k.b << " vs " << k.a;
    }
}

TEST(YamlLoader, Files) {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X characters.
    char dir[] = "/tmp/ydocXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/panel.yml";
    // The same struct goes through a failed, an empty and a full load, with a single ydocFree at
    // the end.
    YDoc doc{};
    EXPECT_EQ(ydocLoadFile(&doc, path.c_str()), -1);
    EXPECT_STREQ(doc.error, "No such file or directory");
    // Opening for writing and closing at once leaves a file of zero bytes, which loads
    // successfully with no root.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ydocLoadFile(&doc, path.c_str()), 0);
    EXPECT_EQ(doc.root, nullptr);
    // Larger than the first read buffer, so that it grows.
    f = fopen(path.c_str(), "wb");
    // The 20000 lines come to 308890 bytes, and looking up the last key shows that the tail of the
    // file was read too.
    std::string big;
    for (int i = 0; i < 20000; i++)
        big += "key" + std::to_string(i) + ": value\n";
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
    ASSERT_EQ(ydocLoadFile(&doc, path.c_str()), 0) << doc.error;
    EXPECT_EQ(doc.root->count, 20000u);
    char scratch[16];
    EXPECT_STREQ(ydocStr(ydocMapGet(doc.root, "key19999"), scratch, sizeof scratch), "value");
    ydocFree(&doc);
    // Freeing leaves the error text empty, so no old message remains in the struct.
    EXPECT_EQ(doc.error[0], '\0');
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
