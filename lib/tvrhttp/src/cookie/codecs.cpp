// The Cookie and Set-Cookie codecs, registered into the codec tables.
#include "cookie/cookie_internal.h"
#include "header/header_internal.h"
#include "protocol/protocol.h"
#include "trace.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

using namespace tvrhttp;

namespace {

// Reinterprets the dispatched header record as the cookie holder that embeds it; every cookie
// codec goes through here, so these codecs may only be registered for cookie header codes.
http_hdrCookie_t* holder(http_header_t* hdr)
{
    return reinterpret_cast<http_hdrCookie_t*>(hdr);
}

// Allocates a zeroed record and pushes it on the front of the holder's list, so the list runs in
// reverse parse order: "a=1; b=2" leaves b first. Name and value are stored as given, pointers
// into the parsed text that the record does not own; on allocation failure the list is unchanged.
http_cookie_t* newCookie(http_hdrCookie_t* h, char* name, char* value)
{
    auto* c = static_cast<http_cookie_t*>(calloc(1, sizeof(http_cookie_t)));
    if (!c) {
        HT_ERROR(zone::cookie, "unable to create cookie: %m");
        return nullptr;
    }
    c->name = name;
    c->value = value;
    c->next = h->cookies;
    h->cookies = c;
    return c;
}

// Applies one Set-Cookie attribute to the cookie; keys match case-insensitively, a repeated key
// overwrites the earlier one, and stored values point into the header text. Flags such as Secure
// are set even when they carry a value, and an Expires with no value leaves -1.
void attribute(http_cookie_t* c, const char* key, char* value)
{
    if (strcasecmp(key, "expires") == 0)
        c->expires = value ? prot_parseDate(value) : -1;
    else if (strcasecmp(key, "domain") == 0)
        c->domain = value;
    else if (strcasecmp(key, "path") == 0)
        c->path = value;
    else if (strcasecmp(key, "comment") == 0)
        c->comment = value;
    else if (strcasecmp(key, "commenturl") == 0)
        c->commentURL = value;
    else if (strcasecmp(key, "discard") == 0)
        c->discard = true;
    else if (strcasecmp(key, "max-age") == 0)
        c->maxAge = value;
    else if (strcasecmp(key, "secure") == 0)
        c->secure = true;
    else if (strcasecmp(key, "version") == 0)
        c->version = value;
    else if (strcasecmp(key, "httponly") == 0)
        c->httpOnly = true;
    else if (strcasecmp(key, "samesite") == 0) {
        // A SameSite with no value, or with any text other than Strict, Lax or None in any case,
        // leaves the cookie unset instead of refusing the header.
        c->sameSite = !value                         ? HTTP_COOKIE_SAMESITE_UNSET
                      : strcasecmp(value, "strict") == 0 ? HTTP_COOKIE_SAMESITE_STRICT
                      : strcasecmp(value, "lax") == 0    ? HTTP_COOKIE_SAMESITE_LAX
                      : strcasecmp(value, "none") == 0   ? HTTP_COOKIE_SAMESITE_NONE
                                                         : HTTP_COOKIE_SAMESITE_UNSET;
    }
    // "port" and attributes nobody knows are read and dropped.
}

// One Set-Cookie line per cookie: a user agent reads a second "name=value"
// of one line as an unknown attribute of the first cookie.
bool setCookieLine(std::string& line, const char* headerName, const http_cookie_t* c)
{
    // The whole line is rebuilt from the header name, so one string can be reused for every
    // cookie.
    line = headerName;
    line += ": ";
    line += c->name;
    line += '=';
    line += c->value ? c->value : "";
    // Only a positive time is written: zero from calloc means no Expires, while the 1 set by
    // http_cookieRemove gives a date one second after the epoch, which tells the agent to drop the
    // cookie.
    if (c->expires > 0) {
        char date[64];
        if (prot_serializeDate(c->expires, date, sizeof date) != 0) {
            HT_ERROR(zone::cookie, "unable to serialize set cookie expires");
            return false;
        }
        line += "; expires=";
        line += date;
    }
    const struct {
        const char* attribute;
        const char* value;
        const char* failure;
    } texts[] = {{"; domain=", c->domain, "unable to serialize cookie domain: %m"},
                 {"; path=", c->path, "unable to serialize cookie path: %m"},
                 {"; Max-Age=", c->maxAge, "unable to serialize set cookie: %m"}};
    for (const auto& t : texts) {
        if (!t.value)
            continue;
        // A value failing cookie_attributeOk is refused rather than written, since a ';' or
        // control character would add attributes or break the line; errno is set so that %m in the
        // logged message reads as an invalid argument.
        if (!cookie_attributeOk(t.value)) {
            errno = EINVAL;
            HT_ERROR(zone::cookie, "%s", t.failure);
            return false;
        }
        line += t.attribute;
        line += t.value;
    }
    if (c->secure)
        line += "; Secure";
    if (c->httpOnly)
        line += "; HttpOnly";
    // Indexed by the SameSite value, so the entries must keep the enum's order with UNSET at index
    // zero; the range test keeps other values from indexing past the table.
    static const char* const sameSite[] = {nullptr, "Strict", "Lax", "None"};
    if (c->sameSite > HTTP_COOKIE_SAMESITE_UNSET && c->sameSite <= HTTP_COOKIE_SAMESITE_NONE) {
        line += "; SameSite=";
        line += sameSite[c->sameSite];
    }
    return true;
}

}  // namespace

extern "C" {

// Parses a request Cookie value such as "a=1; b=2" into records whose strings point into the value
// text, one per item split at ';'. Nothing is freed first, so a second call adds to the list; the
// first allocation failure returns -1 and keeps the records already made.
TVRHTTP_API int cookie_hdrFactoryCookie(http_header_t* hdr, char* value)
{
    http_hdrCookie_t* h = holder(hdr);
    HT_INFO(zone::cookie, "loading cookies from");
    char *key, *v, *save = nullptr;
    // p is the value only on the first turn; after that the splitter continues from save.
    for (char* p = value; utils_keyvalue(p, &key, &v, &save, ';') == 1; p = nullptr) {
        HT_INFO(zone::cookie, "parsed cookie %s", v ? key : "");
        if (!newCookie(h, key, v))
            return -1;
    }
    return 0;
}

TVRHTTP_API int cookie_hdrSerializeCookie(http_header_t* hdr, http_message_t* msg)
{
    // Writes every record into one Cookie line, walking from the head, so pairs come out in list
    // order, the reverse of parse order; a null value is written as empty. std::string growth can
    // throw, which becomes -1 with ENOMEM because the callers are C.
    http_hdrCookie_t* h = holder(hdr);
    try {
        std::string line = prot_headerString(hdr->code);
        line += ": ";
        for (http_cookie_t* c = h->cookies; c; c = c->next) {
            HT_INFO(zone::cookie, "setting cookie %s", c->name);
            // The separator goes before every pair but the first, so a single cookie gives
            // "Cookie: a=1".
            if (c != h->cookies)
                line += "; ";
            line += c->name;
            line += '=';
            line += c->value ? c->value : "";
        }
        return msg_setHeaderLine(msg, "%s", line.c_str());
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::cookie, "unable to serialize cookie: %m");
        return -1;
    }
}

TVRHTTP_API void cookie_hdrFreeCookie(http_header_t* hdr)
{
    cookie_freeList(holder(hdr));
}

// RFC 6265 5.2: the first pair is the cookie, every other item an attribute
// of it.
TVRHTTP_API int cookie_hdrFactorySetCookie(http_header_t* hdr, char* value)
{
    http_hdrCookie_t* h = holder(hdr);
    // The old list is dropped first, so parsing into a reused holder replaces its cookie rather
    // than adding to it.
    cookie_freeList(h);
    char *key, *v, *save = nullptr;
    // The first item must carry a value; otherwise the header is refused and the holder stays
    // empty.
    if (utils_keyvalue(value, &key, &v, &save, ';') != 1 || !v)
        return -1;
    http_cookie_t* c = newCookie(h, hdr_trimValue(key), hdr_trimValue(v));
    if (!c)
        return -1;
    HT_INFO(zone::cookie, "parsed cookie %s", c->name);
    // Every later item, trimmed, is an attribute of that one cookie; the loop ends when the
    // splitter yields no more items.
    while (utils_keyvalue(nullptr, &key, &v, &save, ';') == 1)
        attribute(c, hdr_trimValue(key), v ? hdr_trimValue(v) : nullptr);
    return 0;
}

TVRHTTP_API int cookie_hdrSerializeSetCookie(http_header_t* hdr, http_message_t* msg)
{
    http_hdrCookie_t* h = holder(hdr);
    const char* name = prot_headerString(hdr->code);
    try {
        std::string line;
        // One Set-Cookie line per record, in list order; a record with no name or a refused
        // attribute stops the walk with -1, and lines already added to the message stay there.
        for (http_cookie_t* c = h->cookies; c; c = c->next) {
            HT_INFO(zone::cookie, "setting cookie %s", c->name ? c->name : "");
            if (!c->name || !setCookieLine(line, name, c))
                return -1;
            if (msg_setHeaderLine(msg, "%s", line.c_str()) != 0) {
                HT_ERROR(zone::cookie, "unable to set header line");
                return -1;
            }
        }
        return 0;
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::cookie, "unable to serialize set cookie: %m");
        return -1;
    }
}

TVRHTTP_API void cookie_hdrFreeSetCookie(http_header_t* hdr)
{
    cookie_freeList(holder(hdr));
}

}  // extern "C"

namespace {
// These objects are constructed when the library loads and fill the table slots; Set-Cookie2
// shares the Set-Cookie codecs, so both parse into the same holder layout.
const hdr_codecRegistration cookieCodec(HTTP_HDR_COOKIE, cookie_hdrFactoryCookie, cookie_hdrSerializeCookie,
                                        cookie_hdrFreeCookie);
const hdr_codecRegistration setCookieCodec(HTTP_HDR_SET_COOKIE, cookie_hdrFactorySetCookie,
                                           cookie_hdrSerializeSetCookie, cookie_hdrFreeSetCookie);
const hdr_codecRegistration setCookie2Codec(HTTP_HDR_SET_COOKIE_2, cookie_hdrFactorySetCookie,
                                            cookie_hdrSerializeSetCookie, cookie_hdrFreeSetCookie);
}  // namespace
