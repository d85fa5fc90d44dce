// The paths a server serves: one spelling per name. The proxy forwards
// only paths the static files would take.
#include "message/chars.h"
#include "uri/uri_internal.h"

extern "C" {

// Names as UTF-8 writes them: no control byte, and every byte from 0x80 up
// part of a well-formed sequence (no overlong form, no surrogate, nothing
// above U+10FFFF), so that one name has one spelling.
bool uri_pathNamesOneFile(const char* path)
{
    auto* p = reinterpret_cast<const unsigned char*>(path);
    while (*p) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return false;
            ++p;
            continue;
        }
        // The lead byte gives the length and the range of the next byte.
        int more;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0)
                lo = 0xa0;
            else if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0)
                lo = 0x90;
            else if (c == 0xf4)
                hi = 0x8f;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if (*p < lo || *p > hi)
                return false;
            lo = 0x80;
            hi = 0xbf;
        }
    }
    return true;
}

bool uri_pathDecodesAgain(const char* path)
{
    for (const char* p = path; *p; ++p)
        if (p[0] == '%' && tvrhttp::chars::hexValue(p[1]) >= 0 && tvrhttp::chars::hexValue(p[2]) >= 0)
            return true;
    return false;
}

}  // extern "C"
