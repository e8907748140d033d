/*
 * Checks the log by sending it to a temporary file and reading the lines back. The tests cover the
 * line layout, level names, escaping, the 511-character cut, and the limit on similar lines, where
 * what is not written must turn up in a summary count. Since the clock moves during a test, times
 * are compared with readings taken before and after logging, and the limit tests check sums rather
 * than exact numbers of written lines. The last tests need no log: they check the bounds of
 * formatShortText on a plain buffer.
 */
#include "core/command_line.h"
#include "core/line_limit.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds the expected time with the same "%c" layout the log lines carry, in local time and the
// current locale.
std::string timeText(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, "%c", &local);
    return text;
}

// Sends the log to a temporary file for the test's lifetime.
class LogStream : public ::testing::Test {
  protected:
    void SetUp() override {
        stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        commandLineOptions.logStream = stream;
    }
    void TearDown() override {
        // Unset before the file is closed, so that nothing logged later goes to a closed stream.
        commandLineOptions.logStream = nullptr;
        fclose(stream);
    }
    // Returns everything logged so far, with each line keeping its line break. It can be called
    // while logging is still to follow, but not while another thread logs, since it moves the
    // position of the shared stream.
    std::vector<std::string> lines() {
        fflush(stream);
        rewind(stream);
        std::vector<std::string> out;
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t n;
        // getline allocates and grows the buffer itself, so one buffer serves the whole loop and
        // is freed once after it.
        while ((n = getline(&line, &capacity, stream)) >= 0)
            out.emplace_back(line, size_t(n));
        free(line);
        // Puts the position back at the end, so later log lines are added after those just read.
        fseek(stream, 0, SEEK_END);
        return out;
    }
    FILE* stream = nullptr;
};

// The line is the local time, a blank, the 11-character level name, a blank and the message.
void expectLine(const std::string& line, time_t before, time_t after, const std::string& rest) {
    std::string tail = " " + rest + "\n";
    // Strictly longer, so that the subtraction below cannot wrap and at least one character is
    // left for the time.
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    std::string when = line.substr(0, line.size() - tail.size());
    // Either reading is accepted because the second may change while logging. A line from a second
    // between the two would match neither, so callers take the readings close around a short
    // batch.
    EXPECT_TRUE(when == timeText(before) || when == timeText(after)) << when;
}

TEST_F(LogStream, EachLevelWritesItsElevenCharacterName) {
    // Level 5 lies within the accepted range but has no name of its own, so blanks fill its place
    // after "LOG_".
    struct Case {
        void (*log)(const char*);
        const char* name;
    } cases[] = {
        {[](const char* m) { logError("%s", m); }, "LOG_ERR    "},
        {[](const char* m) { logWarning("%s", m); }, "LOG_WARNING"},
        {[](const char* m) { logInfo("%s", m); }, "LOG_INFO   "},
        {[](const char* m) { logDebug("%s", m); }, "LOG_DEBUG  "},
        {[](const char* m) { logWithLevel(5, "%s", m); }, "LOG_       "},
    };
    time_t before = time(nullptr);
    for (const Case& c : cases)
        c.log("hello world");
    time_t after = time(nullptr);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        // Checks the table itself: a name padded wrongly here would make the comparison below
        // misleading.
        EXPECT_EQ(strlen(cases[i].name), 11u);
        expectLine(got[i], before, after, std::string(cases[i].name) + " hello world");
    }
}

TEST_F(LogStream, FormatsArguments) {
    time_t before = time(nullptr);
    logInfo("Error %d updating %s, %s", 13, "/tmp/x", "Permission denied");
    time_t after = time(nullptr);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    // Four blanks follow LOG_INFO: three pad its 8 characters to 11, and one separates it from the
    // message.
    expectLine(got[0], before, after, "LOG_INFO    Error 13 updating /tmp/x, Permission denied");
}

TEST_F(LogStream, LevelOutOfRangeIsClampedToTheNearestName) {
    // The ends show where clamping starts: 2 already gives the lowest name and 8 the highest.
    struct Case {
        int level;
        const char* name;
    } cases[] = {{-100, "LOG_ERR    "},
                 {0, "LOG_ERR    "},
                 {2, "LOG_ERR    "},
                 {8, "LOG_DEBUG  "},
                 {1000, "LOG_DEBUG  "}};
    time_t before = time(nullptr);
    for (const Case& c : cases)
        logWithLevel(c.level, "level %d", c.level);
    time_t after = time(nullptr);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        expectLine(got[i], before, after,
                   std::string(cases[i].name) + " level " + std::to_string(cases[i].level));
}

TEST_F(LogStream, LongMessageIsCutAt511Characters) {
    // 603 characters in all, so the cut drops the last 92, END among them.
    std::string message(600, 'x');
    message += "END";
    logError("%s", message.c_str());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The level name stands directly before the x's, so this tail matches only if exactly 511 of
    // them were kept.
    std::string tail = "LOG_ERR     " + std::string(511, 'x') + "\n";
    ASSERT_GE(got[0].size(), tail.size());
    EXPECT_EQ(got[0].substr(got[0].size() - tail.size()), tail);
}

// Client texts reach messages: a line break in one must not make a line of its own, nor an
// escape sequence reach the reader's terminal.
TEST_F(LogStream, ControlCharactersAreEscaped) {
    // An escape is a backslash with r, n or x and two hex digits. Backslashes in the text are not
    // doubled, so a typed \n and a real line break look alike in the log.
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"id\nMon Jan  1 00:00:00 2024 LOG_ERR     forged",
         "id\\nMon Jan  1 00:00:00 2024 LOG_ERR     forged"},
        {"a\rb\tc", "a\\rb\tc"}, // a tab stays: it neither breaks lines nor drives terminals
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"}, // other bytes, and backslashes, as they are
    };
    for (const Case& c : cases)
        logWarning("Client %s connected", c.text.c_str());
    std::vector<std::string> got = lines();
    // A line break that got through would add a line, so the count alone reveals it.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        std::string tail = " LOG_WARNING Client " + cases[i].logged + " connected\n";
        ASSERT_GE(got[i].size(), tail.size());
        EXPECT_EQ(got[i].substr(got[i].size() - tail.size()), tail);
    }
}

TEST_F(LogStream, EscapedMessageIsCutAt511CharactersBetweenEscapes) {
    // Each escape byte takes 4 characters when written out. After 508 x's the first would need
    // 512, one more than fits, so it is dropped whole and the message ends at 508.
    logError("%s%s", std::string(508, 'x').c_str(), "\x1b\x1b");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::string tail = "LOG_ERR     " + std::string(508, 'x') + "\n";
    ASSERT_GE(got[0].size(), tail.size());
    EXPECT_EQ(got[0].substr(got[0].size() - tail.size()), tail);
}

TEST_F(LogStream, EntropyErrorLine) {
    time_t before = time(nullptr);
    // The two pointers have no effect on the line: null and real ones give the same text, and only
    // the number shows.
    logEntropyError(nullptr, nullptr, -16);
    int dummy;
    logEntropyError(&dummy, &dummy, 28);
    time_t after = time(nullptr);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    expectLine(got[0], before, after, "LOG_INFO    Error -16 initializing entropy");
    expectLine(got[1], before, after, "LOG_INFO    Error 28 initializing entropy");
}

// A thread serving a client writes a few lines of a kind, then counts the rest; the count is
// written when the client's connection ends. Whatever the clock does between the lines, every
// line is either written or counted, and the lines of threads serving nobody are all written.
TEST_F(LogStream, ClientLinesAreLimitedAndCounted) {
    constexpr int sent = 20;
    {
        // While this object lives, the thread's lines count as those of connection 42. The request
        // numbers tell the groups apart later: 1 to 20 are under the limit, 0 belongs to
        // connection 43, and 101 to 105 are logged with no client.
        ClientLogLines client(42);
        for (int i = 1; i <= sent; ++i)
            logWarning("Warning, refused request %d", i);
        logInfo("another kind");
        {
            // A nested object moves the thread to connection 43 for this block. Its one line must
            // be written although 42 has used up its share.
            ClientLogLines other(43);
            logWarning("Warning, refused request %d", 0);
        }
    }
    for (int i = 101; i <= 105; ++i)
        logWarning("Warning, refused request %d", i);
    logLeftOutLinesOf(42);
    // Nothing was left out for 43, so this must write no summary; one would fail the check for
    // connection 42 below.
    logLeftOutLinesOf(43);

    int written = 0, counted = 0, others = 0, unlimited = 0, anotherKind = 0;
    for (const std::string& line : lines()) {
        int number = 0;
        unsigned count = 0, connection = 0;
        // Skips the time, whose length depends on the locale.
        const char* message = strstr(line.c_str(), " LOG_");
        ASSERT_NE(message, nullptr) << line;
        if (strstr(message, " LOG_INFO    another kind")) {
            ++anotherKind;
        } else if (sscanf(message,
                          " LOG_WARNING %u similar lines from connection %u left out, the last: "
                          "Warning, refused request %d",
                          &count, &connection, &number) == 3) {
            EXPECT_EQ(connection, 42u);
            EXPECT_LE(number, sent);
            counted += int(count);
        } else if (sscanf(message, " LOG_WARNING Warning, refused request %d", &number) == 1) {
            if (number == 0)
                ++others;
            else if (number > 100)
                ++unlimited;
            else if (++written <= int(LINE_LIMIT_PER_SECOND)) {
                EXPECT_EQ(number, written) << "the first lines are written";
            }
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_GE(written, int(LINE_LIMIT_PER_SECOND));
    EXPECT_GT(counted, 0);
    // The sum holds however the lines fall across seconds; how it splits between written and
    // counted does not.
    EXPECT_EQ(written + counted, sent);
    EXPECT_EQ(anotherKind, 1);
    EXPECT_EQ(others, 1);
    EXPECT_EQ(unlimited, 5);
}

// Lines of `format` ("... %d") written, and those counted in the summaries whose text is
// `summary` followed by the last of them.
struct Tally {
    int written = 0;
    int counted = 0;
};

// format must hold one %d and summary one %u, as both serve as sscanf patterns. Lines of other
// levels are skipped.
Tally tally(const std::vector<std::string>& got, const std::string& format,
            const std::string& summary) {
    Tally t;
    for (const std::string& line : got) {
        const char* message = strstr(line.c_str(), " LOG_ERR     ");
        if (!message) continue;
        message += strlen(" LOG_ERR     ");
        unsigned count = 0;
        int number = 0;
        // Two conversions mean a summary: its count is added, and the number read after it is just
        // the last line's. An ordinary line does not start with a count, so it fails here and is
        // tried against format alone.
        if (sscanf(message, (summary + format).c_str(), &count, &number) == 2)
            t.counted += int(count);
        else if (sscanf(message, format.c_str(), &number) == 1)
            ++t.written;
    }
    return t;
}

// At most the limit's lines in each second that began within `elapsed`.
int mostWritten(std::chrono::steady_clock::duration elapsed) {
    // The cast drops the fraction and the 1 adds the second in progress: 2.3 s gives 2 + 1 = 3
    // seconds' worth of lines.
    return int(LINE_LIMIT_PER_SECOND) *
           int(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1);
}

// Every line counted is written in the end as a count that says what it counts: the lines a
// thread counts for a connection after the connection ended, and those any connect causes,
// counted for all connects as one, by another connection's pass or at shutdown.
TEST_F(LogStream, EveryCountedLineIsWrittenAsACount) {
    constexpr int beforeEnd = 5, afterEnd = 60, connects = 20;
    logLeftOutLinesOf(44);
    {
        ClientLogLines served(44);
        for (int i = 1; i <= beforeEnd; ++i)
            logError("Refused request %d", i);
        // Writes out the counts while the thread still serves 44. The 60 lines that follow must
        // not get lost for lack of a later call for this connection.
        logLeftOutLinesOf(44); // the connection is removed meanwhile
        for (int i = 1; i <= afterEnd; ++i)
            logError("Refused request %d", beforeEnd + i);
    }
    auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= connects; ++i)
        logConnectError("Error 11 creating the keepalive thread of connection %d, x", i);
    // Taken before the summaries are written, so it covers just the time in which connect lines
    // could pass the limit.
    auto elapsed = std::chrono::steady_clock::now() - started;
    logAllLeftOutLines();
    std::vector<std::string> got = lines();
    Tally served = tally(got, "Refused request %d",
                         "%u similar lines from connection 44 left out, the last: ");
    // All 5 + 60 = 65 lines must be found, whichever of possibly several summaries they were
    // counted in.
    EXPECT_EQ(served.written + served.counted, beforeEnd + afterEnd);
    // The connects share one count although their numbers differ, so their summary names no
    // connection.
    Tally connecting = tally(got, "Error 11 creating the keepalive thread of connection %d, x",
                             "%u similar lines left out, the last: ");
    EXPECT_EQ(connecting.written + connecting.counted, connects);
    EXPECT_LE(connecting.written, mostWritten(elapsed));
}

// The same fixture, named so the case also runs under ThreadSanitizer.
class LogThreads : public LogStream {};

TEST_F(LogThreads, LinesNeverInterleave) {
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                logInfo("thread %d line %d %s", t, i, "payload");
        });
    for (auto& w : workers)
        w.join();
    std::vector<std::string> got = lines();
    // These threads serve no client, so no limit applies and all 4 * 200 = 800 lines must be
    // there.
    ASSERT_EQ(got.size(), size_t(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const std::string& line : got) {
        size_t at = line.find(" LOG_INFO    thread ");
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1, i = -1;
        char word[16] = {};
        // The width of 15 leaves room for the terminating NUL in word. A line torn by another
        // thread would fail to match or give a wrong number or word.
        ASSERT_EQ(sscanf(line.c_str() + at, " LOG_INFO    thread %d line %d %15s", &t, &i, word), 3)
            << line;
        ASSERT_TRUE(t >= 0 && t < threads);
        // Lines of different threads may alternate freely, but within one thread the numbers must
        // rise by one from 0.
        EXPECT_EQ(i, next[t]++);
        EXPECT_STREQ(word, "payload");
    }
}

TEST(FormatShortText, StaysWithinSizeAnd254Characters) {
    struct Case {
        size_t size;
        size_t textLength;
        size_t expectLength;
    } cases[] = {
        {1, 10, 0},      {10, 3, 3},      {10, 100, 9},     {255, 254, 254},
        {255, 400, 254}, {256, 400, 254}, {4096, 400, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " text " + std::to_string(c.textLength));
        // The 64 extra bytes are real memory, so a write past size shows up as a changed '#'
        // instead of corrupting something else.
        std::vector<char> buffer(c.size + 64, '#');
        std::string text(c.textLength, 'a');
        formatShortText(buffer.data(), c.size, "%s", text.c_str());
        EXPECT_EQ(strlen(buffer.data()), c.expectLength);
        // Nothing after the terminating NUL is touched.
        for (size_t i = c.expectLength + 1; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << i;
    }
}

TEST(FormatShortText, ZeroSizeWritesNothing) {
    char buffer[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room even for the NUL, so the buffer must stay untouched.
    formatShortText(buffer, 0, "%s", "abc");
    for (char c : buffer)
        EXPECT_EQ(c, '#');
}

TEST(FormatShortText, FormatsArguments) {
    char buffer[255];
    formatShortText(buffer, sizeof buffer, "peer %d: %s", 3, "connected");
    EXPECT_STREQ(buffer, "peer 3: connected");
}

} // namespace
