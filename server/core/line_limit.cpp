#include "core/line_limit.h"

#include "core/text.h"

#include <algorithm>

namespace {

bool ended(const LineWindow& window, int64_t now) {
    return now - window.start >= LINE_LIMIT_SECOND;
}

// One line of the budget at `now`; false once the second's are spent.
bool spendBudgetLocked(LineLimit* limit, int64_t now) REQUIRES(limit->mutex) {
    if (!limit->budget) return true;
    if (now - limit->budgetStart >= LINE_LIMIT_SECOND) {
        limit->budgetStart = now;
        limit->budgetSpent = 0;
    }
    if (limit->budgetSpent >= limit->budget) return false;
    ++limit->budgetSpent;
    return true;
}

LineWindow* findWindowLocked(LineLimit* limit, uint64_t source, const void* kind)
    REQUIRES(limit->mutex) {
    auto found = limit->sources.find(source);
    if (found == limit->sources.end()) return nullptr;
    for (LineWindow& window : found->second)
        if (window.kind == kind) return &window;
    return nullptr;
}

// Windows are kept in vectors of the map's values, which a new source never moves: a window
// found stays valid while windows of other sources come.
LineWindow* newWindowLocked(LineLimit* limit, uint64_t source, const void* kind, int64_t now)
    REQUIRES(limit->mutex) {
    ++limit->windows;
    return &limit->sources[source].emplace_back(LineWindow{kind, now, 0, {source, 0, 0, ""}});
}

void summaryDueLocked(LineLimit* limit, const LeftOutLines& leftOut, int64_t now,
                      std::vector<LeftOutLines>* due) REQUIRES(limit->mutex);

// Starts the window afresh once its second has ended; the summary of that second is due.
void restartIfEndedLocked(LineLimit* limit, LineWindow* window, int64_t now,
                          std::vector<LeftOutLines>* due) REQUIRES(limit->mutex) {
    if (!ended(*window, now)) return;
    LeftOutLines leftOut = window->leftOut;
    window->start = now;
    window->written = 0;
    window->leftOut.count = 0;
    if (leftOut.count) summaryDueLocked(limit, leftOut, now, due);
}

void countLocked(LeftOutLines* leftOut, uint32_t count, int level, const char* text) {
    leftOut->count += count;
    leftOut->level = level;
    copyText(leftOut->lastText, text);
}

// The shared count's summary is the one line past the budget.
void countSharedLocked(LineLimit* limit, uint32_t count, int level, const char* text, int64_t now,
                       std::vector<LeftOutLines>* due) REQUIRES(limit->mutex) {
    LineWindow* shared = findWindowLocked(limit, LINE_LIMIT_OVERFLOW, nullptr);
    if (!shared) shared = newWindowLocked(limit, LINE_LIMIT_OVERFLOW, nullptr, now);
    restartIfEndedLocked(limit, shared, now, due);
    countLocked(&shared->leftOut, count, level, text);
}

// A summary due: written within the budget, else counted in the shared count.
void summaryDueLocked(LineLimit* limit, const LeftOutLines& leftOut, int64_t now,
                      std::vector<LeftOutLines>* due) REQUIRES(limit->mutex) {
    if (leftOut.source == LINE_LIMIT_OVERFLOW || spendBudgetLocked(limit, now))
        due->push_back(leftOut);
    else
        countSharedLocked(limit, leftOut.count, leftOut.level, leftOut.lastText, now, due);
}

// Drops the windows of `source` whose second has ended (all when `everything`); their summaries
// are due.
void closeSourceLocked(LineLimit* limit, uint64_t source, int64_t now, bool everything,
                       std::vector<LeftOutLines>* due) REQUIRES(limit->mutex) {
    auto found = limit->sources.find(source);
    if (found == limit->sources.end()) return;
    std::vector<LineWindow>& windows = found->second;
    std::vector<LeftOutLines> summaries;
    auto kept = std::remove_if(windows.begin(), windows.end(), [&](const LineWindow& window) {
        if (!everything && !ended(window, now)) return false;
        if (window.leftOut.count) summaries.push_back(window.leftOut);
        return true;
    });
    limit->windows -= size_t(windows.end() - kept);
    windows.erase(kept, windows.end());
    if (windows.empty()) limit->sources.erase(found);
    // After the map is done with: a summary past the budget may add the shared count's window.
    for (const LeftOutLines& leftOut : summaries)
        summaryDueLocked(limit, leftOut, now, due);
}

void closeAllLocked(LineLimit* limit, int64_t now, bool everything, std::vector<LeftOutLines>* due)
    REQUIRES(limit->mutex) {
    std::vector<uint64_t> sources;
    for (const auto& [source, windows] : limit->sources)
        if (source != LINE_LIMIT_OVERFLOW) sources.push_back(source);
    for (uint64_t source : sources)
        closeSourceLocked(limit, source, now, everything, due);
    closeSourceLocked(limit, LINE_LIMIT_OVERFLOW, now, everything, due);
}

} // namespace

bool lineLimitPass(LineLimit* limit, uint64_t source, const void* kind, int level, const char* text,
                   int64_t now, std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    LineWindow* window = findWindowLocked(limit, source, kind);
    if (!window && limit->windows >= LINE_LIMIT_WINDOWS) {
        closeAllLocked(limit, now, false, due);
        if (limit->windows >= LINE_LIMIT_WINDOWS) {
            window = findWindowLocked(limit, LINE_LIMIT_OVERFLOW, nullptr);
            if (!window) window = newWindowLocked(limit, LINE_LIMIT_OVERFLOW, nullptr, now);
        }
    }
    if (!window) window = newWindowLocked(limit, source, kind, now);
    restartIfEndedLocked(limit, window, now, due);
    if (window->written < LINE_LIMIT_PER_SECOND) {
        ++window->written;
        if (spendBudgetLocked(limit, now)) return true;
        countSharedLocked(limit, 1, level, text, now, due);
        return false;
    }
    countLocked(&window->leftOut, 1, level, text);
    return false;
}

void lineLimitEnd(LineLimit* limit, uint64_t source, int64_t now, std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    closeSourceLocked(limit, source, now, true, due);
}

void lineLimitCloseAll(LineLimit* limit, int64_t now, bool everything,
                       std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    closeAllLocked(limit, now, everything, due);
}
