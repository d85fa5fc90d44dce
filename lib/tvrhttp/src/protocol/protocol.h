// Look-ups over the name tables, the status-code hash and the cookie date.
#pragma once

#include <tvrhttp/protocol.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

extern "C" {

// NULL for a code outside the table.
const char* prot_methodString(http_methodCode_t code);
// Exact, case-sensitive; HTTP_METHOD_ERROR for any other text.
http_methodCode_t prot_methodCode(const char* name);
uint8_t prot_statusCodeHash(http_statusCode_t code);
// NULL for 306, codes past the last of their class and codes outside 100-599.
const char* prot_statusCodeString(http_statusCode_t code);
// The decimal number at the start of text, as strtol reads it; no range check.
http_statusCode_t prot_statusCode(const char* text);
// NULL for a code outside the table; the sentinels for 0 and 52.
const char* prot_headerString(http_headerCode_t code);
// Any letter case; HTTP_HDR_CUSTOM for a name not in the table.
http_headerCode_t prot_headerCode(const char* name);
// The same for the n characters at name.
http_headerCode_t prot_headerCodeN(const char* name, size_t n);

// The cookie date "Thu, 01-Jan-1970 00:00:01 GMT", read and written as UTC
// with English day and month names whatever the process's locale.
time_t prot_parseDate(const char* text);
int prot_serializeDate(time_t t, char* buffer, size_t len);
int prot_serializeDateToStream(time_t t, FILE* stream);

}  // extern "C"
