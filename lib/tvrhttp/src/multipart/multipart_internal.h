// The multipart reader's internal interface.
#pragma once

#define TVRHTTP_MULTIPART_SHORT_NAMES
#include <tvrhttp/multipart.h>

#include <cstdio>

// The part body stream over the reader (read-only; every byte moved into
// it is counted in _given). Its buffer is the reader's _bodyBuffer, kept
// from part to part.
FILE* mp_openPartBody(http_msgMultipart_t* mp);
inline constexpr size_t partBodyBufferSize = 16384;
// A byte string for a trace line: control bytes and bytes from 0x80 up as
// \xHH.
void mp_printable(const char* bytes, size_t len, char* out, size_t outSize);
