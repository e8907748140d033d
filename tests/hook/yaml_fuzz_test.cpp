// A seeded random-mutation driver for the loader and the writer: hostile YAML (deep nesting,
// alias and merge bombs, huge scalars, bad UTF-8, tag abuse) must load or fail cleanly, and a
// document that loads must be written or refused cleanly, its output loading again. Memory
// faults and leaks are caught by the sanitizer build; TL_YAML_FUZZ_ITERATIONS runs it longer.
#include "yaml/ydoc.h"
#include "yaml_corpus.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Drives the loader and the writer with awkward YAML and checks the contract at their edges.
// Hand-built seeds cover depth, alias and merge fan-out, very long scalars, broken bytes and odd
// tags; the mutation test starts from these plus generated panel documents, edits a randomly
// picked one and runs the result. Each input goes through the same path: load, query and edit the
// root, save, then load the saved text. A refusal is an accepted outcome at either stage as long
// as it carries an error message. The bracket seed has to stay first in the list, because the seed
// test picks it by index for its exact nesting message.
std::vector<std::string> hostileSeeds() {
    std::vector<std::string> seeds;
    seeds.push_back(std::string(5000, '[') + std::string(5000, ']'));
    seeds.push_back(std::string(3000, '{') + "a: b" + std::string(3000, '}'));
    // These two nest 1200 levels by indentation instead of brackets, which is also past the limit
    // of 1000.
    std::string block;
    for (int i = 0; i < 1200; i++)
        block += std::string(i, ' ') + "k:\n";
    seeds.push_back(block);
    std::string seqs;
    for (int i = 0; i < 1200; i++)
        seqs += std::string(i * 2, ' ') + "-\n";
    seeds.push_back(seqs);
    // Thirty lists, each holding nine aliases to the one before. The text stays tiny, but
    // expanding the aliases would give 9^30 leaves, so a walk that copies shared nodes would not
    // finish.
    std::string bomb = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 30; i++) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 9; k++)
            bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    seeds.push_back(bomb);
    // Level i ends up with just i + 1 distinct keys (x and k1 to ki), but merging without folding
    // duplicates would multiply the pairs by nine at each level.
    std::string merges = "m0: &m0 {x: 1}\n";
    for (int i = 1; i < 30; i++) {
        merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
        for (int k = 0; k < 9; k++)
            merges += (k ? ", *m" : "*m") + std::to_string(i - 1);
        merges += "], k" + std::to_string(i) + ": 2}\n";
    }
    seeds.push_back(merges);
    seeds.push_back("a: " + std::string(200000, '7') + "\n");
    seeds.push_back("a: 0x" + std::string(20000, 'f') + "\n");
    seeds.push_back("a: 1" + std::string(20000, ':') + "\n");
    seeds.push_back("a: 1.5" + std::string(20000, '0') + "e+99999\n");
    seeds.push_back("a: !!binary " + std::string(100000, 'A') + "=\n");
    seeds.push_back("a: \"\xff\xfe\xc0\x80\xed\xa0\x80\"\n");
    seeds.push_back("\xef\xbb\xbf\x00\x00\xfe\xff");
    seeds.push_back("!!python/object:os.system [x]\n");
    seeds.push_back("%TAG ! tag:yaml.org,2002:\n---\n!int 5\n");
    seeds.push_back("%YAML 1.1\n--- !<tag:yaml.org,2002:str> &a x\n");
    seeds.push_back("? &k [1]\n: *k\n&r [*r]\n");
    seeds.push_back("a: &a {<<: *a}\n");
    seeds.push_back("{2001-01-01: a, 2001-01-01 00:00:00: b, .nan: c, !!float nan: d, ~: e, 1: f}");
    seeds.push_back("- !!timestamp 2001-01-01 10:00:00.1234567890123456789 +23:59\n- !!int 0b\n");
    return seeds;
}

void mutate(CorpusRng& rng, std::string& s, const std::vector<std::string>& pool) {
    static const char* const tokens[] = {
        "&a ", "*a",    "<<: ",  "!!str ", "!!binary ", "!!omap ", "!!set ", "! ",
        "!x ", "? ",    "- ",    ": ",     "[",         "]",       "{",      "}",
        ",",   "\n",    "\t",    "'",      "\"",        "\\",      "#",      "|",
        ">",   "---\n", "...\n", "\xff",   "\xc3",      "=",       "~",      "%YAML 1.1\n"};
    // Both bounds are inclusive: at(4) gives one to five edits, at(6) reaches the default case
    // with 6, and an index into s needs size() - 1, hence the empty checks that keep it from
    // wrapping around.
    auto at = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
    int edits = 1 + static_cast<int>(at(4));
    for (int e = 0; e < edits; e++) {
        switch (at(6)) {
        case 0:
            if (!s.empty()) s[at(s.size() - 1)] = static_cast<char>(at(255));
            break;
        case 1:
            s.insert(at(s.size()), tokens[at(sizeof tokens / sizeof *tokens - 1)]);
            break;
        case 2:
            if (!s.empty()) s.erase(at(s.size() - 1), at(16));
            break;
        case 3:
            if (!s.empty()) {
                size_t from = at(s.size() - 1);
                s.insert(at(s.size()), s.substr(from, at(64)));
            }
            break;
        case 4: {
            // Joins a head of this text to a tail of another. Either cut may fall at the very end,
            // where substr yields an empty string instead of throwing.
            const std::string& other = pool[at(pool.size() - 1)];
            s = s.substr(0, at(s.size())) + other.substr(at(other.size()));
            break;
        }
        case 5:
            s.resize(at(s.size()));
            break;
        default:
            s.insert(at(s.size()), randomPlainScalar(rng));
        }
        // A splice can nearly double the text, so the cap is applied after each edit and not once
        // at the end.
        if (s.size() > 300000) s.resize(300000);
    }
}

// Loads, and writes what loads; what is written must load again.
void exercise(const std::string& input) {
    YDoc doc{};
    if (ydocLoadString(&doc, input.data(), input.size()) < 0) {
        // A refused load returns here without ydocFree, so it must leave a message, no root and
        // nothing allocated.
        ASSERT_NE(doc.error[0], '\0');
        ASSERT_EQ(doc.root, nullptr);
        return;
    }
    char scratch[64];
    // An empty stream loads successfully with no root. Otherwise the root may be of any type, so
    // the results are ignored; the calls just have to survive, and on a mapping the edit makes the
    // save cover a changed tree.
    if (doc.root) {
        ydocStr(doc.root, scratch, sizeof scratch);
        ydocTruthy(doc.root);
        ydocMapGet(doc.root, "a");
        ydocMapSetString(&doc, doc.root, "nickname", "x");
    }
    size_t length = 0;
    char* out = ydocSave(&doc, &length);
    if (out) {
        YDoc again{};
        EXPECT_EQ(ydocLoadString(&again, out, length), 0) << again.error << "\ninput:\n"
                                                          << input << "\nwritten:\n"
                                                          << out;
        ydocFree(&again);
        free(out);
    } else {
        EXPECT_NE(doc.error[0], '\0');
    }
    ydocFree(&doc);
}

TEST(YamlFuzz, HostileSeedsLoadOrFailCleanly) {
    for (const std::string& seed : hostileSeeds())
        exercise(seed);
    YDoc doc{};
    std::string deep = hostileSeeds()[0];
    EXPECT_EQ(ydocLoadString(&doc, deep.data(), deep.size()), -1);
    EXPECT_STREQ(doc.error, "yaml: nesting deeper than 1000 levels at line 1");
}

TEST(YamlFuzz, MutatedDocumentsNeverFault) {
    const char* env = getenv("TL_YAML_FUZZ_ITERATIONS");
    const long iterations = env ? atol(env) : 4000;
    CorpusRng rng(0x7a3c);
    std::vector<std::string> pool = hostileSeeds();
    for (int i = 0; i < 200; i++)
        pool.push_back(randomPanelDocument(rng));
    // An ASSERT inside exercise leaves that function alone, so the loop checks for failure itself
    // and stops at the first bad input.
    for (long i = 0; i < iterations && !HasFailure(); i++) {
        std::string s = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
        mutate(rng, s, pool);
        exercise(s);
        // Feeding back one mutant in sixteen lets edits pile up over generations; the default 4000
        // rounds add at most 250, and the size limit keeps big texts from crowding the pool.
        if (i % 16 == 0 && s.size() < 4096) pool.push_back(s);
    }
}

} // namespace
