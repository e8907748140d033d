/*
 * Writes random YAML, single scalars or whole documents, with every choice drawn from the engine
 * the caller passes in. randomPlainScalar picks one of twelve shapes, most of them numbers, dates
 * and words whose type a YAML reader has to work out. For documents, a Generator recurses through
 * mapping, sequence and value, which append to one string, while the scalar helpers return text
 * and quote it where it would break the line. Because all share one engine, adding or removing a
 * single draw changes everything that is generated after it.
 */
#include "yaml_corpus.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A number from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
size_t pick(CorpusRng& rng, size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

bool chance(CorpusRng& rng, int percent) {
    return static_cast<int>(pick(rng, 100)) < percent;
}

// Between min and max digits, both included, so max must not be below min. About one digit in
// twelve is followed by an underscore, which YAML 1.1 allows in numbers; the text can therefore be
// longer than max and can end in an underscore.
std::string digits(CorpusRng& rng, const char* alphabet, size_t min, size_t max) {
    std::string out;
    size_t n = min + pick(rng, max - min + 1);
    size_t a = std::char_traits<char>::length(alphabet);
    for (size_t i = 0; i < n; i++) {
        out += alphabet[pick(rng, a)];
        if (chance(rng, 8)) out += '_';
    }
    return out;
}

std::string sign(CorpusRng& rng) {
    // The empty string is listed twice, so half of the numbers carry no sign.
    static const char* const signs[] = {"", "", "-", "+"};
    return signs[pick(rng, 4)];
}

// max itself can come up. With maybeOne the leading zero is dropped in about a third of the cases,
// so 7 is written "7" or "07"; from 10 on both forms are the same.
std::string twoDigits(CorpusRng& rng, int max, bool maybeOne) {
    char buf[8];
    int v = static_cast<int>(pick(rng, max + 1));
    snprintf(buf, sizeof buf, maybeOne && chance(rng, 30) ? "%d" : "%02d", v);
    return buf;
}

// Yields dates that exist and dates that do not: the month runs from 0 to 13, the day from 0 to 31
// whatever the month, and the hour up to 25. The year is 0000 in one case of twenty and otherwise
// lies between 1895 and 2034.
std::string timestamp(CorpusRng& rng) {
    char year[8];
    snprintf(year, sizeof year, "%04d",
             static_cast<int>(chance(rng, 5) ? 0 : 1895 + pick(rng, 140)));
    std::string out = year;
    out += "-" + twoDigits(rng, 13, true) + "-" + twoDigits(rng, 31, true);
    if (chance(rng, 35)) return out;
    static const char* const seps[] = {"T", "t", " ", "  ", "\t"};
    out += seps[pick(rng, 5)];
    out += twoDigits(rng, 25, true) + ":" + twoDigits(rng, 60, false) + ":" +
           twoDigits(rng, 60, false);
    // The fraction may have no digits at all, which leaves a bare point. Underscores that digits()
    // puts in here are taken out again at the end.
    if (chance(rng, 50)) out += "." + std::string(digits(rng, "0123456789", 0, 9));
    if (chance(rng, 60)) {
        if (chance(rng, 30)) out += " ";
        if (chance(rng, 30))
            out += "Z";
        else {
            out += chance(rng, 50) ? "-" : "+";
            out += twoDigits(rng, 24, true);
            // Zone minutes stay within 59: the independent reading takes larger ones.
            if (chance(rng, 60)) out += ":" + twoDigits(rng, 59, false);
        }
    }
    // Underscores only belong to numbers.
    std::string clean;
    for (char c : out)
        if (c != '_') clean += c;
    return clean;
}

// Mode 0 leaves the word alone, 1 raises every letter, 2 only the first and 3 each with an even
// chance, so "true" can become "TRUE", "True" or "tRuE". Subtracting 32 turns an ASCII small
// letter into its capital; "~" is no letter and stays.
std::string caseVariant(CorpusRng& rng, std::string word) {
    int mode = static_cast<int>(pick(rng, 4));
    for (size_t i = 0; i < word.size(); i++) {
        bool upper = mode == 1 || (mode == 2 && i == 0) || (mode == 3 && chance(rng, 50));
        if (upper && word[i] >= 'a' && word[i] <= 'z') word[i] = static_cast<char>(word[i] - 32);
    }
    return word;
}

} // namespace

std::string randomPlainScalar(CorpusRng& rng) {
    static const char* const words[] = {"yes", "no",   "true", "false", "on",  "off",   "y",
                                        "n",   "null", "~",    "nan",   "inf", "hello", "devPath"};
    static const char* const specials[] = {".inf", "-.inf", "+.Inf", ".nan", ".NaN",
                                           ".NAN", "-.nan", ".INF",  "0",    "-0",
                                           "+0",   "00",    "0.",    "-0.0"};
    std::string out;
    switch (pick(rng, 12)) {
    case 0:
        return sign(rng) + "0b" + digits(rng, "01", 1, 12);
    case 1:
        return sign(rng) + "0" + digits(rng, "0123457", 1, 12);
    // The first digit is never 0, which would make the number octal. Up to 25 digits go well past
    // what 64 bits can hold.
    case 2:
        return sign(rng) + digits(rng, "123456789", 1, 1) + digits(rng, "0123456789", 0, 24);
    // Sixteen hex digits fill 64 bits, so lengths up to 20 also produce numbers that overflow
    // them.
    case 3:
        return sign(rng) + "0x" + digits(rng, "0123456789abcdefABCDEF", 1, 20);
    // Base 60 numbers of YAML 1.1, with one to three groups after the first: "1:30" stands for 90.
    // A fraction turns them into floats.
    case 4:
        out = sign(rng) + digits(rng, "123456789", 1, 1) + digits(rng, "0123456789", 0, 3);
        for (size_t i = 1 + pick(rng, 3); i > 0; i--)
            out += ":" + twoDigits(rng, 59, true);
        if (chance(rng, 40)) out += "." + digits(rng, "0123456789", 0, 3);
        return out;
    // The exponent always has a sign, because PyYAML reads a number as a float with an exponent
    // only when the sign is there.
    case 5:
        out = sign(rng) + digits(rng, "0123456789", 1, 8) + "." + digits(rng, "0123456789", 0, 10);
        if (chance(rng, 40))
            out += std::string(chance(rng, 50) ? "e" : "E") + (chance(rng, 50) ? "-" : "+") +
                   digits(rng, "0123456789", 1, 3);
        return out;
    case 6:
        return "." + digits(rng, "0123456789", 1, 6);
    case 7:
        return specials[pick(rng, sizeof specials / sizeof *specials)];
    case 8:
        return caseVariant(rng, words[pick(rng, sizeof words / sizeof *words)]);
    case 9:
        return timestamp(rng);
    // A random mix of the characters that numbers and dates are made of. Spaces at the ends are
    // not part of a plain scalar and a colon at the end would make it a key, so both are trimmed;
    // if nothing is left, "0" stands in. A ": " inside can remain, and scalar() quotes for it.
    case 10: {
        out = digits(rng, "0123456789+-.:eExb_ ZT", 1, 10);
        while (!out.empty() && (out.back() == ' ' || out.back() == ':'))
            out.pop_back();
        while (!out.empty() && out.front() == ' ')
            out.erase(0, 1);
        return out.empty() ? "0" : out;
    }
    // Takes another random scalar and overwrites one character with one of 17, which gives near
    // misses such as "tr.e" from "true". The recursion ends because only one draw in twelve comes
    // back here.
    default: {
        out = randomPlainScalar(rng);
        if (!out.empty()) out[pick(rng, out.size())] = "0123456789._-+:eE"[pick(rng, 17)];
        return out;
    }
    }
}

namespace {

// Holds the document while it is written. value() is called right after "key:" or "-" and writes
// the rest of that line with its line break, plus any nested lines, so the next item can start at
// once on a fresh line.
struct Generator {
    CorpusRng& rng;
    std::string out;
    // Every name in mapAnchors is also in anyAnchors. The separate list exists because a merge key
    // accepts only mappings, while an alias may name any collection.
    std::vector<std::string> mapAnchors, anyAnchors;
    int anchorCount = 0;

    int keyMode = 0; // 0 names, 1 numbers, 2 either

    std::string key() {
        static const char* const names[] = {"name",    "port", "devPath", "nickname", "enabled",
                                            "clients", "ip",   "user",    "password", "server",
                                            "devices", "hubs", "tls",     "allow",    "a",
                                            "b",       "A"};
        if (keyMode == 1) return std::to_string(pick(rng, 20));
        switch (pick(rng, 10)) {
        case 0:
            if (keyMode == 2) return std::to_string(pick(rng, 20));
            [[fallthrough]];
        case 1:
            return "'" + std::string(names[pick(rng, 17)]) + "'";
        case 2:
            return "\"k\\u00e9" + std::to_string(pick(rng, 4)) + "\"";
        default:
            return names[pick(rng, 17)];
        }
    }

    // A plain scalar; most impossible dates are quoted so that most documents load.
    std::string plain() {
        std::string s = randomPlainScalar(rng);
        // Four digits and then a dash look like a date, and the size check keeps s[4] within the
        // text.
        bool dateLike = s.size() > 4 && isdigit(static_cast<unsigned char>(s[0])) && s[4] == '-';
        return dateLike && chance(rng, 60) ? "'" + s + "'" : s;
    }

    // A scalar fit to stand after "key: " or "- " on a line indented by `indent`.
    std::string scalar(int indent) {
        switch (pick(rng, 10)) {
        case 0: {
            std::string s = randomPlainScalar(rng), q = "'";
            for (char c : s)
                q += c == '\'' ? std::string("''") : std::string(1, c);
            return q + "'";
        }
        case 1:
            return "\"tab\\there \\u00fc\\U0001F600\"";
        case 2: {
            static const char* const tags[] = {"!!str ", "!!null ", "! "};
            // A bool tag fits only the boolean words, so it gets a word of its own and not a
            // random scalar.
            if (chance(rng, 20)) return "!!bool " + caseVariant(rng, chance(rng, 50) ? "on" : "no");
            // A tag before an empty node: PyYAML (through libyaml's implicit flag) reads an
            // empty node tagged "!" as a string, while here "!" always resolves; kept out.
            std::string v = plain();
            if (v.empty() || strchr(":#,[]{}&*!|>'\"%@`-? ", v[0]) ||
                v.find(": ") != std::string::npos)
                return "!!str '" + v + "'";
            return tags[pick(rng, 3)] + v;
        }
        case 3: {
            // The lines of a literal block must be indented deeper than the line that opens it.
            // The last line break is left to value().
            const std::string pad(indent + 2, ' ');
            return "|\n" + pad + "line one\n" + pad + "line two";
        }
        default: {
            std::string s = plain();
            // Unquoted, ": " would start a mapping and " #" a comment.
            if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos)
                return "'" + s + "'";
            return s;
        }
        }
    }

    // An anchor name, or "" (most collections carry none).
    std::string anchor() { return chance(rng, 20) ? "n" + std::to_string(++anchorCount) : ""; }

    // Only finished collections are aliased or merged: merging an enclosing mapping is an
    // error here and not in the independent reading.
    void finished(const std::string& name, bool isMapping) {
        if (name.empty()) return;
        anyAnchors.push_back(name);
        if (isMapping) mapAnchors.push_back(name);
    }

    // Collections nest at most three deep, since from depth 3 on only scalars are written. Up to
    // three items are drawn, so empty "[]" and "{}" occur too.
    std::string flow(int depth) {
        if (depth > 2 || chance(rng, 50)) {
            std::string s = plain();
            // plain() has already quoted this one, and a second pair of quotes would break it.
            if (!s.empty() && s[0] == '\'') return s;
            // Inside brackets these characters can end a scalar or start something else, so one of
            // them is enough to quote the whole.
            for (char c : s)
                if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':' ||
                    c == ' ')
                    return "'" + s + "'";
            return s;
        }
        std::string o;
        size_t n = pick(rng, 4);
        if (chance(rng, 50)) {
            o = "[";
            for (size_t i = 0; i < n; i++)
                o += (i ? ", " : "") + flow(depth + 1);
            return o + "]";
        }
        o = "{";
        for (size_t i = 0; i < n; i++)
            o += (i ? ", " : "") + key() + ": " + flow(depth + 1);
        return o + "}";
    }

    // From depth 4 on only scalars are written, which bounds the recursion. Otherwise four draws
    // in ten give a scalar, one a flow value, one an alias, two a mapping and two a sequence.
    // While no anchor exists yet, the alias draw becomes a mapping as well, which is why the test
    // below is kind <= 7.
    void value(int indent, int depth) {
        int kind = depth > 3 ? 0 : static_cast<int>(pick(rng, 10));
        if (kind <= 3) {
            out += " " + scalar(indent) + "\n";
        } else if (kind == 4) {
            out += " " + flow(0) + "\n";
        } else if (kind == 5 && !anyAnchors.empty()) {
            out += " *" + anyAnchors[pick(rng, anyAnchors.size())] + "\n";
        } else {
            bool isMapping = kind <= 7;
            std::string a = anchor();
            out += a.empty() ? "\n" : " &" + a + "\n";
            if (isMapping)
                mapping(indent + 2, depth + 1);
            else
                sequence(indent + (chance(rng, 50) ? 2 : 0), depth + 1);
            // The name is recorded only after the content is written, so nothing inside the
            // collection can refer to it.
            finished(a, isMapping);
        }
    }

    void mapping(int indent, int depth) {
        const std::string pad(indent, ' ');
        // The key mode belongs to one mapping. A nested mapping draws its own and puts the old one
        // back, so the remaining keys of the outer mapping keep their kind.
        const int outerMode = keyMode;
        keyMode = chance(rng, 80) ? 0 : chance(rng, 50) ? 1 : 2;
        // At least one key, because a block mapping without keys would leave no text at all.
        size_t n = 1 + pick(rng, 6);
        // The merge line comes first and at most once. It names one finished mapping or a list of
        // two, which may be the same one twice.
        if (!mapAnchors.empty() && chance(rng, 25)) {
            if (chance(rng, 50))
                out += pad + "<<: *" + mapAnchors[pick(rng, mapAnchors.size())] + "\n";
            else
                out += pad + "<<: [*" + mapAnchors[pick(rng, mapAnchors.size())] + ", *" +
                       mapAnchors[pick(rng, mapAnchors.size())] + "]\n";
        }
        for (size_t i = 0; i < n; i++) {
            out += pad + key() + ":";
            value(indent, depth);
        }
        keyMode = outerMode;
    }

    void sequence(int indent, int depth) {
        const std::string pad(indent, ' ');
        size_t n = 1 + pick(rng, 5);
        for (size_t i = 0; i < n; i++) {
            out += pad + "-";
            // Puts a mapping on the lines below the dash, indented by two and without an anchor.
            // The depth limit matches the one in value(), so no collection goes deeper than 4.
            if (depth <= 3 && chance(rng, 25)) {
                out += "\n";
                mapping(indent + 2, depth + 1);
            } else {
                value(indent, depth + 1);
            }
        }
    }
};

} // namespace

// One document in ten has a sequence at the top and the rest a mapping. The top collection gets no
// anchor, so it can never be aliased or merged.
std::string randomPanelDocument(CorpusRng& rng) {
    // keyMode is not listed and keeps its default of 0. The generator refers to the caller's
    // engine and does not copy it, so the next call continues where this one stopped.
    Generator g{rng, {}, {}, {}, 0};
    if (chance(rng, 10)) {
        g.sequence(0, 0);
    } else {
        g.mapping(0, 0);
    }
    return g.out;
}
