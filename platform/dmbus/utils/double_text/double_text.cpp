#include "double_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dmbus_utils {

namespace {

// Adds one to the last digit of "d.ddde+x"; false when it would carry into
// a new leading digit (then the exponent would change: left untried).
bool nextDecimalUp(char* sci)
{
    for (char* q = std::strchr(sci, 'e') - 1; q >= sci && *q != '-'; q--) {
        if (*q == '.')
            continue;
        if (*q < '9') {
            ++*q;
            return true;
        }
        *q = '0';
    }
    return false;
}

// The fewest significant digits that read back, as "d.ddde+x" in sci: the
// correctly rounded ones of each length, and above a power of two (where the
// values that read back reach twice as far up as down) the next one up too.
void shortestScientific(double v, char* sci, std::size_t size)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bool powerOfTwo = (bits & ((uint64_t(1) << 52) - 1)) == 0 && ((bits >> 52) & 0x7ff) > 1;
    for (int digits = 1; digits <= 17; digits++) {
        std::snprintf(sci, size, "%.*e", digits - 1, v);
        double back = std::strtod(sci, nullptr);
        if (back == v)
            return;
        if (powerOfTwo && std::fabs(back) < std::fabs(v) && nextDecimalUp(sci) && std::strtod(sci, nullptr) == v)
            return;
    }
}

} // namespace

int double_text(double v, char* out, std::size_t size)
{
    char text[400];
    if (std::isnan(v))
        std::strcpy(text, std::signbit(v) ? "-nan" : "nan");
    else if (std::isinf(v))
        std::strcpy(text, v < 0 ? "-inf" : "inf");
    else if (v == 0)
        std::strcpy(text, std::signbit(v) ? "-0" : "0");
    else {
        char sci[40];
        shortestScientific(std::fabs(v), sci, sizeof sci);
        char digits[20];
        int n = 0;
        const char* e = std::strchr(sci, 'e');
        for (const char* q = sci; q < e; q++)
            if (*q != '.')
                digits[n++] = *q;
        while (n > 1 && digits[n - 1] == '0')
            n--;
        digits[n] = '\0';
        int exp = std::atoi(e + 1);
        // Fixed when it is no longer than scientific, and then an integer
        // beyond the digits is written exactly, as printf's %.0f does.
        int sciLen = n + (n > 1) + 2 + (std::abs(exp) >= 100 ? 3 : 2);
        int fixedLen = exp >= n - 1 ? exp + 1 : exp >= 0 ? n + 1 : n + 1 - exp;
        char* t = text;
        if (v < 0)
            *t++ = '-';
        if (fixedLen > sciLen)
            std::sprintf(t, "%c%s%se%c%02d", digits[0], n > 1 ? "." : "", digits + 1, exp < 0 ? '-' : '+',
                         std::abs(exp));
        else if (exp >= n - 1)
            std::sprintf(t, "%.0f", std::fabs(v));
        else if (exp >= 0)
            std::sprintf(t, "%.*s.%s", exp + 1, digits, digits + exp + 1);
        else
            std::sprintf(t, "0.%.*s%s", -exp - 1, "000", digits); // more zeros: scientific is shorter
    }
    std::size_t len = std::strlen(text);
    if (len + 1 > size)
        return -1;
    std::memcpy(out, text, len + 1);
    return int(len);
}

} // namespace dmbus_utils
