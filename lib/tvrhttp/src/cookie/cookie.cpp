// Cookie holders and the calls that read one cookie or set one.
#include "cookie/cookie_internal.h"
#include "header/header_internal.h"
#include "message/chars.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

bool cookie_nameOk(const char* name)
{
    // A null name is refused here, whereas the value and attribute checks need non-null text from
    // their callers.
    return name && chars::isTokenText(name);
}

bool cookie_valueOk(const char* value)
{
    size_t len = strlen(value);
    // One pair of surrounding quotes is allowed and skipped: "\"abc\"" checks abc, while a lone
    // '"' has length 1, is checked as is and refused; an empty value passes.
    if (len >= 2 && value[0] == '"' && value[len - 1] == '"') {
        ++value;
        len -= 2;
    }
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        // cookie-octet: no control, blank, '"', ',', ';', '\' or non-ASCII.
        if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\')
            return false;
    }
    return true;
}

bool cookie_attributeOk(const char* value)
{
    for (; *value; ++value) {
        auto c = static_cast<unsigned char>(*value);
        // Blanks and bytes above 0x7e pass; only control characters, DEL and ';' are refused.
        if (c < 0x20 || c == 0x7f || c == ';')
            return false;
    }
    return true;
}

void cookie_freeList(http_hdrCookie_t* hdr)
{
    // Frees records only; names, values and attribute texts point into header text or caller
    // strings that the holder does not own.
    for (http_cookie_t* c = hdr->cookies; c;) {
        http_cookie_t* next = c->next;
        free(c);
        c = next;
    }
    hdr->cookies = nullptr;
}

extern "C" {

TVRHTTP_API void http_hdrCookieInitialize(http_hdrCookie_t* hdr)
{
    if (!hdr)
        return;
    memset(hdr, 0, sizeof *hdr);
    hdr->header.code = HTTP_HDR_COOKIE;
}

TVRHTTP_API void http_hdrSetCookieInitialize(http_hdrSetCookie_t* hdr)
{
    if (!hdr)
        return;
    memset(hdr, 0, sizeof *hdr);
    hdr->header.code = HTTP_HDR_SET_COOKIE;
}

TVRHTTP_API void http_hdrCookieCleanup(http_hdrCookie_t* hdr)
{
    if (!hdr)
        return;
    // The registered free run by http_hdrCleanup frees the list again, which does nothing since it
    // is already empty; http_hdrCleanup then marks the code HTTP_HDR_ERROR.
    cookie_freeList(hdr);
    http_hdrCleanup(&hdr->header);
}

TVRHTTP_API void http_hdrSetCookieCleanup(http_hdrSetCookie_t* hdr)
{
    http_hdrCookieCleanup(hdr);
}

TVRHTTP_API const char* http_cookieGet(http_hdrCookie_t* hdr, const char* name)
{
    if (!hdr || !name)
        return nullptr;
    // The first match from the head wins, which is the cookie added or parsed last; names compare
    // case-sensitively.
    for (http_cookie_t* c = hdr->cookies; c; c = c->next)
        if (c->name && strcmp(c->name, name) == 0)
            return c->value;
    HT_INFO(zone::cookie, "unable to fetch cookie %s", name);
    return nullptr;
}

TVRHTTP_API int http_cookieSet(http_hdrSetCookie_t* hdr, const char* name, const char* value, const char* path,
                               time_t expires)
{
    if (!hdr || !name)
        return -1;
    HT_INFO(zone::cookie, "setting cookie %s", name);
    // Each of these would let the caller's text add attributes or headers.
    if (!cookie_nameOk(name) || (value && !cookie_valueOk(value)) || (path && !cookie_attributeOk(path))) {
        errno = EINVAL;
        HT_ERROR(zone::cookie, "unable to create cookie: %m");
        return -1;
    }
    // A holder left in the error state, by cleanup or by a failed allocation here, is reset to an
    // empty Set-Cookie holder so it can be used again.
    if (hdr->header.code == HTTP_HDR_ERROR) {
        cookie_freeList(hdr);
        hdr->header.code = HTTP_HDR_SET_COOKIE;
    }
    auto* c = static_cast<http_cookie_t*>(calloc(1, sizeof(http_cookie_t)));
    if (!c) {
        HT_ERROR(zone::cookie, "unable to create cookie: %m");
        // On allocation failure the whole list is dropped and the holder marked as an error, so
        // the next successful call starts from an empty list.
        cookie_freeList(hdr);
        hdr->header.code = HTTP_HDR_ERROR;
        return -1;
    }
    // The caller's strings are kept, not copied, so they must outlive the holder's serialization
    // and cleanup.
    c->name = const_cast<char*>(name);
    c->value = const_cast<char*>(value);
    c->path = const_cast<char*>(path);
    c->expires = expires;
    c->next = hdr->cookies;
    hdr->cookies = c;
    return 0;
}

TVRHTTP_API int http_cookieRemove(http_hdrSetCookie_t* hdr, const char* name)
{
    // Removal is a Set-Cookie with no value and expires 1, which serializes as "name=" followed by
    // a past Expires date.
    return http_cookieSet(hdr, name, nullptr, nullptr, 1);
}

}  // extern "C"
