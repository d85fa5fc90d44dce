#ifndef TVRHTTP_REPLY_H
#define TVRHTTP_REPLY_H

/* An HTTP reply: a message with a status code and a reason phrase, and the
 * generated HTML replies. */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <tvrhttp/api.h>
#include <tvrhttp/header.h>
#include <tvrhttp/message.h>
#include <tvrhttp/protocol.h>

TVRHTTP_BEGIN_DECLS

typedef struct http_reply {
    http_message_t message;       /* first: a reply is its message */
    http_statusCode_t statusCode; /* 0 while none is set */
    char* reasonPhrase;           /* into the message buffer or the phrase table; NULL while none */
    /* The method of the request this reply answers (HTTP_METHOD_ERROR when
     * unknown): a reply to HEAD has no body. */
    http_methodCode_t requestMethod;
} http_reply_t;

/* The record must be zero-filled; sets the message type only. */
TVRHTTP_API void http_replyInitialize(http_reply_t* rp);
TVRHTTP_API http_reply_t* http_replyCreate(void);
TVRHTTP_API void http_replyCleanup(http_reply_t* rp);
TVRHTTP_API void http_replyDestroy(http_reply_t* rp);
/* Ready for the next exchange; status code and phrase are cleared with the
 * head (the request method stays). */
TVRHTTP_API void http_replyReset(http_reply_t* rp);

/* Sets the status line; reasonPhrase NULL takes the table's phrase (empty
 * when there is none). The version is 1.1 when none was set. A code outside
 * 100-599 or a phrase with a control character is refused. */
TVRHTTP_API int http_replyStatusCodeSet(http_reply_t* rp, http_statusCode_t statusCode,
                                        const char* reasonPhrase);
/* Writes the status line and the headers. */
TVRHTTP_API int http_replySend(http_reply_t* rp);
/* A complete generated HTML reply for a status code (Content-Length
 * framing; no body for 1xx, 204, 304 and answers to HEAD). */
TVRHTTP_API int http_replyWithDefault(http_reply_t* rp, http_statusCode_t code);
/* A complete short reply for a client that is to come back later (429,
 * 503): a Retry-After of seconds (at least 1). 0 once done, -1 on failure. */
TVRHTTP_API int http_replyWithRetryAfter(http_reply_t* rp, http_statusCode_t code, unsigned seconds);
/* The same with a Location header formatted from fmt; a location with a
 * control character is refused, and the page shows it HTML-escaped. */
TVRHTTP_API int http_replyWithRedirect(http_reply_t* rp, http_statusCode_t code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Tells the reply which request method it answers. */
TVRHTTP_API void http_replyRequestMethodSet(http_reply_t* rp, http_methodCode_t method);

TVRHTTP_API http_messageParseState_t http_replyState(http_reply_t* rp);
TVRHTTP_API http_version_t* http_replyVersion(http_reply_t* rp);
TVRHTTP_API void http_replyVersionSet(http_reply_t* rp, uint8_t major, uint8_t minor);
TVRHTTP_API http_statusCode_t http_replyStatusCode(http_reply_t* rp);
TVRHTTP_API void* http_replyUserData(http_reply_t* rp);
TVRHTTP_API void http_replyUserDataSet(http_reply_t* rp, void* data);
TVRHTTP_API void* http_replyOwner(http_reply_t* rp);
TVRHTTP_API peer_info_t* http_replyPeer(http_reply_t* rp);
TVRHTTP_API void http_replyPeerSet(http_reply_t* rp, peer_info_t* peer);
TVRHTTP_API int http_replyHeader(http_reply_t* rp, http_header_t* header);
TVRHTTP_API int http_replyHeaderSet(http_reply_t* rp, http_header_t* header);
TVRHTTP_API const char* http_replyHeaderValue(http_reply_t* rp, const char* headerName);
TVRHTTP_API int http_replyHeaderValueSet(http_reply_t* rp, const char* headerName, const char* value, ...)
    __attribute__((format(printf, 3, 4)));
TVRHTTP_API void http_replyHeadersReset(http_reply_t* rp);
TVRHTTP_API int http_replyHeadersNext(http_reply_t* rp, const char** name, const char** value);
TVRHTTP_API FILE* http_replyStream(http_reply_t* rp);
TVRHTTP_API void http_replyStreamSet(http_reply_t* rp, FILE* stream);
TVRHTTP_API void http_replyModeSet(http_reply_t* rp, http_messageMode_t mode);
TVRHTTP_API int http_replyParse(http_reply_t* rp);
TVRHTTP_API bool http_replyNeedMoreData(http_reply_t* rp);
TVRHTTP_API bool http_replyHasBody(http_reply_t* rp);
TVRHTTP_API http_messageBodyType_t http_replyBodyType(http_reply_t* rp);
TVRHTTP_API FILE* http_replyBody(http_reply_t* rp);
TVRHTTP_API int http_replyBodyDiscard(http_reply_t* rp);
TVRHTTP_API int http_replyDone(http_reply_t* rp);

TVRHTTP_END_DECLS

#endif
