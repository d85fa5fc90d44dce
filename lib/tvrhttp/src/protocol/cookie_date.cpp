// The cookie date of the expires attribute.
#include "protocol/dates.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <cerrno>
#include <cstring>

using namespace tvrhttp;

extern "C" {

// A null text is logged as an empty string. Null or unparsable text gives -1.
time_t prot_parseDate(const char* text)
{
    time_t t;
    if (!text || !dates::parseCookieDate(text, &t)) {
        HT_NOTICE(zone::http, "unable to parse date %s", text ? text : "");
        return -1;
    }
    return t;
}

int prot_serializeDate(time_t t, char* buffer, size_t len)
{
    // Writes the '-' form through dates::format. That fails, with errno set, when the time has no
    // broken-down form or the text and its terminator exceed len.
    if (!buffer || dates::format(t, '-', buffer, len) < 0) {
        HT_ERROR(zone::http, "unable to serialize date: %m");
        return -1;
    }
    return 0;
}

int prot_serializeDateToStream(time_t t, FILE* stream)
{
    // Ample for the fixed form, which is 29 bytes with a four-digit year. n excludes the
    // terminator, so only the text is written.
    char text[256];
    int n = dates::format(t, '-', text, sizeof text);
    if (n < 0 || !stream || fwrite(text, 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n)) {
        HT_ERROR(zone::http, "unable to serialize date: %m");
        return -1;
    }
    return 0;
}

}  // extern "C"
