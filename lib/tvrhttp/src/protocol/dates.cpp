/*
 * Parses and formats HTTP and cookie dates without the locale or time zone, using fixed English
 * name tables and timegm/gmtime_r for UTC. Each parser walks the text with a Scan cursor, filling
 * a tm step by step, then hands it to convert, which range-checks the fields and yields a time_t.
 * parseHttpDate tries the three HTTP forms in turn, each from a fresh cursor. parseCookieDate is
 * looser about blanks, digit counts and trailing text. The day name is matched but never checked
 * against the date.
 */
#include "protocol/dates.h"

#include <cerrno>
#include <cstdio>
#include <strings.h>

namespace tvrhttp::dates {
namespace {

// Order matters: format indexes these by tm_wday and tm_mon, and the parsers take the index of the
// matching name as that value.
constexpr const char* dayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* dayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};
constexpr const char* monthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* monthLong[] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

// A cursor over the text; each step consumes what it matched.
struct Scan {
    std::string_view s;

    bool lit(char c)
    {
        if (s.empty() || s.front() != c)
            return false;
        s.remove_prefix(1);
        return true;
    }
    // Case-insensitive; on a mismatch nothing is consumed, so another word can be tried at the
    // same spot.
    bool word(std::string_view w)
    {
        if (s.size() < w.size() || strncasecmp(s.data(), w.data(), w.size()) != 0)
            return false;
        s.remove_prefix(w.size());
        return true;
    }
    void blanks()
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
    }
    // Takes at most maxDigits digits and fails below minDigits without consuming anything: on
    // "7-Jan", (1,2) gives 7 and leaves "-Jan", while (2,2) fails.
    bool number(size_t minDigits, size_t maxDigits, int* out)
    {
        size_t n = 0;
        int v = 0;
        while (n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9')
            v = v * 10 + (s[n++] - '0');
        if (n < minDigits)
            return false;
        s.remove_prefix(n);
        *out = v;
        return true;
    }
    // A long name is tried before its abbreviation, which is its prefix.
    template <size_t N>
    bool name(const char* const (&longNames)[N], const char* const (&shortNames)[N], int* out)
    {
        // The first index that matches wins, so the result is the table position (Jan gives 0).
        for (size_t i = 0; i < N; ++i)
            if (word(longNames[i]) || word(shortNames[i])) {
                *out = static_cast<int>(i);
                return true;
            }
        return false;
    }
    // Each field takes one or two digits, so "9:05:7" is accepted; the ranges are checked later in
    // convert.
    bool time(tm* t)
    {
        return number(1, 2, &t->tm_hour) && lit(':') && number(1, 2, &t->tm_min) && lit(':') &&
               number(1, 2, &t->tm_sec);
    }
    bool end()
    {
        blanks();
        return s.empty();
    }
};

// Allows tm_sec 60 for a leap second; the month is already 0 to 11 from the name index. timegm
// returns -1 on error, but -1 is also 1969-12-31 23:59:59, so that result is kept only for that
// date.
bool convert(tm* t, time_t* out)
{
    if (t->tm_mday < 1 || t->tm_mday > 31 || t->tm_hour > 23 || t->tm_min > 59 || t->tm_sec > 60)
        return false;
    t->tm_isdst = 0;
    time_t v = timegm(t);
    if (v == static_cast<time_t>(-1) && !(t->tm_year == 69 && t->tm_mon == 11 && t->tm_mday == 31))
        return false;
    *out = v;
    return true;
}

bool imfFixdate(std::string_view text, time_t* out)
{
    // Traced: "Thu, 01 Jan 1970 00:00:01 GMT" gives mday 1, mon 0, year 1970 (tm_year 70) and
    // 0:00:01, so convert yields 1.
    Scan in{text};
    tm t{};
    int wday, year;
    if (!(in.name(dayLong, dayShort, &wday) && in.lit(',') && in.lit(' ') &&
          in.number(1, 2, &t.tm_mday) && in.lit(' ') && in.name(monthLong, monthShort, &t.tm_mon) &&
          in.lit(' ') && in.number(4, 4, &year) && in.lit(' ') && in.time(&t) && in.lit(' ') &&
          (in.word("GMT") || in.word("+0000")) && in.end()))
        return false;
    t.tm_year = year - 1900;
    return convert(&t, out);
}

bool rfc850(std::string_view text, time_t* out)
{
    Scan in{text};
    tm t{};
    int wday, year;
    if (!(in.name(dayLong, dayShort, &wday) && in.lit(',') && in.lit(' ') &&
          in.number(2, 2, &t.tm_mday) && in.lit('-') && in.name(monthLong, monthShort, &t.tm_mon) &&
          in.lit('-') && in.number(2, 2, &year) && in.lit(' ') && in.time(&t) && in.lit(' ') &&
          in.word("GMT") && in.end()))
        return false;
    // Two-digit years fall within the 50 years after 1970 or the century after.
    t.tm_year = year < 70 ? year + 100 : year;
    // Traced: "Sunday, 06-Nov-94 08:49:37 GMT" gives tm_year 94, that is 1994; a year of "05"
    // gives 105, that is 2005.
    return convert(&t, out);
}

bool asctimeForm(std::string_view text, time_t* out)
{
    Scan in{text};
    tm t{};
    int wday, year;
    if (!(in.name(dayLong, dayShort, &wday) && in.lit(' ') && in.name(monthLong, monthShort, &t.tm_mon) &&
          in.lit(' ')))
        return false;
    // Lets "Thu Jan  1 00:00:01 1970" parse with its two blanks as well as "Thu Jan 01 ...".
    in.lit(' ');  // a one-digit day is padded with a blank
    if (!(in.number(1, 2, &t.tm_mday) && in.lit(' ') && in.time(&t) && in.lit(' ') &&
          in.number(4, 4, &year) && in.end()))
        return false;
    t.tm_year = year - 1900;
    return convert(&t, out);
}

}  // namespace

// n is the untruncated length, so a 29-character date with len 29 fails, because the terminator
// needs a 30th byte.
int format(time_t t, char sep, char* buffer, size_t len)
{
    tm b{};
    if (!gmtime_r(&t, &b))
        return -1;
    int n = snprintf(buffer, len, "%s, %02d%c%s%c%04d %02d:%02d:%02d GMT", dayShort[b.tm_wday], b.tm_mday,
                     sep, monthShort[b.tm_mon], sep, b.tm_year + 1900, b.tm_hour, b.tm_min, b.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= len) {
        errno = ERANGE;
        return -1;
    }
    return n;
}

// Blanks may come before the day name, after the comma and before the time, so "Thu,1-Jan-1970
// 00:00:01" parses too.
bool parseCookieDate(std::string_view text, time_t* out)
{
    Scan in{text};
    tm t{};
    int wday, year;
    in.blanks();
    if (!(in.name(dayLong, dayShort, &wday) && in.lit(',')))
        return false;
    in.blanks();
    if (!(in.number(1, 2, &t.tm_mday) && in.lit('-') && in.name(monthLong, monthShort, &t.tm_mon) &&
          in.lit('-') && in.number(1, 4, &year)))
        return false;
    in.blanks();
    if (!in.time(&t))
        return false;
    t.tm_year = year - 1900;
    return convert(&t, out);
}

// The first form to match wins; since each parser starts its own cursor, a failed attempt consumes
// nothing from the next one's view.
bool parseHttpDate(std::string_view text, time_t* out)
{
    return imfFixdate(text, out) || rfc850(text, out) || asctimeForm(text, out);
}

}  // namespace tvrhttp::dates
