// The limiter on lines of one kind from one source, driven by a clock the test sets.
#include "core/line_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000000;
const char* const KIND_A = "kind a %d";
const char* const KIND_B = "kind b %d";

struct Summary {
    uint64_t source;
    uint32_t count;
    std::string last;
    auto operator<=>(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Summary& s) {
    return out << "{" << s.source << ", " << s.count << ", '" << s.last << "'}";
}

std::vector<Summary> summaries(const std::vector<LeftOutLines>& due) {
    std::vector<Summary> out;
    for (const LeftOutLines& lines : due)
        out.push_back({lines.source, lines.count, lines.lastText});
    return out;
}

// Passes `count` lines "text N" at `now`; how many were to be written.
int pass(LineLimit* limit, uint64_t source, const char* kind, int count, int64_t now,
         std::vector<LeftOutLines>* due) {
    int written = 0;
    for (int i = 1; i <= count; ++i) {
        std::string text = std::string(kind == KIND_A ? "a " : "b ") + std::to_string(i);
        written += lineLimitPass(limit, source, kind, 3, text.c_str(), now, due);
    }
    return written;
}

// A second holds a few lines of each kind from each source; the rest are counted in one
// summary, due once the second has ended, with the last of them.
TEST(LineLimit, FewLinesASecondThenOneSummary) {
    struct Case {
        const char* name;
        int lines;        // in the first second, all at once
        int64_t nextAt;   // of one more line
        int writtenFirst; // of the first second's lines
        bool nextWritten;
        std::vector<Summary> dueWithNext;
    } cases[] = {
        {"within the limit", 3, 500 * MS, 3, false, {}},
        {"past it, within the second", 10, 999 * MS, 3, false, {}},
        {"past it, the next second", 10, 1000 * MS, 3, true, {{7, 7, "a 10"}}},
        {"within it, the next second", 2, 1500 * MS, 2, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineLimit limit;
        std::vector<LeftOutLines> due;
        EXPECT_EQ(pass(&limit, 7, KIND_A, c.lines, 0, &due), c.writtenFirst);
        EXPECT_TRUE(due.empty());
        bool written = lineLimitPass(&limit, 7, KIND_A, 3, "a 11", c.nextAt, &due);
        EXPECT_EQ(written, c.lines < 3 || c.nextWritten);
        EXPECT_EQ(summaries(due), c.dueWithNext);
    }
}

// Kinds and sources are counted apart: one flooding kind leaves another's lines alone.
TEST(LineLimit, KindsAndSourcesApart) {
    LineLimit limit;
    std::vector<LeftOutLines> due;
    EXPECT_EQ(pass(&limit, 1, KIND_A, 100, 0, &due), 3);
    EXPECT_EQ(pass(&limit, 1, KIND_B, 2, 10 * MS, &due), 2);
    EXPECT_EQ(pass(&limit, 2, KIND_A, 5, 20 * MS, &due), 3);
    EXPECT_TRUE(due.empty());
    // Source 1 ends: its counts are written, then forgotten; source 2's second has not ended.
    lineLimitEnd(&limit, 1, 30 * MS, &due);
    EXPECT_EQ(summaries(due), (std::vector<Summary>{{1, 97, "a 100"}}));
    due.clear();
    lineLimitCloseAll(&limit, 500 * MS, false, &due);
    EXPECT_TRUE(due.empty()) << "no second has ended";
    lineLimitCloseAll(&limit, 1020 * MS, false, &due);
    EXPECT_EQ(summaries(due), (std::vector<Summary>{{2, 2, "a 5"}}));
    due.clear();
    // Nothing is left to report, and a new second starts afresh.
    lineLimitCloseAll(&limit, 1030 * MS, true, &due);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(pass(&limit, 1, KIND_A, 5, 2000 * MS, &due), 3);
}

// A steady flood: per second, the limit's lines and one summary of the rest.
TEST(LineLimit, SteadyFloodGivesOneSummaryASecond) {
    LineLimit limit;
    std::vector<LeftOutLines> due;
    int written = 0;
    for (int64_t ms = 0; ms < 10000; ++ms)
        written += lineLimitPass(&limit, 9, KIND_A, 3, "a", ms * MS, &due);
    EXPECT_EQ(written, 10 * int(LINE_LIMIT_PER_SECOND));
    lineLimitEnd(&limit, 9, 10000 * MS, &due);
    ASSERT_EQ(due.size(), 10u);
    uint32_t leftOut = 0;
    for (const LeftOutLines& lines : due)
        leftOut += lines.count;
    EXPECT_EQ(leftOut + written, 10000u);
}

// Past its number of kinds the limiter keeps no more: new kinds share one count, so its memory
// stays bounded whatever the sources, and counts whose second has ended make room first.
TEST(LineLimit, BoundedKinds) {
    LineLimit limit;
    std::vector<LeftOutLines> due;
    for (uint64_t source = 0; source < LINE_LIMIT_WINDOWS; ++source)
        ASSERT_TRUE(lineLimitPass(&limit, source, KIND_A, 3, "a", 0, &due));
    int written = 0;
    for (uint64_t source = LINE_LIMIT_WINDOWS; source < LINE_LIMIT_WINDOWS + 10; ++source)
        written += lineLimitPass(&limit, source, KIND_A, 3, "late", 10 * MS, &due);
    EXPECT_EQ(written, int(LINE_LIMIT_PER_SECOND));
    EXPECT_TRUE(due.empty());
    lineLimitCloseAll(&limit, 100 * MS, false, &due);
    EXPECT_TRUE(due.empty());
    // Nor does a source that ends write the shared count before its second has ended.
    lineLimitEnd(&limit, 1, 100 * MS, &due);
    EXPECT_TRUE(due.empty());
    // A second later the ended counts go, and a new kind is counted on its own again. The shared
    // count names no source: its lines came from several.
    EXPECT_TRUE(lineLimitPass(&limit, 99999, KIND_B, 3, "b", 1010 * MS, &due));
    EXPECT_EQ(summaries(due),
              (std::vector<Summary>{{LINE_LIMIT_OVERFLOW, 10 - LINE_LIMIT_PER_SECOND, "late"}}));
    MutexLock lock(limit.mutex);
    EXPECT_EQ(limit.windows, 1u);
}

// An id that serves another client starts its counts afresh: what its earlier holder left counted
// (lines served after it had ended) is written when the id is taken, and the new holder's lines
// of the same kind are its own, written or in its own count.
TEST(LineLimit, ReusedIdStartsAfresh) {
    struct Case {
        const char* name;
        int lingering;   // lines of the ended holder, all at 100 ms, before the id is taken
        int64_t reuseAt; // of the taking and of the new holder's 10 lines
        std::vector<Summary> dueAtTaking;
    } cases[] = {
        {"lines written, none counted", 2, 200 * MS, {}},
        {"counts in a second not ended", 10, 200 * MS, {{5, 7, "a 10"}}},
        {"counts in a second that has ended", 10, 1500 * MS, {{5, 7, "a 10"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineLimit limit;
        std::vector<LeftOutLines> due;
        EXPECT_EQ(pass(&limit, 5, KIND_A, 3, 0, &due), 3);
        lineLimitEnd(&limit, 5, 50 * MS, &due);
        EXPECT_TRUE(due.empty());
        pass(&limit, 5, KIND_A, c.lingering, 100 * MS, &due);
        lineLimitEnd(&limit, 5, c.reuseAt, &due);
        EXPECT_EQ(summaries(due), c.dueAtTaking);
        due.clear();
        EXPECT_EQ(pass(&limit, 5, KIND_A, 10, c.reuseAt, &due), 3);
        EXPECT_TRUE(due.empty());
        lineLimitEnd(&limit, 5, c.reuseAt, &due);
        EXPECT_EQ(summaries(due), (std::vector<Summary>{{5, 7, "a 10"}}));
    }
}

// A limit with a budget: however many sources flood, each aligned second holds at most the
// budget's lines and summaries and the one shared summary, and every line is written or counted
// once. One source alone keeps its own lines and summaries, as without a budget. The holder
// closes the ended seconds every 100 ms, and all at the end.
TEST(LineLimit, BudgetBoundsAllSourcesTogether) {
    constexpr uint32_t budget = 100;
    constexpr int64_t seconds = 5;
    struct Case {
        const char* name;
        uint64_t sources;
        bool sharedCount; // whether anything reaches the shared count
    } cases[] = {
        {"one source", 1, false},
        {"a few sources, within the budget", 10, false},
        {"400 sources", 400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineLimit limit(budget);
        std::vector<LeftOutLines> due;
        std::vector<uint32_t> perSecond(seconds + 1);
        uint64_t sent = 0, accounted = 0;
        bool shared = false;
        auto take = [&](int64_t now) {
            for (const LeftOutLines& lines : due) {
                accounted += lines.count;
                if (lines.source == LINE_LIMIT_OVERFLOW)
                    shared = true;
                else
                    ++perSecond[size_t(now / LINE_LIMIT_SECOND)];
            }
            due.clear();
        };
        for (int64_t ms = 0; ms < seconds * 1000; ms += 10) {
            int64_t now = ms * MS;
            for (uint64_t source = 1; source <= c.sources; ++source)
                for (const char* kind : {KIND_A, KIND_B}) {
                    ++sent;
                    if (lineLimitPass(&limit, source, kind, 3, "x", now, &due)) {
                        ++accounted;
                        ++perSecond[size_t(ms / 1000)];
                    }
                }
            take(now);
            if (ms % 100 == 0) {
                lineLimitCloseAll(&limit, now, false, &due);
                take(now);
            }
        }
        lineLimitCloseAll(&limit, seconds * LINE_LIMIT_SECOND, true, &due);
        take(seconds * LINE_LIMIT_SECOND);
        EXPECT_EQ(accounted, sent);
        EXPECT_EQ(shared, c.sharedCount);
        for (uint32_t lines : perSecond)
            EXPECT_LE(lines, budget);
        if (c.sources == 1) { // 3 lines and a summary of each kind each second
            EXPECT_EQ(perSecond[1], 2 * (LINE_LIMIT_PER_SECOND + 1));
        }
    }
}

// The kept text is cut, always terminated.
TEST(LineLimit, LongLinesAreCut) {
    LineLimit limit;
    std::vector<LeftOutLines> due;
    std::string longText(1000, 'x');
    for (int i = 0; i < 5; ++i)
        lineLimitPass(&limit, 1, KIND_A, 3, longText.c_str(), 0, &due);
    lineLimitEnd(&limit, 1, 0, &due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(std::string(due[0].lastText), std::string(LINE_LIMIT_TEXT - 1, 'x'));
}

} // namespace
