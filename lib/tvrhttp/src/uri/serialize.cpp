// Writing a target back for the wire.
#include "uri/uri_internal.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

// A query keeps its escapes ('%' stays raw); any other byte a query may not
// hold raw is escaped.
bool queryRaw(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c && strchr("-._~!$&'()*+,;=:@/?%", c);
}

}  // namespace

extern "C" {

TVRHTTP_API const char* http_uriQueryString(http_uri_t* uri)
{
    if (!uri)
        return nullptr;
    http_uriResetParameterIterator(uri);
    return uri->parameters;
}

TVRHTTP_API char* http_uriSerialize(http_uri_t* uri)
{
    if (!uri || !uri->path)
        return nullptr;
    http_uriResetParameterIterator(uri);
    size_t pathLen = strlen(uri->path);
    size_t queryLen = uri->parametersLength > 0 ? static_cast<size_t>(uri->parametersLength) : 0;
    // Worst case: every byte escaped, plus '?' and the terminator.
    char* out = static_cast<char*>(malloc(3 * (pathLen + queryLen) + 2));
    if (!out) {
        HT_ERROR(zone::uri, "unable to serialize uri: %m");
        return nullptr;
    }
    memcpy(out, uri->path, pathLen + 1);
    http_uriEncode(out, 3 * pathLen + 1);
    if (queryLen) {
        static const char hex[] = "0123456789ABCDEF";
        char* o = out + strlen(out);
        *o++ = '?';
        for (size_t i = 0; i < queryLen; ++i) {
            auto c = static_cast<unsigned char>(uri->parameters[i]);
            if (queryRaw(c)) {
                *o++ = static_cast<char>(c);
            } else {
                *o++ = '%';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 15];
            }
        }
        *o = '\0';
    }
    return out;
}

}  // extern "C"
