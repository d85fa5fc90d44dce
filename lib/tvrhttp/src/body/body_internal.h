// Body framing and the states of the body streams.
#pragma once

#include <tvrhttp/body.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Room of a body stream's own stdio buffer: one chunk on the write side.
inline constexpr size_t bodyBufferSize = 4096;

struct body_state_normal_t {
    http_message_t* msg;
    FILE* peer;     // the message's stream
    FILE* stream;   // this body stream
    uint64_t length; // declared length; meaningful when hasLength
    uint64_t read;   // bytes moved so far, read or written
    bool hasLength;  // false: the body ends when the connection closes
    bool writing;
    char buffer[bodyBufferSize];
};

enum body_chunked_states_t {
    BODY_CHUNKED_INIT = 0,
    BODY_CHUNKED_NEED_CHUNK_SIZE = 1,
    BODY_CHUNKED_NEED_CHUNK = 2,
    BODY_CHUNKED_NEED_CHUNK_EOL = 3,
    BODY_CHUNKED_DONE = 4,
    BODY_CHUNKED_ERROR = 5,
    BODY_CHUNKED_TRAILER = 6,  // after the last chunk: trailer lines, then the empty line
};

// A chunk-size line holds at most this many characters, CR LF included.
inline constexpr int chunkSizeLineMax = 256;

struct body_state_chunked_t {
    http_message_t* msg;
    FILE* peer;
    FILE* stream;
    body_chunked_states_t state;
    char chunkSizeStr[chunkSizeLineMax + 1]; // the size line so far, for the trace
    uint64_t chunkSize;  // bytes still to come of the current chunk
    int chunkSizeIndex;  // characters of the size line so far
    int digits;          // hexadecimal digits of the size so far
    int sizePhase;       // 0 digits, 1 extension, 2 after its CR, 3 blanks before ";"
    char* buffer;        // the read call's buffer
    size_t toread;
    size_t total;
    uint64_t received;   // chunk data announced so far, against the message's body limit
    int eol;             // characters of a CR LF seen so far
    int eof;             // the last chunk's size line has been read
    int trailerLine;     // characters of the current trailer line
    int trailerTotal;    // characters of all trailer lines
    int error;           // errno of the failure that ended the stream
    bool writing;
    bool traceInfo;      // info lines are written somewhere (during a read call)
    char iobuf[bodyBufferSize];
};

// Readies a new body stream: its stdio buffer, which lives in the stream's
// state block, as setvbuf with _IOFBF would give it, and its locking left
// to the caller (__fsetlocking).
void body_setupStream(FILE* stream, char* buffer, size_t size);

// The state of a body stream comes from the message's spare block when it
// has one, and goes back there when the stream closes: the messages of one
// connection reuse one block instead of a large allocation per body.
void* body_stateTake(http_message_t* msg);
void body_stateKeep(http_message_t* msg, void* state);

// The framing of msg and, for NORMAL, its declared length. -1 (traced, with
// _errorStatus 400) when the framing headers cannot be trusted.
int body_frame(http_message_t* msg, http_messageBodyType_t* type, uint64_t* length);
// A Content-Length of length was just stored as the head's only framing
// header: the framing is known without reading the store back.
void body_frameByLength(http_message_t* msg, uint64_t length);

FILE* body_fopen_normal(http_message_t* msg, FILE* peer, const char* mode, bool hasLength, uint64_t length);
FILE* body_fopen_chunked(http_message_t* msg, FILE* peer, const char* mode);
// Accepts and drops what is written: the body of a reply that may not have
// one (a reply to HEAD, 204, 304, 1xx), so that a program writes such
// replies as any other.
FILE* body_fopen_discard(http_message_t* msg, const char* mode);

// The chunked reader, a cookie read function.
ssize_t body_read_chunked(void* cookie, char* buffer, size_t size);

// Ends the read side of a body: the message fails when it is incomplete, so
// the rest of the body is never read as the next message.
void body_endRead(http_message_t* msg, bool complete);
