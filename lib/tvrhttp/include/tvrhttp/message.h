#ifndef TVRHTTP_MESSAGE_H
#define TVRHTTP_MESSAGE_H

/* The message record that requests and replies embed first: its state, the
 * one buffer that holds the head (start line and packed header store), the
 * stream it travels on, and the head parser and life cycle.
 *
 * Results are 0 for success and -1 for failure unless said otherwise. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <dmbus/sl/types.h>
#include <tvrhttp/api.h>

TVRHTTP_BEGIN_DECLS

typedef enum http_messageParseState TVRHTTP_INT_ENUM {
    HTTP_MSG_INIT = 0,
    HTTP_MSG_HEADER = 1,
    HTTP_MSG_BODY = 2,
    HTTP_MSG_DONE = 3,
    HTTP_MSG_SENT = 4,
    HTTP_MSG_ERROR = 5,
} http_messageParseState_t;

typedef enum http_messageMode TVRHTTP_INT_ENUM {
    HTTP_MSG_READ = 1,
    HTTP_MSG_WRITE = 2,
} http_messageMode_t;

typedef enum http_messageOwnerType TVRHTTP_INT_ENUM {
    HTTP_MSG_CLIENT = 1,
    HTTP_MSG_SERVER = 2,
} http_messageOwnerType_t;

typedef enum http_messageBodyType TVRHTTP_INT_ENUM {
    HTTP_BODY_UNKNOWN = 0, /* a Transfer-Encoding other than chunked */
    HTTP_BODY_NONE = 1,
    HTTP_BODY_NORMAL = 2, /* Content-Length bytes */
    HTTP_BODY_CLOSE = 3,  /* until the connection closes (replies only) */
    HTTP_BODY_CHUNKED = 4,
} http_messageBodyType_t;

enum http_messagePause TVRHTTP_INT_ENUM {
    HTTP_MSG_RESUME = 0,
    HTTP_MSG_PAUSE = 1,
    HTTP_MSG_TEMPORIZE = 2,
};

typedef enum http_messageType TVRHTTP_INT_ENUM {
    HTTP_MSG_REQUEST = 0,
    HTTP_MSG_REPLY = 1,
} http_messageType_t;

typedef struct http_version {
    uint8_t major;
    uint8_t minor;
} http_version_t;

typedef struct http_header http_header_t;

typedef struct http_message {
    http_messageParseState_t _state;
    char* _buffer;    /* the head; owned; NULL until the first growth */
    int _bufSize;
    FILE* _stream;    /* peer input (read) or output (write) stream; not owned */
    int _bufPos;      /* end of the bytes taken in */
    int _writePos;    /* end of the last complete line */
    int _linePos;     /* start of the current line */
    int _headerPos;   /* end of the header store */
    char* _hdrStart;  /* first header record, NULL while unset */
    char* _hdrEnd;    /* one past the last record, NULL while unset */
    char* _hdrCurrent; /* walk cursor, NULL when no walk is in progress */
    http_messageType_t type;
    http_version_t version;
    http_messageMode_t mode;
    int needMoreData; /* the last read stopped for want of input (EAGAIN) */
    FILE* body;       /* the open body stream, NULL when none */
    http_messageBodyType_t bodyType;
    void* owner;
    http_messageOwnerType_t ownerType;
    void* userData;
    peer_info_t* peer; /* not owned */
    uint8_t paused;    /* an http_messagePause value */
    /* Private, after the fields above. */
    uint16_t _errorStatus; /* status that answers a refused head, 0 if none */
    uint8_t _hosts;        /* Host records stored (up to 255) */
    uint8_t _framings;     /* Content-Length and Transfer-Encoding records stored (up to 255) */
    uint8_t _framed;       /* 1 + the framing of the stored head while known, else 0 */
    int _framingAt;        /* 1 + offset from _hdrStart of the first framing record, 0 if none */
    int _headRead;         /* bytes of the head read so far */
    uint64_t _bodyLength;  /* declared length of a HTTP_BODY_NORMAL body */
    uint64_t _bodyLimit;   /* bytes a received body may hold; 0: no bound (413 above it) */
    void* _bodySpare;      /* a closed body stream's state, kept for the next body; owned */
} http_message_t;

/* ---- Buffer and start line ---------------------------------------------- */

/* Grows the buffer by size bytes, at least 256. */
TVRHTTP_API int msg_grow(http_message_t* msg, size_t size);
/* Formats the start line, puts it in front of the buffer and parses it back
 * through the request or reply start-line hook. CR, LF and other controls
 * are refused. */
TVRHTTP_API int msg_setStatusLine(http_message_t* msg, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* Removes a leading line that ends in a line feed; a parsed start line holds
 * none, so this leaves such a message alone. */
TVRHTTP_API int msg_removeStatusLine(http_message_t* msg);

/* ---- Accessors and life cycle --------------------------------------------- */

TVRHTTP_API FILE* http_msgStream(http_message_t* msg);
TVRHTTP_API void http_msgStreamSet(http_message_t* msg, FILE* stream);
TVRHTTP_API void http_msgModeSet(http_message_t* msg, http_messageMode_t mode);
TVRHTTP_API void msg_setPeer(http_message_t* msg, peer_info_t* peer);
/* 1 when the framing of the message is anything but HTTP_BODY_NONE. */
TVRHTTP_API int http_msgHasBody(http_message_t* msg);
/* Ready for the next message on the same connection: state INIT, empty
 * head, version 0.0; an open body stream is closed without ending its
 * framing. The buffer stays allocated. */
TVRHTTP_API void http_msgReset(http_message_t* msg);
/* Frees the buffer and closes an open body stream. */
TVRHTTP_API void http_msgCleanup(http_message_t* msg);

/* The status a server answers a head that http_msgParse refused with: 400
 * (malformed or ambiguous framing), 414 (request line too long), 431 (a
 * header line or the head too large), 501 (unknown method), 505 (HTTP
 * major version other than 1); 0 when the last parse refused nothing. */
TVRHTTP_API int http_msgErrorStatus(const http_message_t* msg);
/* Limits on a received head, for every message of the process: one line
 * (default 8192 bytes) and the whole head (default 65536 bytes). 0 leaves a
 * limit as it is. */
TVRHTTP_API void http_msgHeadLimitsSet(size_t lineMax, size_t headMax);

/* ---- Header store -------------------------------------------------------- */

/* Stores one header line formatted from format ("Name: value"); an empty
 * value, a name that is not a token and CR, LF or NUL are refused. */
TVRHTTP_API int msg_setHeaderLine(http_message_t* msg, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* Stores the header name (taken literally) with the value formatted from
 * format. */
TVRHTTP_API int http_msgHeaderValueSetV(http_message_t* msg, const char* name, const char* format,
                                        va_list list);
TVRHTTP_API int http_msgHeaderValueSet(http_message_t* msg, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Stores the header name with an empty value. */
TVRHTTP_API int http_msgHeaderValueSetEmptyV(http_message_t* msg, const char* name);
/* Stores a typed header through the serializer of its code. */
TVRHTTP_API int http_msgHeaderSet(http_message_t* msg, http_header_t* hdr);

/* The walk: reset, then one record per step (-1 after the last, and the
 * next step starts again at the first). Names and values point into the
 * buffer (table names into headerStrings) and stay valid until the buffer
 * grows, is reset or freed. */
TVRHTTP_API void http_msgHeadersReset(http_message_t* msg);
TVRHTTP_API int msg_headersNext(http_message_t* msg, int* code, const char** name, const char** value);
TVRHTTP_API int http_msgHeadersNext(http_message_t* msg, const char** name, const char** value);

/* The value of the first header of that name (any letter case), or NULL. */
TVRHTTP_API const char* http_msgHeaderValue(http_message_t* msg, const char* name);
/* Fills the typed holder hdr (hdr->code set by the caller) from the first
 * header of its code: the factory's result, -1 when there is none. */
TVRHTTP_API int http_msgHeader(http_message_t* msg, http_header_t* hdr);

/* Writes every stored header and the empty line, flushes, state BODY. */
TVRHTTP_API int msg_headersSend(http_message_t* msg);

/* ---- Parser and life cycle ------------------------------------------------ */

/* Reads and handles the next line of the head. 0 when a line was handled or
 * the stream has no data for now (needMoreData 1); -1 when the message
 * failed (see http_msgErrorStatus) or is past its head. */
TVRHTTP_API int http_msgParse(http_message_t* msg);
/* Judges a failed transfer by its errno value: EAGAIN sets needMoreData and
 * gives 0; anything else puts the message in HTTP_MSG_ERROR and gives -1. */
TVRHTTP_API int msg_checkNeedMoreData(http_message_t* msg, int errnum);
/* Whether the message may carry a body when its headers give no framing: a
 * request never does; a reply does unless it is 1xx, 204, 304 or answers a
 * HEAD request. */
TVRHTTP_API int msg_hasBody(http_message_t* msg);
/* The body stream, opened on the first call; NULL on failure (errno ENOSYS
 * for an unknown coding, ENODATA without body). In write mode the head must
 * have been sent. */
TVRHTTP_API FILE* http_msgBody(http_message_t* msg);
/* Reads and drops the body that has arrived; closes it at its end. */
TVRHTTP_API int http_msgBodyDiscard(http_message_t* msg);
/* Finishes the message: closes the body (a read body must have arrived
 * whole), flushes, state DONE. -1 and HTTP_MSG_ERROR when the message
 * failed or cannot be finished. */
TVRHTTP_API int http_msgDone(http_message_t* msg);

TVRHTTP_END_DECLS

#endif
