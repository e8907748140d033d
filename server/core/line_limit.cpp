#include "core/line_limit.h"

#include "core/text.h"

#include <algorithm>

namespace {

bool ended(const LineWindow& window, int64_t now) {
    return now - window.start >= LINE_LIMIT_SECOND;
}

// Drops the windows of `source` whose second has ended, their summaries to `due`.
void closeSourceLocked(LineLimit* limit, uint64_t source, int64_t now,
                       std::vector<LeftOutLines>* due) REQUIRES(limit->mutex) {
    auto found = limit->sources.find(source);
    if (found == limit->sources.end()) return;
    std::vector<LineWindow>& windows = found->second;
    auto kept = std::remove_if(windows.begin(), windows.end(), [&](const LineWindow& window) {
        if (!ended(window, now)) return false;
        if (window.leftOut.count) due->push_back(window.leftOut);
        return true;
    });
    limit->windows -= size_t(windows.end() - kept);
    windows.erase(kept, windows.end());
    if (!windows.empty()) return;
    limit->sources.erase(found);
    limit->unowned.erase(source);
}

void closeUnownedLocked(LineLimit* limit, int64_t now, std::vector<LeftOutLines>* due)
    REQUIRES(limit->mutex) {
    std::vector<uint64_t> sources(limit->unowned.begin(), limit->unowned.end());
    for (uint64_t source : sources)
        closeSourceLocked(limit, source, now, due);
}

void closeAllLocked(LineLimit* limit, int64_t now, std::vector<LeftOutLines>* due)
    REQUIRES(limit->mutex) {
    std::vector<uint64_t> sources;
    for (const auto& [source, windows] : limit->sources)
        sources.push_back(source);
    for (uint64_t source : sources)
        closeSourceLocked(limit, source, now, due);
}

LineWindow* findWindowLocked(LineLimit* limit, uint64_t source, const void* kind)
    REQUIRES(limit->mutex) {
    auto found = limit->sources.find(source);
    if (found == limit->sources.end()) return nullptr;
    for (LineWindow& window : found->second)
        if (window.kind == kind) return &window;
    return nullptr;
}

LineWindow* newWindowLocked(LineLimit* limit, uint64_t source, const void* kind, int64_t now)
    REQUIRES(limit->mutex) {
    ++limit->windows;
    if (!limit->open.count(source)) limit->unowned.insert(source);
    return &limit->sources[source].emplace_back(LineWindow{kind, now, 0, {source, 0, 0, ""}});
}

} // namespace

bool lineLimitPass(LineLimit* limit, uint64_t source, const void* kind, int level, const char* text,
                   int64_t now, std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    LineWindow* window = findWindowLocked(limit, source, kind);
    if (!window && limit->windows >= LINE_LIMIT_WINDOWS) {
        closeAllLocked(limit, now, due);
        if (limit->windows >= LINE_LIMIT_WINDOWS) {
            window = findWindowLocked(limit, LINE_LIMIT_OVERFLOW, nullptr);
            if (!window) window = newWindowLocked(limit, LINE_LIMIT_OVERFLOW, nullptr, now);
        }
    }
    if (!window) window = newWindowLocked(limit, source, kind, now);
    if (ended(*window, now)) {
        if (window->leftOut.count) due->push_back(window->leftOut);
        window->start = now;
        window->written = 0;
        window->leftOut.count = 0;
    }
    if (window->written < LINE_LIMIT_PER_SECOND) {
        ++window->written;
        return true;
    }
    LeftOutLines& leftOut = window->leftOut;
    ++leftOut.count;
    leftOut.level = level;
    copyText(leftOut.lastText, text);
    return false;
}

void lineLimitClose(LineLimit* limit, uint64_t source, int64_t now,
                    std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    closeSourceLocked(limit, source, now, due);
    closeUnownedLocked(limit, now, due);
}

void lineLimitOpen(LineLimit* limit, uint64_t source, std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    closeSourceLocked(limit, source, LINE_LIMIT_END, due);
    limit->open.insert(source);
}

void lineLimitEnd(LineLimit* limit, uint64_t source, int64_t now, std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    limit->open.erase(source);
    closeSourceLocked(limit, source, LINE_LIMIT_END, due);
    closeUnownedLocked(limit, now, due);
}

void lineLimitCloseAll(LineLimit* limit, int64_t now, std::vector<LeftOutLines>* due) {
    MutexLock lock(limit->mutex);
    closeAllLocked(limit, now, due);
}
