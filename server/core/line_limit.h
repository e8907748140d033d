// Keeps the log lines of one kind (one format) from one source (a client's connection, a peer's
// address) to a few a second, so that whoever sends what is refused line by line cannot grow the
// log at the speed of its requests. The lines past that are counted, and the count is written
// once their second has ended, in one summary that carries the last of them.
//
// An open source (a client's connection while it is listed) has its counts written by whoever
// opened it, each second and at its end. The seconds that have ended of a source that is not
// open (lines counted for a client after it has gone, the shared count, sources nobody opens)
// are written by any source's close, so none is left unwritten for want of an opener.
#pragma once

#include "core/mutex.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Lines of one kind from one source written in a second.
constexpr uint32_t LINE_LIMIT_PER_SECOND = 3;
// Characters of the last line left out kept for the summary.
constexpr size_t LINE_LIMIT_TEXT = 160;
// Kinds counted at once; past it, new ones share one count (of the source LINE_LIMIT_OVERFLOW).
constexpr size_t LINE_LIMIT_WINDOWS = 4096;
constexpr uint64_t LINE_LIMIT_OVERFLOW = UINT64_MAX;
constexpr int64_t LINE_LIMIT_SECOND = 1000000000; // the clock counts nanoseconds
// A time at which every second has ended: the source's counts are written and dropped.
constexpr int64_t LINE_LIMIT_END = INT64_MAX;

// What a summary says: lines of one kind left out, their source (LINE_LIMIT_OVERFLOW for the shared
// count, whose lines came of any kind from any source), and the level and text (cut) of the last.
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
    Mutex mutex;
    std::unordered_map<uint64_t, std::vector<LineWindow>> sources GUARDED_BY(mutex);
    size_t windows GUARDED_BY(mutex) = 0;
    std::unordered_set<uint64_t> open GUARDED_BY(mutex);
    // The sources with counts that are not open.
    std::unordered_set<uint64_t> unowned GUARDED_BY(mutex);
};

// Counts a line of `kind` from `source` at `now` (a monotonic clock, nanoseconds, not below 0).
// True when it is to be written. A second of this kind that ended with lines left out adds its
// summary to `due`, to be written before the line; so may others when the windows are full.
bool lineLimitPass(LineLimit* limit, uint64_t source, const void* kind, int level, const char* text,
                   int64_t now, std::vector<LeftOutLines>* due);

// Ends the counts of `source`, and of every source that is not open (the shared one among them),
// whose second has ended by `now`; those that left lines out add their summaries to `due`.
void lineLimitClose(LineLimit* limit, uint64_t source, int64_t now, std::vector<LeftOutLines>* due);
// The source is open until lineLimitEnd, which ends all of its counts as well as what
// lineLimitClose at `now` ends. Counts the source still holds from before (lines counted for a
// client of the same id after it had ended) are ended by the opening, their summaries to `due`:
// they are not the new opener's.
void lineLimitOpen(LineLimit* limit, uint64_t source, std::vector<LeftOutLines>* due);
void lineLimitEnd(LineLimit* limit, uint64_t source, int64_t now, std::vector<LeftOutLines>* due);
// Ends the counts of every source whose second has ended by `now`.
void lineLimitCloseAll(LineLimit* limit, int64_t now, std::vector<LeftOutLines>* due);
