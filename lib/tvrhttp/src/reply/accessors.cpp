// Reply accessors: each forwards to the reply or its message.
#include "reply/reply_internal.h"
#include "server/server_internal.h"

#include <cstdarg>

extern "C" {

TVRHTTP_API http_messageParseState_t http_replyState(http_reply_t* rp)
{
    // Every accessor here accepts a null reply and answers with a fixed fallback: HTTP_MSG_ERROR
    // here, otherwise null pointers, status 0, -1 for int results and false for bools.
    return rp ? rp->message._state : HTTP_MSG_ERROR;
}

TVRHTTP_API http_version_t* http_replyVersion(http_reply_t* rp)
{
    // The pointer is into the reply's own message, so a caller about to reset the reply copies the
    // value first, as proxy_failTarget does.
    return rp ? &rp->message.version : nullptr;
}

TVRHTTP_API void http_replyVersionSet(http_reply_t* rp, uint8_t major, uint8_t minor)
{
    if (rp)
        rp->message.version = {major, minor};
}

TVRHTTP_API http_statusCode_t http_replyStatusCode(http_reply_t* rp)
{
    return rp ? rp->statusCode : static_cast<http_statusCode_t>(0);
}

TVRHTTP_API void http_replyRequestMethodSet(http_reply_t* rp, http_methodCode_t method)
{
    if (rp) {
        rp->requestMethod = method;
        // Clearing _framed drops the framing decided for the old method, since framing depends on
        // which method the reply answers (a reply to HEAD carries no body).
        rp->message._framed = 0;
    }
}

TVRHTTP_API void* http_replyUserData(http_reply_t* rp)
{
    return rp ? rp->message.userData : nullptr;
}

TVRHTTP_API void http_replyUserDataSet(http_reply_t* rp, void* data)
{
    if (rp)
        rp->message.userData = data;
}

TVRHTTP_API void* http_replyOwner(http_reply_t* rp)
{
    return rp ? rp->message.owner : nullptr;
}

TVRHTTP_API peer_info_t* http_replyPeer(http_reply_t* rp)
{
    return rp ? rp->message.peer : nullptr;
}

TVRHTTP_API void http_replyPeerSet(http_reply_t* rp, peer_info_t* peer)
{
    if (rp)
        msg_setPeer(&rp->message, peer);
}

TVRHTTP_API int http_replyHeader(http_reply_t* rp, http_header_t* header)
{
    return rp ? http_msgHeader(&rp->message, header) : -1;
}

TVRHTTP_API int http_replyHeaderSet(http_reply_t* rp, http_header_t* header)
{
    return rp ? http_msgHeaderSet(&rp->message, header) : -1;
}

TVRHTTP_API const char* http_replyHeaderValue(http_reply_t* rp, const char* headerName)
{
    return rp ? http_msgHeaderValue(&rp->message, headerName) : nullptr;
}

TVRHTTP_API int http_replyHeaderValueSet(http_reply_t* rp, const char* headerName, const char* value, ...)
{
    if (!rp)
        return -1;
    va_list list;
    va_start(list, value);
    // value is a printf format, and the arguments after it are passed on as a va_list; for example
    // ("Retry-After", "%u", 30) stores 30. A null reply returns before va_start.
    int rc = http_msgHeaderValueSetV(&rp->message, headerName, value, list);
    va_end(list);
    return rc;
}

TVRHTTP_API void http_replyHeadersReset(http_reply_t* rp)
{
    if (rp)
        http_msgHeadersReset(&rp->message);
}

TVRHTTP_API int http_replyHeadersNext(http_reply_t* rp, const char** name, const char** value)
{
    // The walk starts from the position set by http_replyHeadersReset; proxy_copyHeaders likewise
    // resets the message before walking it.
    return rp ? http_msgHeadersNext(&rp->message, name, value) : -1;
}

TVRHTTP_API FILE* http_replyStream(http_reply_t* rp)
{
    return rp ? http_msgStream(&rp->message) : nullptr;
}

TVRHTTP_API void http_replyStreamSet(http_reply_t* rp, FILE* stream)
{
    if (rp)
        http_msgStreamSet(&rp->message, stream);
}

TVRHTTP_API void http_replyModeSet(http_reply_t* rp, http_messageMode_t mode)
{
    if (rp)
        http_msgModeSet(&rp->message, mode);
}

TVRHTTP_API int http_replyParse(http_reply_t* rp)
{
    return rp ? http_msgParse(&rp->message) : -1;
}

TVRHTTP_API bool http_replyNeedMoreData(http_reply_t* rp)
{
    return rp && rp->message.needMoreData;
}

TVRHTTP_API bool http_replyHasBody(http_reply_t* rp)
{
    return rp && http_msgHasBody(&rp->message);
}

TVRHTTP_API http_messageBodyType_t http_replyBodyType(http_reply_t* rp)
{
    // A null reply reports HTTP_BODY_UNKNOWN, which proxy_handleServerReply treats as a body it
    // cannot frame and answers with 502.
    return rp ? rp->message.bodyType : HTTP_BODY_UNKNOWN;
}

TVRHTTP_API FILE* http_replyBody(http_reply_t* rp)
{
    return rp ? http_msgBody(&rp->message) : nullptr;
}

TVRHTTP_API int http_replyBodyDiscard(http_reply_t* rp)
{
    return rp ? http_msgBodyDiscard(&rp->message) : -1;
}

TVRHTTP_API int http_replyDone(http_reply_t* rp)
{
    if (!rp)
        return -1;
    // srv_replyFinished runs only when the message ended with 0; otherwise the nonzero code is
    // returned, and proxy_handleServerReplyDone then cuts the requester.
    int rc = http_msgDone(&rp->message);
    if (rc == 0)
        srv_replyFinished(rp);
    return rc;
}

}  // extern "C"
