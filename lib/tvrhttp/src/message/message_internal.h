// The message unit's internal interface, and the hooks through which it
// reaches what depends on the kind of message and on the body framing.
// Those units register themselves when the library is loaded, so that the
// message layer depends on none of them.
#pragma once

#include <tvrhttp/message.h>
#include <tvrhttp/protocol.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" {

// What differs between requests and replies.
struct msg_typeHooks {
    // The start line's words, cut in place (request: method and target;
    // reply: status code and reason phrase). 0, or -1 when refused: the hook
    // traces why and sets _errorStatus.
    int (*factory)(http_message_t* msg, char* first, char* second);
    // Grows the buffer with msg_grow and moves the owner's pointers into it.
    int (*grow)(http_message_t* msg, size_t size);
    // Whether a message whose headers give no framing has a body that ends
    // when the connection closes (msg_hasBody).
    int (*hasBody)(http_message_t* msg);
    // The buffer was emptied or freed: drop the owner's pointers into it.
    void (*forget)(http_message_t* msg);
};
void msg_setTypeHooks(http_messageType_t type, const msg_typeHooks* hooks);

// Body framing and streams.
struct msg_bodyHooks {
    // The framing of a complete head; -1 with _errorStatus set when it
    // cannot be trusted (both Content-Length and Transfer-Encoding, an
    // invalid or repeated Content-Length, several Transfer-Encodings).
    int (*framing)(http_message_t* msg, http_messageBodyType_t* framing);
    FILE* (*open)(http_message_t* msg, FILE* stream, const char* mode);
};
void msg_setBodyHooks(const msg_bodyHooks* hooks);

int msg_growAndKeep(http_message_t* msg, size_t size);
// Formats one line at _writePos and makes it the current line (terminated,
// from _linePos to _writePos - 1).
int msg_lineSetV(http_message_t* msg, const char* format, va_list list);
// Exactly "HTTP/" DIGIT "." DIGIT; a major other than 1 is refused (505).
int msg_parseVersion(http_message_t* msg, char* version);
// Stores one header line that stands in the buffer at or after the store's
// end, in place (see store.cpp for what is refused).
int msg_parseHeaderLine(http_message_t* msg, char* line, bool emptyValueAllowed);
// The same for a line of len bytes (no NUL among them), in the buffer at or
// after the store's end, or anywhere outside the buffer.
int msg_storeHeaderLine(http_message_t* msg, const char* line, size_t len, bool emptyValueAllowed);
// The same for a line of the parser that no one has checked for NUL yet:
// a refused line that holds one is refused for that.
int msg_storeReceivedLine(http_message_t* msg, const char* line, size_t len, bool emptyValueAllowed, bool nulUnchecked);
// A header of the table with a value the library made itself (digits, a
// fixed word; no CR, LF or NUL): stored without the checks of a line, and
// traced as a stored line is.
int msg_storeOwnHeader(http_message_t* msg, http_headerCode_t code, const char* value, size_t len);
// Parses a start line in place through the type's factory and places the
// header store right behind it.
int msg_parseStatusLine(http_message_t* msg, char* line);
// The same for a line of len bytes (no NUL among them).
int msg_parseStartLine(http_message_t* msg, char* line, size_t len);

// Closes an open body stream without ending its framing (the message is
// abandoned, not finished).
void msg_abandonBody(http_message_t* msg);
// Sets _errorStatus (when none is set yet) and the message to ERROR.
void msg_refuse(http_message_t* msg, int status);

// The received-head limits, as http_msgHeadLimitsSet leaves them.
extern size_t msg_lineLimit;
extern size_t msg_headLimit;

}  // extern "C"

// Read on every line of every head: no call.
inline size_t msg_lineMax()
{
    return msg_lineLimit;
}
inline size_t msg_headMax()
{
    return msg_headLimit;
}

// The packed store's records: [code][value]NUL, or [HTTP_HDR_CUSTOM][name]NUL
// [value]NUL. The record after rec, and rec's value.
inline char* msg_recordAfter(char* rec)
{
    char* p = rec + 1;
    if (static_cast<unsigned char>(*rec) == HTTP_HDR_CUSTOM)
        p += strlen(p) + 1;
    return p + strlen(p) + 1;
}
inline char* msg_recordValue(char* rec)
{
    char* p = rec + 1;
    return static_cast<unsigned char>(*rec) == HTTP_HDR_CUSTOM ? p + strlen(p) + 1 : p;
}

// The hooks of the message's kind (NULL when none is registered), and the
// body hooks.
const msg_typeHooks* msg_typeHooksOf(const http_message_t* msg);
const msg_bodyHooks* msg_bodyHooksGet();
// Calls the forget hook of the message's kind.
void msg_forgetOwner(http_message_t* msg);

// Registration when the library is loaded:
// `const msg_typeRegistration registration(HTTP_MSG_REQUEST, &hooks);`
struct msg_typeRegistration {
    msg_typeRegistration(http_messageType_t type, const msg_typeHooks* hooks) { msg_setTypeHooks(type, hooks); }
};
struct msg_bodyRegistration {
    explicit msg_bodyRegistration(const msg_bodyHooks* hooks) { msg_setBodyHooks(hooks); }
};
