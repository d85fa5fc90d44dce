// Request accessors: each forwards to the request or its message.
#include "protocol/protocol.h"
#include "request/request_internal.h"

#include <cstdarg>

extern "C" {

TVRHTTP_API http_messageParseState_t http_requestState(http_request_t* rq)
{
    // A null request reads as HTTP_MSG_ERROR, the same as a message whose parsing failed.
    return rq ? rq->msg._state : HTTP_MSG_ERROR;
}

TVRHTTP_API http_version_t* http_requestVersion(http_request_t* rq)
{
    return rq ? &rq->msg.version : nullptr;
}

TVRHTTP_API void http_requestVersionSet(http_request_t* rq, uint8_t major, uint8_t minor)
{
    // The version is stored without any range check. If it is left at 0.0, the send paths use 1.1.
    if (rq)
        rq->msg.version = {major, minor};
}

TVRHTTP_API http_methodCode_t http_requestMethod(http_request_t* rq)
{
    return rq ? rq->method : HTTP_METHOD_ERROR;
}

TVRHTTP_API const char* http_requestMethodString(http_request_t* rq)
{
    // With a null request, the string for HTTP_METHOD_ERROR is returned rather than null.
    return prot_methodString(rq ? rq->method : HTTP_METHOD_ERROR);
}

TVRHTTP_API http_uri_t* http_requestURI(http_request_t* rq)
{
    return rq ? &rq->uri : nullptr;
}

TVRHTTP_API const char* http_requestPath(http_request_t* rq)
{
    return rq ? rq->uri.path : nullptr;
}

TVRHTTP_API void* http_requestUserData(http_request_t* rq)
{
    return rq ? rq->msg.userData : nullptr;
}

TVRHTTP_API void http_requestUserDataSet(http_request_t* rq, void* data)
{
    if (rq)
        rq->msg.userData = data;
}

// The owner is set by whoever takes the request. For a server connection it is the http_server_t,
// with ownerType HTTP_MSG_SERVER.
TVRHTTP_API void* http_requestOwner(http_request_t* rq)
{
    return rq ? rq->msg.owner : nullptr;
}

TVRHTTP_API peer_info_t* http_requestPeer(http_request_t* rq)
{
    return rq ? rq->msg.peer : nullptr;
}

TVRHTTP_API void http_requestPeerSet(http_request_t* rq, peer_info_t* peer)
{
    // Goes through msg_setPeer instead of assigning the field, so the message layer sees every
    // peer change.
    if (rq)
        msg_setPeer(&rq->msg, peer);
}

TVRHTTP_API int http_requestHeader(http_request_t* rq, http_header_t* header)
{
    return rq ? http_msgHeader(&rq->msg, header) : -1;
}

TVRHTTP_API int http_requestHeaderSet(http_request_t* rq, http_header_t* header)
{
    return rq ? http_msgHeaderSet(&rq->msg, header) : -1;
}

TVRHTTP_API const char* http_requestHeaderValue(http_request_t* rq, const char* headerName)
{
    return rq ? http_msgHeaderValue(&rq->msg, headerName) : nullptr;
}

// The arguments after value are handed on as a va_list, together with value, to
// http_msgHeaderValueSetV. A null request returns -1 without touching them.
TVRHTTP_API int http_requestHeaderValueSet(http_request_t* rq, const char* headerName, const char* value, ...)
{
    if (!rq)
        return -1;
    va_list list;
    va_start(list, value);
    int rc = http_msgHeaderValueSetV(&rq->msg, headerName, value, list);
    va_end(list);
    return rc;
}

TVRHTTP_API int http_requestHeaderEmptySet(http_request_t* rq, const char* headerName)
{
    return rq ? http_msgHeaderValueSetEmptyV(&rq->msg, headerName) : -1;
}

TVRHTTP_API void http_requestHeadersReset(http_request_t* rq)
{
    // Rewinds the header walk that http_requestHeadersNext advances. The position is kept in the
    // message, so a walk should start with this call.
    if (rq)
        http_msgHeadersReset(&rq->msg);
}

TVRHTTP_API int http_requestHeadersNext(http_request_t* rq, const char** name, const char** value)
{
    return rq ? http_msgHeadersNext(&rq->msg, name, value) : -1;
}

TVRHTTP_API FILE* http_requestStream(http_request_t* rq)
{
    return rq ? http_msgStream(&rq->msg) : nullptr;
}

TVRHTTP_API void http_requestStreamSet(http_request_t* rq, FILE* stream)
{
    if (rq)
        http_msgStreamSet(&rq->msg, stream);
}

TVRHTTP_API void http_requestModeSet(http_request_t* rq, http_messageMode_t mode)
{
    if (rq)
        http_msgModeSet(&rq->msg, mode);
}

TVRHTTP_API int http_requestParse(http_request_t* rq)
{
    return rq ? http_msgParse(&rq->msg) : -1;
}

TVRHTTP_API bool http_requestNeedMoreData(http_request_t* rq)
{
    // A null request reads as "no more data needed" rather than as an error.
    return rq && rq->msg.needMoreData;
}

TVRHTTP_API bool http_requestHasBody(http_request_t* rq)
{
    // A null request has no body. For a request, a body also needs framing headers, since
    // rq_hasBody gives 0.
    return rq && http_msgHasBody(&rq->msg);
}

TVRHTTP_API http_messageBodyType_t http_requestBodyType(http_request_t* rq)
{
    return rq ? rq->msg.bodyType : HTTP_BODY_UNKNOWN;
}

TVRHTTP_API FILE* http_requestBody(http_request_t* rq)
{
    return rq ? http_msgBody(&rq->msg) : nullptr;
}

TVRHTTP_API int http_requestBodyDiscard(http_request_t* rq)
{
    return rq ? http_msgBodyDiscard(&rq->msg) : -1;
}

TVRHTTP_API int http_requestDone(http_request_t* rq)
{
    // Forwards to http_msgDone. A null request gives -1.
    return rq ? http_msgDone(&rq->msg) : -1;
}

}  // extern "C"
