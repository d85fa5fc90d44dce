#ifndef TVRHTTP_COOKIE_H
#define TVRHTTP_COOKIE_H

/* Cookies: the Cookie header a client sends and the Set-Cookie header (one
 * cookie per header line) a server sends, with their typed holder.
 *
 * Its structures hold time_t, 64 bits on every target: a 32-bit build of the
 * library and of its users defines _TIME_BITS=64 and _FILE_OFFSET_BITS=64
 * (the pkg-config file's Cflags give them). */

#include <stdbool.h>
#include <time.h>

#include <tvrhttp/api.h>
#include <tvrhttp/header.h>
#include <tvrhttp/message.h>

TVRHTTP_BEGIN_DECLS

typedef enum http_cookieSameSite TVRHTTP_INT_ENUM {
    HTTP_COOKIE_SAMESITE_UNSET = 0,
    HTTP_COOKIE_SAMESITE_STRICT = 1,
    HTTP_COOKIE_SAMESITE_LAX = 2,
    HTTP_COOKIE_SAMESITE_NONE = 3,
} http_cookieSameSite_t;

typedef struct http_cookie {
    char* name;
    char* value; /* NULL when the item had no '=' (or for a removal) */
    char* domain;
    char* comment;
    char* commentURL;
    bool discard;
    char* maxAge; /* the attribute's text */
    bool secure;
    char* version;
    time_t expires; /* 0 not given, -1 unreadable */
    char* path;
    struct http_cookie* next;
    bool httpOnly;
    http_cookieSameSite_t sameSite;
} http_cookie_t;

/* One holder for Cookie (code 19) and Set-Cookie / Set-Cookie2 (41, 42). It
 * owns its records; the texts of parsed records point into header.value,
 * those given to http_cookieSet stay the caller's. */
typedef struct http_hdrCookie {
    http_header_t header;
    char* buffer; /* unused */
    http_cookie_t* cookies; /* newest first */
} http_hdrCookie_t;
typedef http_hdrCookie_t http_hdrSetCookie_t;

TVRHTTP_API void http_hdrCookieInitialize(http_hdrCookie_t* hdr);
TVRHTTP_API void http_hdrCookieCleanup(http_hdrCookie_t* hdr);
TVRHTTP_API void http_hdrSetCookieInitialize(http_hdrSetCookie_t* hdr);
TVRHTTP_API void http_hdrSetCookieCleanup(http_hdrSetCookie_t* hdr);

/* The value of the first record of that name (exact), that is the last
 * occurrence in the header text; NULL when there is none. */
TVRHTTP_API const char* http_cookieGet(http_hdrCookie_t* hdr, const char* name);
/* Adds a cookie to set; the texts are borrowed until the holder is written
 * and cleaned up. A name that is not a token, a value with characters a
 * cookie may not hold (blank, '"' other than around it, ',', ';', '\',
 * controls) or a path with ';' or controls is refused with -1. The record
 * is the holder's first (hdr->cookies), where Secure, HttpOnly and SameSite
 * can be set. */
TVRHTTP_API int http_cookieSet(http_hdrSetCookie_t* hdr, const char* name, const char* value,
                               const char* path, time_t expires);
/* Adds a cookie that makes the client drop name. */
TVRHTTP_API int http_cookieRemove(http_hdrSetCookie_t* hdr, const char* name);

/* The codecs of the Cookie and Set-Cookie slots of the codec tables. */
TVRHTTP_API int cookie_hdrFactoryCookie(http_header_t* hdr, char* value);
TVRHTTP_API int cookie_hdrSerializeCookie(http_header_t* hdr, http_message_t* msg);
TVRHTTP_API void cookie_hdrFreeCookie(http_header_t* hdr);
TVRHTTP_API int cookie_hdrFactorySetCookie(http_header_t* hdr, char* value);
TVRHTTP_API int cookie_hdrSerializeSetCookie(http_header_t* hdr, http_message_t* msg);
TVRHTTP_API void cookie_hdrFreeSetCookie(http_header_t* hdr);

TVRHTTP_END_DECLS

#endif
