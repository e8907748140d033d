// The daemon's configuration file as lines, edited key by key with everything else kept.
#pragma once

#include <string>
#include <vector>

struct CfgLine {
    std::string text;
    bool dropped = false;
    std::string key; // empty for a line that is not a key line
    size_t valueStart = 0;
    size_t valueEnd = 0;
};

struct CfgLines {
    std::vector<CfgLine> lines;
    bool changed = false;
};

// Splits file text into lines (trailing CR and LF removed) and finds each key line's value.
CfgLines cfgLinesParse(const std::string& text);
// Keys compare without ASCII case, as the daemon reads them.
void cfgLinesSet(CfgLines* lines, const char* key, const std::string& value);
void cfgLinesDrop(CfgLines* lines, const char* key);
// Replaces the first line of the key by `text` whole, drops later ones, or appends it.
void cfgLinesReplaceWhole(CfgLines* lines, const char* key, const std::string& text);
std::string cfgLinesText(const CfgLines& lines);
