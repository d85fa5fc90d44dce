#ifndef TVRHTTP_REQUEST_H
#define TVRHTTP_REQUEST_H

/* An HTTP request: a message with a method and a request target. */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <tvrhttp/api.h>
#include <tvrhttp/header.h>
#include <tvrhttp/message.h>
#include <tvrhttp/protocol.h>
#include <tvrhttp/uri.h>

TVRHTTP_BEGIN_DECLS

typedef struct http_request {
    http_message_t msg;       /* first: a request is its message */
    http_methodCode_t method; /* HTTP_METHOD_ERROR while none is set */
    http_uri_t uri;           /* points into the message buffer */
} http_request_t;

/* The record must be zero-filled; sets the message type only. */
TVRHTTP_API void http_requestInitialize(http_request_t* rq);
TVRHTTP_API http_request_t* http_requestCreate(void);
TVRHTTP_API void http_requestCleanup(http_request_t* rq);
TVRHTTP_API void http_requestDestroy(http_request_t* rq);
/* Ready for the next request on the connection; method and target are
 * cleared with the head. */
TVRHTTP_API void http_requestReset(http_request_t* rq);

/* Sets the start line from method, url and the message's version (1.1 when
 * none was set). A url that is empty or holds a blank or a control
 * character is refused. */
TVRHTTP_API int http_requestMethodSet(http_request_t* rq, http_methodCode_t method, const char* url);
/* Writes the request line (target escaped for the wire) and the headers. */
TVRHTTP_API int http_requestSend(http_request_t* rq);

TVRHTTP_API http_messageParseState_t http_requestState(http_request_t* rq);
TVRHTTP_API http_version_t* http_requestVersion(http_request_t* rq);
TVRHTTP_API void http_requestVersionSet(http_request_t* rq, uint8_t major, uint8_t minor);
TVRHTTP_API http_methodCode_t http_requestMethod(http_request_t* rq);
TVRHTTP_API const char* http_requestMethodString(http_request_t* rq);
TVRHTTP_API http_uri_t* http_requestURI(http_request_t* rq);
TVRHTTP_API const char* http_requestPath(http_request_t* rq);
TVRHTTP_API void* http_requestUserData(http_request_t* rq);
TVRHTTP_API void http_requestUserDataSet(http_request_t* rq, void* data);
TVRHTTP_API void* http_requestOwner(http_request_t* rq);
TVRHTTP_API peer_info_t* http_requestPeer(http_request_t* rq);
TVRHTTP_API void http_requestPeerSet(http_request_t* rq, peer_info_t* peer);
TVRHTTP_API int http_requestHeader(http_request_t* rq, http_header_t* header);
TVRHTTP_API int http_requestHeaderSet(http_request_t* rq, http_header_t* header);
TVRHTTP_API const char* http_requestHeaderValue(http_request_t* rq, const char* headerName);
TVRHTTP_API int http_requestHeaderValueSet(http_request_t* rq, const char* headerName, const char* value, ...)
    __attribute__((format(printf, 3, 4)));
TVRHTTP_API int http_requestHeaderEmptySet(http_request_t* rq, const char* headerName);
TVRHTTP_API void http_requestHeadersReset(http_request_t* rq);
TVRHTTP_API int http_requestHeadersNext(http_request_t* rq, const char** name, const char** value);
TVRHTTP_API FILE* http_requestStream(http_request_t* rq);
TVRHTTP_API void http_requestStreamSet(http_request_t* rq, FILE* stream);
TVRHTTP_API void http_requestModeSet(http_request_t* rq, http_messageMode_t mode);
TVRHTTP_API int http_requestParse(http_request_t* rq);
TVRHTTP_API bool http_requestNeedMoreData(http_request_t* rq);
TVRHTTP_API bool http_requestHasBody(http_request_t* rq);
TVRHTTP_API http_messageBodyType_t http_requestBodyType(http_request_t* rq);
TVRHTTP_API FILE* http_requestBody(http_request_t* rq);
TVRHTTP_API int http_requestBodyDiscard(http_request_t* rq);
TVRHTTP_API int http_requestDone(http_request_t* rq);

TVRHTTP_END_DECLS

#endif
