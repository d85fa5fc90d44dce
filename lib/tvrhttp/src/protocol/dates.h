// Dates on the wire: English day and month names and UTC, whatever the
// process's locale and time zone.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace tvrhttp::dates {

// "Thu, 01-Jan-1970 00:00:01 GMT" with sep '-' (cookies) or
// "Thu, 01 Jan 1970 00:00:01 GMT" with sep ' ' (IMF-fixdate). The length
// written without the terminator, or -1 (errno set) when the time has no
// broken-down form or the text and its terminator do not fit len bytes.
int format(time_t t, char sep, char* buffer, size_t len);

// The cookie date: day name, ", ", day, '-', month, '-', year, then the
// time; whatever follows the seconds is ignored.
bool parseCookieDate(std::string_view text, time_t* out);

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime);
// the IMF form may also end in "+0000".
bool parseHttpDate(std::string_view text, time_t* out);

}  // namespace tvrhttp::dates
