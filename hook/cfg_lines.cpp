/*
 * Turns configuration text into a list of lines, notes where each value sits, and rewrites only
 * the parts an edit names. Set and replace share one helper that keeps the first line of a key,
 * while removal only sets a flag that later lookups and the final join respect. The changed flag
 * lets a caller skip writing back text that is still the same.
 */
#include "cfg_lines.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr char kKeyChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";

// A key starts in the first column, so indented lines and comments keep an empty key and no edit
// matches them. For "SSLPort = 7575 # tls" the value runs from 10 up to, not including, 14.
void parseLine(CfgLine& line) {
    const std::string& t = line.text;
    size_t i = 0;
    // strchr also finds the terminating zero, so the last test is what stops at a zero byte. Keys
    // of 128 or more characters are refused below.
    while (i < t.size() && i < 128 && strchr(kKeyChars, t[i]) && t[i])
        i++;
    if (i == 0 || i > 127) return;
    size_t k = i;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t'))
        k++;
    if (k == t.size() || t[k] != '=') return;
    line.key = t.substr(0, i);
    size_t v = k + 1;
    while (v < t.size() && (t[v] == ' ' || t[v] == '\t'))
        v++;
    line.valueStart = v;
    // The quotes belong to the value and a '#' between them starts no comment. Without a closing
    // quote the value runs to the end of the line.
    if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {
        size_t close = t.find(t[v], v + 1);
        line.valueEnd = close == std::string::npos ? t.size() : close + 1;
        return;
    }
    size_t hash = t.find('#', v);
    size_t end = hash == std::string::npos ? t.size() : hash;
    while (end > v && (t[end - 1] == ' ' || t[end - 1] == '\t'))
        end--;
    line.valueEnd = end;
}

bool hasKey(const CfgLine& line, const char* key) {
    return !line.dropped && !line.key.empty() && strcasecmp(line.key.c_str(), key) == 0;
}

} // namespace

CfgLines cfgLinesParse(const std::string& text) {
    CfgLines out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        CfgLine line;
        line.text = text.substr(pos, end - pos);
        while (!line.text.empty() && (line.text.back() == '\r' || line.text.back() == '\n'))
            line.text.pop_back();
        parseLine(line);
        out.lines.push_back(std::move(line));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

namespace {

// Hands the first line of `key` to `edit` (true: it changed the line) and drops the later ones;
// without such a line, the line `text` is added.
template <typename Edit>
void editFirstLine(CfgLines* lines, const char* key, const std::string& text, Edit edit) {
    bool found = false;
    for (CfgLine& line : lines->lines) {
        if (!hasKey(line, key)) continue;
        if (found) {
            line.dropped = true;
            lines->changed = true;
            continue;
        }
        found = true;
        if (edit(line)) lines->changed = true;
    }
    if (!found) {
        CfgLine line;
        line.text = text;
        parseLine(line);
        lines->lines.push_back(line);
        lines->changed = true;
    }
}

} // namespace

// Text around the value survives: setting 22 on "Port = 1 # x" gives "Port = 22 # x".
void cfgLinesSet(CfgLines* lines, const char* key, const std::string& value) {
    editFirstLine(lines, key, std::string(key) + "=" + value, [&](CfgLine& line) {
        std::string text =
            line.text.substr(0, line.valueStart) + value + line.text.substr(line.valueEnd);
        bool changed = text != line.text;
        line.text = text;
        line.valueEnd = line.valueStart + value.size();
        return changed;
    });
}

void cfgLinesDrop(CfgLines* lines, const char* key) {
    for (CfgLine& line : lines->lines)
        if (hasKey(line, key)) {
            line.dropped = true;
            lines->changed = true;
        }
}

void cfgLinesReplaceWhole(CfgLines* lines, const char* key, const std::string& text) {
    editFirstLine(lines, key, text, [&](CfgLine& line) {
        if (line.text == text) return false;
        line.text = text;
        // The old offsets do not fit the new text, so they are found again.
        parseLine(line);
        return true;
    });
}

std::string cfgLinesText(const CfgLines& lines) {
    std::string out;
    for (const CfgLine& line : lines.lines)
        if (!line.dropped) out += line.text + "\n";
    return out;
}
