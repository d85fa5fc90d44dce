/*
 * Converts between seconds since 1970-01-01T00:00:00Z and calendar dates using only int64_t
 * arithmetic over 400-year eras of 146097 days, and parses a strict ISO 8601 subset into such
 * seconds. floor_div rounds toward minus infinity so days and seconds before 1970 split correctly.
 */
#include "variant_internal.h"

#include <climits>
#include <cstring>

// Civil-calendar arithmetic of our own instead of timegm/gmtime_r: the
// 32-bit target may have a 32-bit time_t, and values such as
// 0001-01-01T00:00:00Z must still convert.
namespace dmbus_variant {

namespace {

// Rounds toward minus infinity: floor_div(-1, 86400) is 0 - 1 = -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts years from March so a leap day falls at the end. For 1970-01-01: y becomes 1969, era 4,
// yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    // Day of the March-based year: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 = 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: z = 0 gives 1970-01-01, and z = -1 gives 1969-12-31.
void civil_from_days(int64_t z, int64_t* y, int* m, int* d)
{
    z += 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12; parse_iso_time checks the month before calling.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits.
bool digits(const char*& p, int n, int* out)
{
    // p advances past each digit read; the NUL ends the loop as a non-digit, so a short string
    // fails rather than reading past its end.
    int value = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    *out = value;
    return true;
}

bool expect(const char*& p, char c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

} // namespace

int64_t seconds_from_tm(const struct tm& t)
{
    // Months outside 0..11 carry into the year: tm_year 120 with tm_mon 13 gives 2021 February.
    // Days, hours and minutes carry through the sum, so tm_mday 0 lands on the previous month's
    // last day.
    int64_t year = int64_t(t.tm_year) + 1900 + floor_div(t.tm_mon, 12);
    int64_t month = t.tm_mon - floor_div(t.tm_mon, 12) * 12; // 0..11
    int64_t days = days_from_civil(year, month + 1, 1) + t.tm_mday - 1;
    return days * 86400 + int64_t(t.tm_hour) * 3600 + int64_t(t.tm_min) * 60 + t.tm_sec;
}

bool tm_from_seconds(struct tm* out, int64_t seconds)
{
    // rem stays in 0..86399 even for negative input: -1 gives day -1 and rem 86399, i.e.
    // 1969-12-31T23:59:59.
    int64_t days = floor_div(seconds, 86400);
    int64_t rem = seconds - days * 86400;
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    // tm_year is an int, so a year that would overflow it is refused.
    if (year - 1900 > INT_MAX || year - 1900 < INT_MIN)
        return fail(dmbus_error_invalid_value);
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = static_cast<int>(year - 1900);
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = static_cast<int>(rem / 3600);
    t.tm_min = static_cast<int>(rem / 60 % 60);
    t.tm_sec = static_cast<int>(rem % 60);
    // % can be negative in C++: day -5 gives -1, corrected to 6.
    int64_t wday = (days + 4) % 7; // 1970-01-01 was a Thursday
    t.tm_wday = static_cast<int>(wday < 0 ? wday + 7 : wday);
    t.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
    *out = t;
    return true;
}

// "YYYY-MM-DDThh:mm:ss", an optional fraction (dropped), then "Z", "+hh:mm",
// "-hh:mm" or nothing (UTC).
bool parse_iso_time(const char* text, int64_t* seconds)
{
    const char* p = text;
    int year, month, day, hour, minute, second;
    if (!digits(p, 4, &year) || !expect(p, '-') || !digits(p, 2, &month) || !expect(p, '-')
        || !digits(p, 2, &day) || !expect(p, 'T') || !digits(p, 2, &hour) || !expect(p, ':')
        || !digits(p, 2, &minute) || !expect(p, ':') || !digits(p, 2, &second))
        return false;
    // A second of 60 is accepted and simply adds 60 seconds, rolling into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23
        || minute > 59 || second > 60)
        return false;
    if (*p == '.') {
        ++p;
        // A dot must be followed by at least one digit.
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    int64_t offset = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1;
        int oh, om;
        if (!digits(p, 2, &oh) || !expect(p, ':') || !digits(p, 2, &om) || oh > 23 || om > 59)
            return false;
        // The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00Z.
        offset = sign * (oh * 3600 + om * 60);
    }
    // Anything left after the zone makes the whole text invalid.
    if (*p)
        return false;
    *seconds = days_from_civil(year, month, day) * 86400 + int64_t(hour) * 3600 + minute * 60 + second
        - offset;
    return true;
}

} // namespace dmbus_variant
