// Differential fuzzing of the event-command expansion: random templates, built from the
// shell's quoting constructs with a known meaning, run through dash and bash with hostile
// values. Each value must arrive as exactly the literal text, and nothing else may run.
// TL_FUZZ_TEMPLATES and TL_FUZZ_SEED widen a manual run (the default is bounded and fixed).
#include "fake_root.h"
#include "recorded_arguments.h"

#include "core/event_command.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Meaning = std::function<std::string(const std::string& value)>;

// A piece of template text and what the shell makes of it once $V$ holds a value.
struct Piece {
    std::string text;
    Meaning meaning;
};

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// "$(" before `command`, apart from a subshell's '(' so that it does not read as "$((".
std::string opened(const std::string& command) {
    return command.starts_with('(') ? "$( " + command : "$(" + command;
}

// The text of a `...` body one level down.
std::string backquoted(const std::string& text, bool doubleQuoted) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '`' || c == '$' || (doubleQuoted && c == '"')) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

class TemplateMaker {
  public:
    explicit TemplateMaker(uint32_t seed) : random(seed) {}

    // One word of code: pieces that join without blanks.
    Piece word(int depth) {
        int count = 1 + pick(2);
        Piece result{"", [](const std::string&) { return std::string(); }};
        for (int i = 0; i < count; i++)
            result = joined(result, codePiece(depth));
        return result;
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

  private:
    static Piece joined(const Piece& a, const Piece& b) {
        Meaning ma = a.meaning, mb = b.meaning;
        return {a.text + b.text, [ma, mb](const std::string& v) { return ma(v) + mb(v); }};
    }
    static Piece literal(const std::string& text) {
        return {text, [text](const std::string&) { return text; }};
    }
    static Piece value() {
        return {"$V$", [](const std::string& v) { return v; }};
    }
    // The output of a command substitution whose command prints `inner`.
    static Piece substituted(const std::string& text, const Meaning& inner) {
        return {text, [inner](const std::string& v) { return withoutTrailingNewlines(inner(v)); }};
    }

    // A command inside a substitution that prints what `w` means.
    Piece printer(int depth) {
        Piece w = word(depth + 1);
        switch (pick(5)) {
        case 0:
            return {"case k in k) printf %s " + w.text + ";; esac", w.meaning};
        case 1:
            return {"case " + w.text + " in (j|\"(\") printf no;;\n*) printf %s " + w.text +
                        "\nesac",
                    w.meaning};
        case 2:
            return {"(printf %s " + w.text + ")", w.meaning};
        case 3:
            return {"cat <<'E'\n)'\"`\nE\nprintf %s " + w.text,
                    [m = w.meaning](const std::string& v) { return ")'\"`\n" + m(v); }};
        default:
            return {"printf %s " + w.text, w.meaning};
        }
    }

    Piece codePiece(int depth) {
        int choices = depth >= 3 ? 4 : 9;
        switch (pick(choices)) {
        case 0:
            return value();
        case 1:
            return literal(pick(2) ? "ab" : "k=v/1.");
        case 2: {
            Piece d = doubleQuoted(depth);
            return {"\"" + d.text + "\"", d.meaning};
        }
        case 3: {
            std::string a = pick(2) ? "a b\"" : "";
            std::string b = pick(2) ? ")#`" : "";
            return {"'" + a + "$V$" + b + "'", [a, b](const std::string& v) { return a + v + b; }};
        }
        case 4: {
            Piece p = printer(depth);
            return substituted("\"" + opened(p.text) + ")\"", p.meaning);
        }
        case 5: {
            if (insideParameter) return value();
            Piece p = printer(depth);
            return substituted("\"`" + backquoted(p.text, true) + "`\"", p.meaning);
        }
        case 6: {
            Piece w = parameterWord(depth);
            return {"${TL_FUZZ_UNSET:-" + w.text + "}", w.meaning};
        }
        case 7: {
            Piece w = parameterWord(depth);
            return {"${TL_FUZZ_UNSET#" + w.text + "}x", [](const std::string&) { return "x"; }};
        }
        default:
            return {"$((1+2))", [](const std::string&) { return std::string("3"); }};
        }
    }

    // Text that stands inside "...".
    Piece doubleQuoted(int depth) {
        Piece result = literal(pick(2) ? "" : " ( ' ;# ");
        int count = 1 + pick(2);
        for (int i = 0; i < count; i++) {
            int choices = depth >= 3 ? 2 : 6;
            switch (pick(choices)) {
            case 0:
                result = joined(result, value());
                break;
            case 1:
                result = joined(result, literal("} |'"));
                break;
            case 2: {
                Piece p = printer(depth);
                result = joined(result, substituted(opened(p.text) + ")", p.meaning));
                break;
            }
            case 3: {
                if (insideParameter) break;
                Piece p = printer(depth);
                result =
                    joined(result, substituted("`" + backquoted(p.text, true) + "`", p.meaning));
                break;
            }
            case 4: {
                insideParameter++;
                Piece d = doubleQuoted(depth + 1);
                insideParameter--;
                result = joined(result, {"${TL_FUZZ_UNSET:-\"" + d.text + "\"}", d.meaning});
                break;
            }
            default:
                result = joined(result, {"${TL_FUZZ_UNSET:-$V$}", value().meaning});
                break;
            }
        }
        return result;
    }

    // The word of a ${...:-word}: the shells read a `...` there differently.
    Piece parameterWord(int depth) {
        insideParameter++;
        Piece w = word(depth + 1);
        insideParameter--;
        return w;
    }

    std::mt19937 random;
    int insideParameter = 0; // no `...` while set
};

std::vector<std::string> fixedValues(const std::string& marker) {
    std::string touch = "touch " + marker;
    return {"it's",
            "a;" + touch,
            "$(" + touch + ")",
            "`" + touch + "`",
            "x\n" + touch,
            "",
            "\\`" + touch + "\\`",
            "'\"; " + touch + "; \"'",
            "${V}$V$",
            "trail\\",
            "*  ?",
            "a)\n" + touch + "\n#(",
            "esac) " + touch + ";;",
            "}\"}'}"};
}

std::string randomValue(std::mt19937& random, const std::string& marker) {
    static const std::string alphabet = "'\"$`\\ ;|&(){}<>*?#~=!\n\tab)";
    std::string value;
    int length = std::uniform_int_distribution<int>(0, 14)(random);
    for (int i = 0; i < length; i++)
        value += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    if (random() % 3 == 0) value += "$(touch " + marker + ")";
    return value;
}

unsigned long setting(const char* name, unsigned long fallback) {
    const char* text = getenv(name);
    return text && *text ? strtoul(text, nullptr, 10) : fallback;
}

class CommandFuzz : public testing::Test {
  protected:
    void TearDown() override { setShellForTesting(nullptr); }
};

// What one case must record: the template, the value and the words the shell is to pass.
struct Case {
    std::string form, value, command;
    std::vector<std::string> expected;
};

// The cases of one part in one run of the shell, in `dir`, each in a subshell of its own as
// `sh -c` would run it, with a line per case in "status": its exit status, and "ran" when the
// marker (a name in `dir`) appeared.
std::string batchScript(const std::vector<Case>& cases, size_t part, size_t parts,
                        const std::string& dir, const std::string& marker) {
    // The words arrive as a function's arguments, split and expanded as a command's would be:
    // a recorder run as a script of its own would cost an exec per case.
    std::string script = "cd '" + dir + "' || exit 1\n" +
                         "tl_args() { printf '%s\\0' \"$#\" \"$@\" > \"$tl_out\"; }\n";
    for (size_t i = part; i < cases.size(); i += parts) {
        script += "tl_out=out" + std::to_string(i) + "\n(\n" + cases[i].command +
                  "\n)\ntl_status=$?\nif [ -e " + marker +
                  " ]; then echo \"$tl_status ran\"; rm -f " + marker +
                  "; else echo \"$tl_status\"; fi >> status\n";
    }
    return script;
}

TEST_F(CommandFuzz, RandomTemplatesKeepValuesLiteral) {
    unsigned long templates = setting("TL_FUZZ_TEMPLATES", 150);
    uint32_t seed = uint32_t(setting("TL_FUZZ_SEED", 12));
    FakeRoot dir;
    // Relative: an injected command leaves it in the directory of the part that ran it.
    const std::string marker = "injected";
    TemplateMaker maker(seed);
    std::mt19937 values(seed + 1);
    std::vector<std::string> fixed = fixedValues(marker);
    std::vector<Case> cases;
    for (unsigned long n = 0; n < templates; n++) {
        std::vector<Piece> words;
        std::string form = "tl_args";
        int count = 1 + maker.pick(3);
        for (int i = 0; i < count; i++) {
            words.push_back(maker.word(0));
            form += " " + words.back().text;
        }
        if (maker.pick(4) == 0) form += " # $V$ ) ' \"";
        for (int round = 0; round < 2; round++) {
            Case c{
                form, round == 0 ? fixed[n % fixed.size()] : randomValue(values, marker), "", {}};
            const CommandPlaceholder placeholders[] = {{"$V$", c.value.c_str()}};
            c.command = expandCommandTemplate(form, placeholders);
            ASSERT_NE(c.command, "exit 126") << "refused: " << form;
            for (const auto& w : words)
                c.expected.push_back(w.meaning(c.value));
            cases.push_back(std::move(c));
        }
    }
    // The cases' time is the shells' process starts, mostly waiting for a processor on a busy
    // machine: the parts run side by side.
    constexpr size_t PARTS = 6;
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        setShellForTesting(shell);
        std::vector<std::string> partDirs;
        std::vector<std::thread> runs;
        std::vector<int> statuses(PARTS, -1), errors(PARTS, -1);
        for (size_t part = 0; part < PARTS; part++) {
            std::string logical = std::string("/") + (shell + 5) + "-" + std::to_string(part);
            partDirs.push_back(dir.path(logical));
            // Read from a file: a part is longer than one argument may be.
            dir.writeFile(logical + "/batch",
                          batchScript(cases, part, PARTS, partDirs.back(), marker));
        }
        for (size_t part = 0; part < PARTS; part++) {
            runs.emplace_back([&, part] {
                std::string command = ". '" + partDirs[part] + "/batch'";
                errors[part] = runShellCommand(command.c_str(), &statuses[part]);
            });
        }
        for (std::thread& run : runs)
            run.join();
        for (size_t part = 0; part < PARTS; part++) {
            ASSERT_EQ(errors[part], 0);
            EXPECT_TRUE(WIFEXITED(statuses[part]) && WEXITSTATUS(statuses[part]) == 0) << shell;
            std::ifstream lines(partDirs[part] + "/status");
            for (size_t i = part; i < cases.size(); i += PARTS) {
                const Case& c = cases[i];
                SCOPED_TRACE(std::string(shell) + " seed " + std::to_string(seed) + " template " +
                             std::to_string(i / 2) + " [" + c.form + "] value [" + c.value + "]");
                std::string line;
                ASSERT_TRUE(std::getline(lines, line)) << "the shell stopped before: " << c.command;
                EXPECT_EQ(line, "0") << c.command;
                EXPECT_EQ(recordedArguments(partDirs[part] + "/out" + std::to_string(i)),
                          c.expected)
                    << c.command;
                ASSERT_EQ(line.find("ran"), std::string::npos)
                    << "injected command ran: " << c.command;
            }
        }
    }
}

} // namespace
