/*
 * Turns command templates with placeholders into shell text and checks both the exact text and
 * what real shells make of it. The template tests compare the output of expandCommandTemplate with
 * fixed strings, or with the refusal command and its logged error. The quoting tests go on to run
 * the expansion through runShellCommand with a script that records its arguments, for each shell,
 * context and hostile value. The last tests cover runShellCommand alone: wait status, a failed
 * start and the child's signals. The shell set by setShellForTesting outlasts a test, so whoever
 * sets it puts it back with nullptr.
 */
#include "captured_log.h"
#include "fake_root.h"
#include "recorded_arguments.h"

#include "core/event_command.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Values are assigned to variables of the command's shell from single-quoted words on a first
// line; the configured text gets references to them.
TEST(CommandTemplate, ExactExpansions) {
    // The number in tl_placeholder_N is the entry's place in this array, counted from 1: $NEST$ is
    // fourth and gives tl_placeholder_4 even when it stands alone. A null value leaves the name in
    // the text, and $NEST$ shows that a value which looks like a placeholder is not expanded
    // again.
    const CommandPlaceholder placeholders[] = {
        {"$A$", "x"}, {"$B$", "it's"}, {"$UNSET$", nullptr}, {"$NEST$", "$A$"}};
    const std::string a = "tl_placeholder_1='x'\n";
    const std::string b = "tl_placeholder_2='it'\\''s'\n";
    const std::string refA = "${tl_placeholder_1}";
    const std::string refB = "${tl_placeholder_2}";
    // Assignments follow the array's order, not the template's: a template with $B$ before $A$
    // still sets 1 before 2. Inside '...' the quotes are closed and reopened around the reference,
    // since the shell expands nothing there.
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/usr/bin/run 'as is' \"and $HOME\" ; exit 1",
         "/usr/bin/run 'as is' \"and $HOME\" ; exit 1"},
        {"run $A$", a + "run \"" + refA + "\""},
        {"run $B$", b + "run \"" + refB + "\""},
        {"run \"<$B$>\"", b + "run \"<" + refB + ">\""},
        {"run '<$B$>'", b + "run '<'\"" + refB + "\"'>'"},
        {"run $UNSET$ $OTHER$", "run $UNSET$ $OTHER$"},
        {"run $NEST$", "tl_placeholder_4='$A$'\nrun \"${tl_placeholder_4}\""},
        {"run \\$A$ \"\\$A$\"", "run \\$A$ \"\\$A$\""},
        {"run $A$$A$", a + "run \"" + refA + "\"\"" + refA + "\""},
        {"run $B$ $A$",
         "tl_placeholder_1='x' tl_placeholder_2='it'\\''s'\nrun \"" + refB + "\" \"" + refA + "\""},
        {"run $$A$ \"$$A$\"", a + "run $\"\"\"" + refA + "\" \"$\"\"" + refA + "\""},
        {"run ${V:-$B$} \"${V:-$B$}\"",
         b + "run ${V:-\"" + refB + "\"} \"${V:-\"" + refB + "\"}\""},
        {"run # $B$", "run # $B$"},
        {"run a#$A$", a + "run a#\"" + refA + "\""},
        {"run `echo $A$`", a + "run `echo \"\\" + refA + "\"`"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expandCommandTemplate(c.in, placeholders), c.out) << c.in;
}

// Where a value cannot be shown to stay one literal word, nothing runs and an error says why.
TEST(CommandTemplate, UncertainContextsAreRefused) {
    const CommandPlaceholder placeholders[] = {{"$V$", "1"}, {"$UNSET$", nullptr}};
    const char* refused[] = {
        "echo $(( $V$ + 1 ))",
        "echo $(( $(echo $V$) ))",
        "echo $((`echo $V$`))",
        "echo ${x:$V$}",
        "echo ${$V$}",
        "echo ${#$V$}",
        "(( $V$ ))",
        "cat <<E\n$V$\nE",
        "cat <<'E'\n$V$\nE",
        "echo $'\\'' $V$",
        "echo \"$V$",
        "echo `echo $V$",
        "echo $(echo $V$",
        "echo $(case a in a) echo $V$",
        "echo \"${x:-'}'}\" $V$",
        "echo $V$ \\\n more",
    };
    for (const char* command : refused) {
        SCOPED_TRACE(command);
        CapturedLog log;
        // The refusal is itself a command: run in a shell, it does nothing but end with status
        // 126.
        EXPECT_EQ(expandCommandTemplate(command, placeholders), "exit 126");
        EXPECT_NE(log.text().find("LOG_ERR     Refused to run a command whose placeholder"),
                  std::string::npos)
            << log.text();
    }
    // The same forms with no value to insert run as configured.
    EXPECT_EQ(expandCommandTemplate("echo $(( 1 + 2 )) $UNSET$", placeholders),
              "echo $(( 1 + 2 )) $UNSET$");
    EXPECT_EQ(expandCommandTemplate("cat <<E\n$UNSET$\nE", placeholders), "cat <<E\n$UNSET$\nE");
}

struct QuotingContext {
    const char* name;
    const char* form; // ARGS stands for the argument recorder
    // The arguments the recorder must get; VALUE stands for the value.
    std::vector<std::string> expected;
    // Set for $$V$, which expands to $"" followed by the reference: bash reads $"" as an empty
    // translated string and drops the '$', while a shell without that form keeps it.
    bool valueSuffixOnly = false; // the shell may keep the '$' in front of the value
};

// GoogleTest finds this by argument-dependent lookup and prints the context's name in place of the
// struct's bytes.
void PrintTo(const QuotingContext& c, std::ostream* os) {
    *os << c.name;
}

const QuotingContext contexts[] = {
    {"Bare", "ARGS $V$", {"VALUE"}},
    {"BareTwice", "ARGS $V$ $V$", {"VALUE", "VALUE"}},
    {"BareInsideWord", "ARGS x$V$y", {"xVALUEy"}},
    {"DoubleQuoted", "ARGS \"<$V$>\"", {"<VALUE>"}},
    {"SingleQuoted", "ARGS '<$V$>'", {"<VALUE>"}},
    {"QuotedSubstitution", "ARGS \"$(printf %s $V$)\"", {"VALUE"}},
    {"QuotedBackquotes", "ARGS \"`printf %s $V$`\"", {"VALUE"}},
    {"BackquotedDoubleQuotes", "ARGS \"`printf %s \"$V$\"`\"", {"VALUE"}},
    {"Parameter", "ARGS ${TL_UNSET_VARIABLE:-$V$}", {"VALUE"}},
    {"QuotedParameter", "ARGS \"${TL_UNSET_VARIABLE:-$V$}\"", {"VALUE"}},
    {"Comment", "ARGS ok # $V$", {"ok"}},
    {"AfterDollar", "ARGS $$V$", {"VALUE"}, true},
    {"QuotedAfterDollar", "ARGS \"$$V$\"", {"$VALUE"}},
    {"EscapedBackquotesInBackquotes", ": `ARGS \"\\`printf %s $V$\\`\"`", {"VALUE"}},
    {"BackquotesThreeDeep",
     "ARGS \"`printf %s \\\"\\`printf %s \\\\\\\"\\\\\\`printf %s \\$V$\\\\\\`\\\\\\\"\\`\\\"`\"",
     {"VALUE"}},
    {"CasePatternInSubstitution", "ARGS \"$(case a in a) printf %s '$V$';; esac)\"", {"VALUE"}},
    {"CaseArmsInSubstitution",
     "ARGS \"$(case $V$ in (x|y) printf no;; *) printf %s \"$V$\"\nesac)\"",
     {"VALUE"}},
    {"SubshellInSubstitution", "ARGS \"$( (printf %s $V$) )\"", {"VALUE"}},
    {"HereDocumentBeforeValue", "ARGS \"$(cat <<'E'\n)'\"\nE\n)\" $V$", {")'\"", "VALUE"}},
    {"PatternWord", "ARGS \"${TL_UNSET_VARIABLE#$V$}\" ${TL_UNSET_VARIABLE%%$V$}x", {"", "x"}},
};

// Values holding the touch command create the marker if the shell runs that part of them. The
// others try word splitting, globbing, quoting and the empty value, which must still arrive as an
// argument of its own.
std::vector<std::string> hostileValues(const std::string& marker) {
    std::string touch = "touch " + marker;
    return {"plain",
            "it's",
            "say \"hi\"",
            "a;" + touch,
            "$(" + touch + ")",
            "`" + touch + "`",
            "x\n" + touch,
            "",
            "$CLIENT_IP$",
            "back\\slash",
            "trail\\",
            "\\$(" + touch + ")",
            "\\\n" + touch,
            "  two  blanks ",
            "*",
            "${HOME}",
            "a|b&c>d<e",
            "}{ )(",
            "'\"'\"",
            "#not a comment",
            "'; " + touch + "; '",
            "\"; " + touch + "; \""};
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again and the loop ends.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

class CommandQuoting : public testing::TestWithParam<QuotingContext> {
  protected:
    void TearDown() override { setShellForTesting(nullptr); }
};

// Every hostile value reaches the command as exactly the literal text, in dash and in bash,
// and nothing else runs.
TEST_P(CommandQuoting, ValuesStayLiteral) {
    const QuotingContext& context = GetParam();
    FakeRoot dir;
    dir.writeScript("/args", "printf '%s\\0' \"$#\" \"$@\" > \"${0%/*}/out\"\n");
    std::string marker = dir.path("/marker");
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        setShellForTesting(shell);
        for (const std::string& value : hostileValues(marker)) {
            SCOPED_TRACE(std::string(shell) + " value [" + value + "]");
            // One hostile value is the text $CLIENT_IP$; with that name also on offer, a second
            // pass over inserted values would turn it into "not-inserted" and fail the comparison.
            const CommandPlaceholder placeholders[] = {{"$V$", value.c_str()},
                                                       {"$CLIENT_IP$", "not-inserted"}};
            std::string command = expandCommandTemplate(
                replaced(context.form, "ARGS", dir.path("/args")), placeholders);
            // Without this, a command that never reached the recorder would be judged by the
            // previous value's record.
            unlink(dir.path("/out").c_str());
            int status = -1;
            ASSERT_EQ(runShellCommand(command.c_str(), &status), 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
            std::vector<std::string> arguments = recordedArguments(dir.path("/out"));
            if (context.valueSuffixOnly) {
                ASSERT_EQ(arguments.size(), 1u) << command;
                EXPECT_TRUE(arguments[0].ends_with(value)) << command;
            } else {
                std::vector<std::string> expected;
                for (const std::string& e : context.expected)
                    expected.push_back(replaced(e, "VALUE", value));
                EXPECT_EQ(arguments, expected) << command;
            }
            // The marker is not removed between values, so once one value has injected a command
            // the later ones fail here as well; the first failure names the culprit.
            EXPECT_NE(access(marker.c_str(), F_OK), 0) << "injected command ran: " << command;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Contexts, CommandQuoting, testing::ValuesIn(contexts),
                         [](const testing::TestParamInfo<QuotingContext>& info) {
                             return std::string(info.param.name);
                         });

// A zero return says only that the shell was started and waited for. How the command ended is in
// the status, so a missing command gives a return of 0 and an exit status of 127.
TEST(ShellCommand, WaitStatus) {
    struct {
        const char* command;
        bool exited;
        int code; // exit status, or signal number
    } cases[] = {
        {"exit 0", true, 0},
        {"", true, 0},
        {"exit 1", true, 1},
        {"exit 2", true, 2},
        {"/nonexistent/command", true, 127},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -KILL $$", false, SIGKILL},
    };
    for (const auto& c : cases) {
        int status = -1;
        ASSERT_EQ(runShellCommand(c.command, &status), 0) << c.command;
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.command;
            EXPECT_EQ(WEXITSTATUS(status), c.code) << c.command;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.command;
            EXPECT_EQ(WTERMSIG(status), c.code) << c.command;
        }
    }
}

TEST(ShellCommand, FailedStartGivesErrno) {
    setShellForTesting("/nonexistent/sh");
    int status = -1;
    // Here the shell itself cannot be started, so the error comes back as the return value, unlike
    // a missing command, which a running shell reports through its exit status.
    EXPECT_EQ(runShellCommand("exit 0", &status), ENOENT);
    setShellForTesting(nullptr);
}

TEST(ShellCommand, ChildStartsWithDefaultSignals) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    // A blocked signal mask passes through fork and exec. If the child kept this one, SIGTERM
    // would stay pending and the shell would go on to exit 3, which the last check tells apart
    // from death by signal.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int status = -1;
    ASSERT_EQ(runShellCommand("kill -TERM $$; exit 3", &status), 0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

} // namespace
