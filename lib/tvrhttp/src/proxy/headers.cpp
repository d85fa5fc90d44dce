// Which headers cross the proxy: the end-to-end ones, in their order, each
// value taken literally.
#include "proxy/proxy_internal.h"

#include <cstring>
#include <strings.h>
#include <utility>

namespace {

// RFC 9110 7.6.1: the connection's own headers, and Expect (the proxy
// answers it itself).
const char* const hopByHop[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade",
    "Proxy-Authorization", "Proxy-Authenticate",
};

// Whether the comma-separated list holds name (any letter case).
bool listed(const char* list, const char* name)
{
    size_t len = strlen(name);
    for (const char* p = list; p && *p;) {
        p += strspn(p, " \t,");
        size_t item = strcspn(p, ",");
        size_t end = item;
        while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t'))
            --end;
        if (end == len && strncasecmp(p, name, len) == 0)
            return true;
        p += item;
    }
    return false;
}

}  // namespace

bool proxy_hopByHop(int code, const char* name, const char* connectionValue)
{
    if (code == HTTP_HDR_CONNECTION)
        return true;
    for (const char* h : hopByHop)
        if (strcasecmp(name, h) == 0)
            return true;
    return connectionValue && listed(connectionValue, name);
}

int proxy_copyHeaders(http_message_t* from, http_message_t* to, bool request, const char** failed)
{
    const char* connection = http_msgHeaderValue(from, "Connection");
    // The framing of a request body is kept as it came (Content-Length or
    // chunked): the target side writes it with the same coding.
    http_msgHeadersReset(from);
    int code;
    const char *name, *value;
    bool length = false;
    while (msg_headersNext(from, &code, &name, &value) == 0) {
        if (proxy_hopByHop(code, name, connection))
            continue;
        // Copies of a length are alike (framing refuses others): one goes.
        if (code == HTTP_HDR_CONTENT_LENGTH && std::exchange(length, true))
            continue;
        if (request && (code == HTTP_HDR_HOST || code == HTTP_HDR_EXPECT))
            continue;
        int rc = *value ? http_msgHeaderValueSet(to, name, "%s", value) : http_msgHeaderValueSetEmptyV(to, name);
        if (rc != 0) {
            *failed = name;
            http_msgHeadersReset(from);
            return -1;
        }
    }
    return 0;
}
