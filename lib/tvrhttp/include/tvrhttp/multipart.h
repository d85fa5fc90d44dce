#ifndef TVRHTTP_MULTIPART_H
#define TVRHTTP_MULTIPART_H

/* The multipart reader: splits a multipart body into its parts while it
 * arrives. Each part's head is parsed into an embedded request record and
 * handed to partHandler; its body is a stream of its own, handed to
 * partBodyHandler, that ends at the next delimiter. The reader never
 * blocks: the driver returns when the message's body has no data for now
 * and is called again when more has come (for a server request, from the
 * server's requestBodyHandler). */

#include <stddef.h>
#include <stdio.h>

#include <tvrhttp/api.h>
#include <tvrhttp/message.h>
#include <tvrhttp/request.h>

TVRHTTP_BEGIN_DECLS

/* The reader's states. Their short names (INIT, BOUNDARY, ...) clash with
 * common macros: they are declared only when TVRHTTP_MULTIPART_SHORT_NAMES
 * is defined before this header. */
typedef enum multipartStates TVRHTTP_INT_ENUM {
    HTTP_MULTIPART_INIT = 0,       /* the first boundary is expected */
    HTTP_MULTIPART_BOUNDARY = 1,   /* a delimiter was read; its two bytes follow */
    HTTP_MULTIPART_NEEDBOUND = 2,  /* in a part body, a delimiter match pending */
    HTTP_MULTIPART_HEADER = 3,     /* a part's head is being parsed */
    HTTP_MULTIPART_BODY = 4,       /* in a part body */
    HTTP_MULTIPART_BODYBUFFER = 5, /* handing out the bytes of a failed match */
    HTTP_MULTIPART_END = 6,        /* the closing delimiter was read; its line end follows */
    HTTP_MULTIPART_FINI = 7,       /* the multipart body is complete */
    HTTP_MULTIPART_ERROR = 8,
} multipartStates_t;

#ifdef TVRHTTP_MULTIPART_SHORT_NAMES
#ifdef __cplusplus
static const multipartStates_t INIT = HTTP_MULTIPART_INIT;
static const multipartStates_t BOUNDARY = HTTP_MULTIPART_BOUNDARY;
static const multipartStates_t NEEDBOUND = HTTP_MULTIPART_NEEDBOUND;
static const multipartStates_t HEADER = HTTP_MULTIPART_HEADER;
static const multipartStates_t BODY = HTTP_MULTIPART_BODY;
static const multipartStates_t BODYBUFFER = HTTP_MULTIPART_BODYBUFFER;
static const multipartStates_t END = HTTP_MULTIPART_END;
static const multipartStates_t FINI = HTTP_MULTIPART_FINI;
static const multipartStates_t ERROR = HTTP_MULTIPART_ERROR;
#else
enum {
    INIT = HTTP_MULTIPART_INIT,
    BOUNDARY = HTTP_MULTIPART_BOUNDARY,
    NEEDBOUND = HTTP_MULTIPART_NEEDBOUND,
    HEADER = HTTP_MULTIPART_HEADER,
    BODY = HTTP_MULTIPART_BODY,
    BODYBUFFER = HTTP_MULTIPART_BODYBUFFER,
    END = HTTP_MULTIPART_END,
    FINI = HTTP_MULTIPART_FINI,
    ERROR = HTTP_MULTIPART_ERROR,
};
#endif
#endif

/* A part's head is complete (its headers are in the message's store);
 * negative: the reader fails. */
typedef int (*http_msgMultipartPartHandler_t)(http_message_t* part);
/* The part's body can be read from body: read until it ends (a read of 0)
 * or would block (-1, EAGAIN), or pause; never close it. Negative: the
 * reader fails. */
typedef int (*http_msgMultipartPartBodyHandler_t)(http_message_t* part, FILE* body);

/* At most this many parts per message (the head of each part is bounded by
 * the message head limits). */
#define HTTP_MULTIPART_MAX_PARTS 1000

typedef struct http_msgMultipart {
    http_message_t* msg;    /* the message whose body is read; not owned */
    FILE* stream;           /* its body stream */
    http_request_t part;    /* the current part; its message's owner is the reader */
    multipartStates_t state;
    char* boundary;         /* "\r\n--" and the boundary parameter */
    size_t boundLen;
    size_t left;            /* bytes still to read of a fixed-size token */
    size_t done;            /* bytes of it read, from the start of buffer */
    char* buffer;           /* boundLen bytes */
    char* boundaryIdx;      /* next delimiter byte handed out as body data */
    char* boundaryMatch;    /* next delimiter byte expected */
    http_msgMultipartPartHandler_t partHandler;
    http_msgMultipartPartBodyHandler_t partBodyHandler;
    /* Private. */
    unsigned _parts;
    unsigned long long _given; /* part body bytes handed out */
    char* _bodyBuffer;         /* the part body stream's buffer */
} http_msgMultipart_t;

/* Prepares mp for msg's body (msg's head parsed; Content-Type multipart
 * with a boundary). Both handlers are NULL afterwards. 0 or -1. */
TVRHTTP_API int http_msgMultipartInitialize(http_msgMultipart_t* mp, http_message_t* msg);
/* Reads as far as the data allows: 0 when it stops for want of data, paused,
 * or in FINI; -1 when a step fails or the reader is in ERROR. */
TVRHTTP_API int http_msgMultipartHandleRead(http_msgMultipart_t* mp);
/* For a server request: pauses its reading. -1 for a reply. */
TVRHTTP_API int http_msgMultipartPause(http_msgMultipart_t* mp);
/* For a server request: resumes, then drives what has arrived. -1 for a
 * reply. */
TVRHTTP_API int http_msgMultipartResume(http_msgMultipart_t* mp);
TVRHTTP_API http_message_t* http_msgMultipartMessage(http_msgMultipart_t* mp);
/* Releases what the reader holds; mp itself is the caller's. */
TVRHTTP_API void http_msgMultipartCleanup(http_msgMultipart_t* mp);

TVRHTTP_END_DECLS

#endif
