// The one spelling of a decoded path that every check and look-up sees:
// dot segments removed (RFC 3986 5.2.4) and repeated slashes merged, so
// that "/./a", "//a" and "/x/../a" are all "/a".
#include "uri/uri_internal.h"

#include <cstring>

extern "C" bool uri_canonicalPath(char* path)
{
    if (path[0] != '/')
        return false;
    size_t out = 1;  // path[0, out) is done and ends with '/' unless a name ended the path
    const char* in = path + 1;
    while (*in) {
        if (*in == '/') {
            ++in;
            continue;
        }
        size_t len = strcspn(in, "/");
        bool last = in[len] == '\0';
        if (len == 1 && in[0] == '.') {
            in += len;
            continue;
        }
        if (len == 2 && in[0] == '.' && in[1] == '.') {
            // A dot-dot follows a slash: the name before that slash goes.
            if (out == 1)
                return false;
            --out;
            while (path[out - 1] != '/')
                --out;
            in += len;
            continue;
        }
        memmove(path + out, in, len);
        out += len;
        in += len;
        if (!last)
            path[out++] = '/';
    }
    path[out] = '\0';
    return true;
}
