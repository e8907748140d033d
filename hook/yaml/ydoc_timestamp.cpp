// The timestamp constructor: YAML 1.1 dates and datetimes with their canonical text.
#include "yaml/ydoc_internal.h"

#include <cstdio>
#include <string>

namespace {

// Checks a timestamp field by field, then stores it both as numbers for ordering and as canonical
// text. A cursor moves through the input once, and each step must find its separator or digits
// where the last one stopped. A lone date keeps only its text, while a datetime also gets seconds
// since 1970 in value, microseconds in real and its zone state in fits. ydocSortKeys depends on
// those meanings.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `min` to `max` digits at `p`.
bool readNumber(const char*& p, const char* end, int min, int max, long& out) {
    // Stops after `max` digits without looking further, so in "2024-011-02" the month reads 01 and
    // the leftover 1 fails the test for '-'.
    out = 0;
    int n = 0;
    while (p < end && n < max && isDigit(*p))
        out = out * 10 + (*p++ - '0'), n++;
    return n >= min;
}

bool isLeap(long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
long daysFromCivil(long y, long m, long d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool parse(YNode* node, const char* p, const char* end) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long year, month, day;
    if (!readNumber(p, end, 4, 4, year) || year == 0) return false;
    if (p == end || *p++ != '-' || !readNumber(p, end, 1, 2, month)) return false;
    if (p == end || *p++ != '-' || !readNumber(p, end, 1, 2, day)) return false;
    if (month < 1 || month > 12 || day < 1) return false;
    if (day > kDays[month - 1] + (month == 2 && isLeap(year))) return false;
    char text[64];
    if (p == end) {
        // The zero padding matters: the sorter compares dates as bytes, which matches calendar
        // order only at fixed width.
        snprintf(text, sizeof text, "%04ld-%02ld-%02ld", year, month, day);
        node->type = YTYPE_DATE;
        return ydocSetText(node, text, std::string(text).size()) == 0;
    }
    if (*p == 'T' || *p == 't')
        p++;
    else if (*p == ' ' || *p == '\t')
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
    else
        return false;
    long hour, minute, second, micro = 0;
    if (!readNumber(p, end, 1, 2, hour) || hour > 23) return false;
    if (p == end || *p++ != ':' || !readNumber(p, end, 2, 2, minute) || minute > 59) return false;
    if (p == end || *p++ != ':' || !readNumber(p, end, 2, 2, second) || second > 59) return false;
    if (p < end && *p == '.') {
        p++;
        // Scales the fraction to six digits: ".5" becomes 500000, and ".1234567" is cut to 123456,
        // not rounded.
        int n = 0;
        for (; p < end && isDigit(*p); p++, n++)
            if (n < 6) micro = micro * 10 + (*p - '0');
        for (; n < 6; n++)
            micro *= 10;
    }
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    bool zoned = false;
    long offset = 0, zoneHour = 0, zoneMinute = 0;
    if (p < end && *p == 'Z') {
        p++;
        zoned = true;
    } else if (p < end && (*p == '+' || *p == '-')) {
        bool negative = *p++ == '-';
        if (!readNumber(p, end, 1, 2, zoneHour) || zoneHour > 23) return false;
        if (p < end && *p == ':') {
            p++;
            if (!readNumber(p, end, 2, 2, zoneMinute) || zoneMinute > 59) return false;
        }
        offset = (zoneHour * 60 + zoneMinute) * 60 * (negative ? -1 : 1);
        zoned = true;
    }
    if (p != end) return false;
    node->type = YTYPE_DATETIME;
    // Subtracting the offset gives UTC, so 10:00 at +05:30 counts as 04:30. Without a zone the
    // local time is used as it stands.
    node->value =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    node->real = static_cast<double>(micro);
    // For a datetime this means "has a zone"; the sorter refuses to order zoned against unzoned
    // keys.
    node->fits = zoned;
    std::string canonical(64, '\0');
    int n = snprintf(canonical.data(), canonical.size(), "%04ld-%02ld-%02ld %02ld:%02ld:%02ld",
                     year, month, day, hour, minute, second);
    canonical.resize(n);
    if (micro) {
        snprintf(text, sizeof text, ".%06ld", micro);
        canonical += text;
    }
    if (zoned) {
        // The text keeps local time with its offset, and both "Z" and "-00:00" come out as
        // "+00:00".
        snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', zoneHour, zoneMinute);
        canonical += text;
    }
    return ydocSetText(node, canonical.data(), canonical.size()) == 0;
}

} // namespace

int ydocConstructTimestamp(YDoc* doc, YNode* node, const char* text, size_t length) {
    if (!parse(node, text, text + length)) {
        // A failed parse may already have set a type, so the node is put back to null.
        node->type = YTYPE_NULL;
        ydocSetError(doc, "bad timestamp '%s'", std::string(text, length).c_str());
        return -1;
    }
    return 0;
}
