// Shared services of the codecs and the authentication: the key=value
// tokenizer, base64, random bytes and strings.
#pragma once

#include <cstddef>

extern "C" {

// Yields the next item of a text cut at delimiter, in place, strtok_r-style:
// the first call passes the text, later calls NULL and the same savePtr. An
// item's key starts after its leading blanks and ends at its first '=';
// value is the rest of the item (NULL without '='). A delimiter or '='
// inside a double-quoted string (with '\' escapes) does not count. 1 with
// key and value set, 0 at the end of the text.
int utils_keyvalue(char* str, char** key, char** value, char** savePtr, char delimiter);

// Standard base64 (RFC 4648, '=' padding, no line breaks) of len bytes into
// a new text; 0, or -1 with *dst NULL.
int utils_base64Encode(const void* src, size_t len, char** dst);
// Decodes len characters of padded base64 into a new zero-filled buffer of
// len bytes (1 for an empty text); *dstLen (when given) gets the decoded
// length. Any character outside the alphabet, padding anywhere but at the
// end, or a text whose length is not a multiple of four is refused: -1 with
// *dst NULL.
int utils_base64Decode(const char* src, size_t len, char** dst, size_t* dstLen);

// n bytes from the kernel's random source; false when it gives none.
bool utils_randomBytes(void* buffer, size_t n);

// n letters and digits from the kernel's random source, then a terminator
// (the buffer holds n + 1 bytes); 0, or -1 for a NULL buffer, a negative n
// or no randomness.
int utils_generateRandomString(char* strToGenerate, int strSizeToGenerate);

}  // extern "C"
