// The request record, its life cycle and the hooks the message layer calls.
#include "message/chars.h"
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "request/request_internal.h"
#include "trace.h"
#include "uri/uri_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

http_request_t* asRequest(http_message_t* msg)
{
    // Valid only when msg is the message at the start of an http_request_t, as with every hook
    // registered below.
    return reinterpret_cast<http_request_t*>(msg);
}

void forget(http_message_t* msg)
{
    http_request_t* rq = asRequest(msg);
    // The URI's resources are released first and its fields zeroed after, so no pointer into the
    // old buffer survives a reset.
    uri_forget(&rq->uri);
    memset(&rq->uri, 0, sizeof rq->uri);
    // HTTP_METHOD_ERROR means "no start line": http_requestMethodSet then removes no old line, and
    // http_requestSend refuses to send.
    rq->method = HTTP_METHOD_ERROR;
}

const msg_typeHooks hooks = {rq_factory, rq_grow, rq_hasBody, forget};
const msg_typeRegistration registration(HTTP_MSG_REQUEST, &hooks);

}  // namespace

extern "C" {

int rq_factory(http_message_t* msg, char* method, char* target)
{
    http_request_t* rq = asRequest(msg);
    msg->type = HTTP_MSG_REQUEST;
    // Cleared before any check, so every failure below leaves the request with no method.
    rq->method = HTTP_METHOD_ERROR;
    http_methodCode_t code = prot_methodCode(method);
    if (code == HTTP_METHOD_ERROR) {
        HT_NOTICE(zone::request, "unknown method: %s", method);
        // A word of token characters that is not in the method table gets 501. Anything else gets
        // 400.
        msg->_errorStatus = chars::isTokenText(method) ? HTTP_SC_NOT_IMPLEMENTED : HTTP_SC_BAD_REQUEST;
        return -1;
    }
    if (http_uriParse(&rq->uri, target) != 0) {
        msg->_errorStatus = HTTP_SC_BAD_REQUEST;
        return -1;
    }
    rq->method = code;
    return 0;
}

int rq_grow(http_message_t* msg, size_t size)
{
    auto from = reinterpret_cast<uintptr_t>(msg->_buffer);
    auto oldSize = static_cast<size_t>(msg->_bufSize);
    if (msg_grow(msg, size) != 0)
        return -1;
    // msg_grow may move the buffer, so every URI pointer that fell in the old buffer is shifted to
    // the same offset in the new one.
    uri_move(&asRequest(msg)->uri, from, oldSize, msg->_buffer);
    return 0;
}

int rq_hasBody(http_message_t*)
{
    // RFC 9112 6.3: a request without framing headers has no body; an
    // until-close body would swallow the next request.
    return 0;
}

TVRHTTP_API void http_requestInitialize(http_request_t* rq)
{
    if (rq)
        rq->msg.type = HTTP_MSG_REQUEST;
}

TVRHTTP_API http_request_t* http_requestCreate(void)
{
    // calloc leaves every field zero, including the version, which defaultVersion later turns into
    // 1.1.
    auto* rq = static_cast<http_request_t*>(calloc(1, sizeof(http_request_t)));
    if (!rq) {
        HT_ERROR(zone::wsproxy, "unable to allocate request: %m");
        return nullptr;
    }
    http_requestInitialize(rq);
    return rq;
}

TVRHTTP_API void http_requestCleanup(http_request_t* rq)
{
    if (rq)
        http_msgCleanup(&rq->msg);
}

TVRHTTP_API void http_requestDestroy(http_request_t* rq)
{
    if (!rq)
        return;
    http_requestCleanup(rq);
    free(rq);
}

TVRHTTP_API void http_requestReset(http_request_t* rq)
{
    if (rq)
        http_msgReset(&rq->msg);
}

}  // extern "C"
