// Splitting a request target into its decoded, canonical path and its raw
// query.
#include "uri/uri_internal.h"
#include "trace.h"

#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// Controls and blanks never stand raw in a request target; letting them
// through would let a decoded target be written back as several lines.
bool targetByteOk(unsigned char c)
{
    return c > 0x20 && c != 0x7f;
}

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The path of an absolute target (scheme "://" authority [path]), or NULL
// when url is not one. Without a path the last byte of the authority, which
// nobody reads, becomes the path "/".
char* absolutePath(char* url)
{
    char* p = url;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
        return nullptr;
    while (isSchemeChar(*p))
        ++p;
    if (strncmp(p, "://", 3) != 0)
        return nullptr;
    char* authority = p + 3;
    char* end = authority + strcspn(authority, "/?");
    if (end == authority)
        return nullptr;
    if (*end == '/')
        return end;
    end[-1] = '/';
    return end - 1;
}

void clear(http_uri_t* uri)
{
    free(uri->_raw);
    memset(uri, 0, sizeof *uri);
}

int refuse(http_uri_t* uri, const char* url)
{
    // The query may carry credentials: only what stands before it is shown.
    HT_NOTICE(zone::uri, "invalid url %.*s", static_cast<int>(strcspn(url, "?")), url);
    clear(uri);
    return -1;
}

}  // namespace

extern "C" {

TVRHTTP_API int http_uriParse(http_uri_t* uri, char* url)
{
    if (!uri)
        return -1;
    clear(uri);
    if (!url)
        return -1;
    size_t len = strlen(url);
    if (len > INT_MAX / 2)
        return refuse(uri, url);
    for (size_t i = 0; i < len; ++i)
        if (!targetByteOk(static_cast<unsigned char>(url[i])))
            return refuse(uri, url);
    char* path = url[0] == '/' ? url : absolutePath(url);
    if (!path)
        return refuse(uri, url);
    char* end = url + len;
    auto* query = static_cast<char*>(memchr(path, '?', static_cast<size_t>(end - path)));
    if (query) {
        *query = '\0';
        uri->parameters = query + 1;
    } else {
        uri->parameters = end;
    }
    uri->parametersLength = static_cast<int>(end - uri->parameters);
    HT_NOTICE(zone::uri, "url path: %s", path);
    if (!http_uriDecode(path)) {
        if (query)
            *query = '?';
        return refuse(uri, url);
    }
    // Decoded first: "%2e" is a dot and "%2F" a slash like any other (a
    // file name holds no slash, and a proxied target is sent as checked).
    if (!uri_canonicalPath(path)) {
        HT_NOTICE(zone::uri, "path climbs above the root");
        return refuse(uri, url);
    }
    uri->path = path;
    return 0;
}

void uri_forget(http_uri_t* uri)
{
    free(uri->_raw);
    uri->_raw = nullptr;
    uri->lastEqual = uri->lastAmper = uri->lastParameter = uri->lastValue = nullptr;
}

void uri_move(http_uri_t* uri, uintptr_t from, size_t size, char* to)
{
    for (char** p : {&uri->path, &uri->parameters, &uri->lastEqual, &uri->lastAmper,
                     &uri->lastParameter, &uri->lastValue}) {
        uintptr_t offset = reinterpret_cast<uintptr_t>(*p) - from;
        if (*p && offset < size)
            *p = to + offset;
    }
}

}  // extern "C"
