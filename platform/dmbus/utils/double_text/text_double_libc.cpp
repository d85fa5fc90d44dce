// double_from_text for a program linked with this file in place of
// src/text_double.cpp: the same reading, by libc's strtod once the text is
// known to be in std::from_chars' general form.
#include "variant_internal.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace dmbus_variant {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// inf, infinity, nan, nan(letters, digits, _), in any case.
bool special(const char* p, const char* end)
{
    size_t n = size_t(end - p);
    if ((n == 3 && !strncasecmp(p, "inf", 3)) || (n == 8 && !strncasecmp(p, "infinity", 8)))
        return true;
    if (n < 3 || strncasecmp(p, "nan", 3))
        return false;
    if (n == 3)
        return true;
    if (p[3] != '(' || end[-1] != ')')
        return false;
    for (const char* q = p + 4; q < end - 1; q++)
        if (!std::isalnum(static_cast<unsigned char>(*q)) && *q != '_')
            return false;
    return true;
}

// Digits with at most one point and at least one digit, then an exponent.
bool decimal(const char* p, const char* end)
{
    int digits = 0;
    while (p < end && digit(*p))
        p++, digits++;
    if (p < end && *p == '.')
        for (p++; p < end && digit(*p); p++)
            digits++;
    if (!digits)
        return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-'))
            p++;
        if (p == end || !digit(*p))
            return false;
        while (p < end && digit(*p))
            p++;
    }
    return p == end;
}

} // namespace

bool double_from_text(const char* text, const char* end, double* out)
{
    const char* p = text < end && *text == '-' ? text + 1 : text;
    if (!special(p, end) && !decimal(p, end))
        return false;
    *out = std::strtod(text, nullptr);
    return true;
}

} // namespace dmbus_variant
