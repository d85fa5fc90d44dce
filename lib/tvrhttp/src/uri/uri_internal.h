// The URI unit's own helpers, shared by its files and the request unit.
#pragma once

#include <tvrhttp/uri.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Decodes a path in place: every '%' must start two hexadecimal digits, and
// "%00" is refused (it would cut the path). false leaves the text partly
// decoded.
bool http_uriDecode(char* text);
// Makes a decoded path canonical in place: dot segments removed, repeated
// slashes merged, a trailing slash kept ("/a/." and "/a/b/.." are "/a/").
// false for a path that does not start with '/' or climbs above the root.
bool uri_canonicalPath(char* path);
// Whether a decoded path names a file in one spelling only: no control
// byte, and every byte from 0x80 up part of a well-formed UTF-8 sequence
// (no overlong form, no surrogate, nothing above U+10FFFF).
bool uri_pathNamesOneFile(const char* path);
// Whether a decoded path still holds an escape ("%2e" from "%252e"): one
// more decoding, as a target may do, would read another path.
bool uri_pathDecodesAgain(const char* path);
// Decodes a parameter name or value in place; escapes that are malformed or
// stand for NUL are kept as they are.
void uri_decodeParameter(char* text);
// Escapes text in place for a path on the wire, within capacity bytes
// (terminator included); -1 and the text unchanged when it would not fit.
int http_uriEncode(char* text, size_t capacity);
// Drops the iterator state without writing to the text, which may no
// longer hold what was parsed (a reset or freed message buffer).
void uri_forget(http_uri_t* uri);
// Moves every pointer of uri that pointed into the buffer that started at
// address from (size bytes) to the same offset from to; from is an address
// only, the buffer may be gone.
void uri_move(http_uri_t* uri, uintptr_t from, size_t size, char* to);

}  // extern "C"
