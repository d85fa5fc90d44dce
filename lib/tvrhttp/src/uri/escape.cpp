// Percent-decoding and escaping.
#include "message/chars.h"
#include "uri/uri_internal.h"

#include <cstdint>
#include <cstring>

using namespace tvrhttp;

namespace {

// The byte of the escape at p ("%XY"), or -1 when p does not start one.
int escapeAt(const char* p)
{
    if (p[0] != '%')
        return -1;
    int hi = chars::hexValue(p[1]);
    if (hi < 0)
        return -1;
    int lo = chars::hexValue(p[2]);
    return lo < 0 ? -1 : hi << 4 | lo;
}

// Bytes a path segment may hold raw: unreserved, sub-delims except '&' and
// '=' (written escaped, as the library always has), ':', '@' and '/'.
bool pathRaw(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return strchr("-._~!$'()*+,;:@/", c) && c != '\0';
}

}  // namespace

extern "C" {

bool http_uriDecode(char* text)
{
    char* out = text;
    for (const char* in = text; *in;) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        int byte = escapeAt(in);
        if (byte <= 0)
            return false;
        *out++ = static_cast<char>(byte);
        in += 3;
    }
    *out = '\0';
    return true;
}

void uri_decodeParameter(char* text)
{
    char* out = text;
    for (const char* in = text; *in;) {
        int byte = escapeAt(in);
        if (byte > 0) {
            *out++ = static_cast<char>(byte);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

int http_uriEncode(char* text, size_t capacity)
{
    size_t len = strlen(text), need = len + 1;
    for (size_t i = 0; i < len; ++i)
        if (!pathRaw(static_cast<unsigned char>(text[i])))
            need += 2;
    if (need > capacity)
        return -1;
    // From the end backwards, so that the text is rewritten in place.
    static const char hex[] = "0123456789ABCDEF";
    char* out = text + need - 1;
    *out = '\0';
    for (size_t i = len; i-- > 0;) {
        auto c = static_cast<unsigned char>(text[i]);
        if (pathRaw(c)) {
            *--out = static_cast<char>(c);
        } else {
            *--out = hex[c & 15];
            *--out = hex[c >> 4];
            *--out = '%';
        }
    }
    return 0;
}

}  // extern "C"
