// The cookie unit's checks of what goes into a Set-Cookie line.
#pragma once

#include <tvrhttp/cookie.h>

// A cookie name: a token (RFC 6265 4.1.1).
bool cookie_nameOk(const char* name);
// A cookie value: cookie-octets, optionally inside double quotes.
bool cookie_valueOk(const char* value);
// An attribute value (path, domain, max-age): no control character and no
// ';', which would start another attribute.
bool cookie_attributeOk(const char* value);
// Frees every record of the holder's list.
void cookie_freeList(http_hdrCookie_t* hdr);
