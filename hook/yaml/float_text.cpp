// The writer's float text: the shortest digits that read back as the same double.
#include "yaml/ydoc_internal.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool readsBack(const std::string& digits, int point, double magnitude) {
    char text[64];
    snprintf(text, sizeof text, "0.%se%d", digits.c_str(), point);
    return strtod(text, nullptr) == magnitude;
}

// The shortest digit string and decimal point position (value = 0.digits x 10^point).
void shortestDigits(double magnitude, std::string& digits, int& point) {
    // 17 significant digits identify any double, so the loop ends with a result at the latest
    // there.
    for (int precision = 1; precision <= 17; precision++) {
        char text[64];
        snprintf(text, sizeof text, "%.*e", precision - 1, magnitude);
        std::string d;
        const char* p = text;
        for (; *p && *p != 'e'; p++)
            if (*p != '.') d += *p;
        // "%e" puts one digit before the point, while `point` counts from "0.digits": 1.5 prints
        // as 1.5e+00 and becomes "15" with point 1.
        int n = atoi(p + 1) + 1;
        if (readsBack(d, n, magnitude)) {
            digits = d, point = n;
            return;
        }
        // Next to a power of two the doubles are spaced differently on each side, so the nearest
        // decimal can miss while its neighbour reads back. This one is a unit lower in the last
        // place, with borrow: "200" becomes "199".
        std::string lower = d;
        size_t i = lower.size();
        while (i-- > 0 && lower[i] == '0')
            lower[i] = '9';
        lower[i]--;
        // A leading zero, as in "100" to "099", means a digit was lost.
        if (lower[0] != '0' && readsBack(lower, n, magnitude)) {
            digits = lower, point = n;
            return;
        }
        std::string higher = d;
        int higherPoint = n;
        i = higher.size();
        while (i-- > 0 && higher[i] == '9')
            higher[i] = '0';
        // The index wraps when every digit was 9: "99" becomes "10" with the point one place
        // further right.
        if (i == size_t(-1)) {
            higher = "1" + std::string(d.size() - 1, '0');
            higherPoint++;
        } else {
            higher[i]++;
        }
        if (readsBack(higher, higherPoint, magnitude)) {
            digits = higher, point = higherPoint;
            return;
        }
        if (precision == 17) digits = d, point = n;
    }
}

} // namespace

std::string ydocFloatText(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    std::string digits;
    int n = 0;
    shortestDigits(std::fabs(value), digits, n);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const int k = static_cast<int>(digits.size());
    std::string out = value < 0 ? "-" : "";
    // Plain notation covers n from -3 to 16. 0.0001 has n = -3 and gives "0." + "000" + "1";
    // 1234.5 has n = 4 and k = 5 and is split after four digits; 100 has digits "1" and n = 3 and
    // gets "00" and ".0".
    if (n < -3 || n > 16) {
        out += digits[0];
        if (k > 1) out += "." + digits.substr(1);
        char exponent[16];
        snprintf(exponent, sizeof exponent, "e%c%02d", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
        out += exponent;
    } else if (n <= 0) {
        out += "0." + std::string(-n, '0') + digits;
    } else if (n < k) {
        out += digits.substr(0, n) + "." + digits.substr(n);
    } else {
        out += digits + std::string(n - k, '0') + ".0";
    }
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t e = out.find('e');
    // A single digit leaves the mantissa without the point a YAML 1.1 float needs: 1e+16 becomes
    // 1.0e+16.
    if (out.find('.') == std::string::npos && e != std::string::npos) out.insert(e, ".0");
    return out;
}
