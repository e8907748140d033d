// Keeps the log lines of one kind (one format) from one source (a client's connection, a peer's
// address) to a few a second, so that whoever sends what is refused line by line cannot grow the
// log at the speed of its requests. The lines past that are counted, and the count is written
// once their second has ended, in one summary that carries the last of them.
//
// A limit may also bound all of its sources together: a budget of lines a second, the lines
// written and the summaries alike, so that many sources, each within its own few lines, cannot
// add up to a flood. A line or a summary past the budget is counted in the shared count (of the
// source LINE_LIMIT_OVERFLOW), whose summary is written once its second has ended, outside the
// budget: at most one more line a second.
//
// Nothing is written unless asked: whoever holds the limit closes the seconds that have ended,
// each second (lineLimitCloseAll), and a source's counts when the source ends (lineLimitEnd).
#pragma once

#include "core/mutex.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Lines of one kind from one source written in a second.
constexpr uint32_t LINE_LIMIT_PER_SECOND = 3;
// Characters of the last line left out kept for the summary.
constexpr size_t LINE_LIMIT_TEXT = 160;
// Kinds counted at once; past it, new ones share one count (of the source LINE_LIMIT_OVERFLOW).
constexpr size_t LINE_LIMIT_WINDOWS = 4096;
constexpr uint64_t LINE_LIMIT_OVERFLOW = UINT64_MAX;
constexpr int64_t LINE_LIMIT_SECOND = 1000000000; // the clock counts nanoseconds

// What a summary says: lines left out, their source (LINE_LIMIT_OVERFLOW for the shared count,
// whose lines came of any kind from any source), and the level and text (cut) of the last.
struct LeftOutLines {
    uint64_t source;
    uint32_t count;
    int level;
    char lastText[LINE_LIMIT_TEXT];
};

// One kind from one source in its current second.
struct LineWindow {
    const void* kind;
    int64_t start;
    uint32_t written;
    LeftOutLines leftOut;
};

struct LineLimit {
    explicit LineLimit(uint32_t linesASecond = 0) : budget(linesASecond) {}
    Mutex mutex;
    // Lines a second for all sources together; 0 for no such bound.
    const uint32_t budget;
    int64_t budgetStart GUARDED_BY(mutex) = -LINE_LIMIT_SECOND;
    uint32_t budgetSpent GUARDED_BY(mutex) = 0;
    std::unordered_map<uint64_t, std::vector<LineWindow>> sources GUARDED_BY(mutex);
    size_t windows GUARDED_BY(mutex) = 0;
};

// Counts a line of `kind` from `source` at `now` (a monotonic clock, nanoseconds, not below 0).
// True when it is to be written. A second of this kind that ended with lines left out adds its
// summary to `due`, to be written before the line; so may others when the windows are full.
bool lineLimitPass(LineLimit* limit, uint64_t source, const void* kind, int level, const char* text,
                   int64_t now, std::vector<LeftOutLines>* due);

// Ends every count of `source`, its second ended or not: their summaries go to `due`. For a
// client's connection when it ends, and when its id is taken by the next one, so that no count
// is written as the next one's.
void lineLimitEnd(LineLimit* limit, uint64_t source, int64_t now, std::vector<LeftOutLines>* due);
// Ends the counts of every source whose second has ended by `now`, or all of them when
// `everything`; the shared count comes last, so that it holds what the others' summaries put
// past the budget.
void lineLimitCloseAll(LineLimit* limit, int64_t now, bool everything,
                       std::vector<LeftOutLines>* due);
