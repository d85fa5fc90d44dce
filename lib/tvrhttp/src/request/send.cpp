// Setting a request's start line and sending its head.
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "request/request_internal.h"
#include "trace.h"

#include <cstdlib>

using namespace tvrhttp;

namespace {

// A target with a blank or a control character would parse back as another
// target, or as several lines.
bool urlOk(const char* url)
{
    // An empty target would leave the start line with two blanks in a row.
    if (!*url)
        return false;
    for (; *url; ++url) {
        auto c = static_cast<unsigned char>(*url);
        // For example, "/a b" fails at the blank (0x20) and "/x\r\n" fails at the CR. A byte of
        // 0x80 or above passes.
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

void defaultVersion(http_message_t* msg)
{
    // Version 0.0 means "not set". Both setting the start line and sending use 1.1 in that case.
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
}

}  // namespace

extern "C" {

TVRHTTP_API int http_requestMethodSet(http_request_t* rq, http_methodCode_t method, const char* url)
{
    if (!rq)
        return -1;
    int m = static_cast<int>(method);
    // Only methods strictly between HTTP_METHOD_ERROR and HTTP_METHOD_COUNT are accepted, so both
    // bounds and any out-of-table value are refused.
    if (m <= HTTP_METHOD_ERROR || m >= HTTP_METHOD_COUNT || !url || !urlOk(url)) {
        HT_ERROR(zone::request, "unable to set status line");
        return -1;
    }
    http_message_t* msg = &rq->msg;
    defaultVersion(msg);
    // A start line is removed only when one was set before, which a set method shows.
    if (rq->method != HTTP_METHOD_ERROR && msg_removeStatusLine(msg) != 0)
        return -1;
    if (msg_setStatusLine(msg, "%s %s HTTP/%u.%u", prot_methodString(method), url, msg->version.major,
                          msg->version.minor) != 0) {
        HT_ERROR(zone::request, "unable to set status line");
        return -1;
    }
    return 0;
}

TVRHTTP_API int http_requestSend(http_request_t* rq)
{
    if (!rq)
        return -1;
    http_message_t* msg = &rq->msg;
    HT_INFO(zone::request, "sending request");
    // The target is rebuilt from the parsed URI, not taken from the stored start line. It is heap
    // memory, freed below on both outcomes.
    char* target = rq->method != HTTP_METHOD_ERROR ? http_uriSerialize(&rq->uri) : nullptr;
    if (!target) {
        HT_ERROR(zone::request, "unable to serialize uri");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    defaultVersion(msg);
    int rc = 0;
    if (!msg->_stream || fprintf(msg->_stream, "%s %s HTTP/%u.%u\r\n", prot_methodString(rq->method), target,
                                 msg->version.major, msg->version.minor) < 0) {
        HT_ERROR(zone::request, "unable to send request line");
        rc = -1;
    } else if (msg_headersSend(msg) != 0) {
        HT_ERROR(zone::request, "unable to send request headers");
        rc = -1;
    }
    free(target);
    // On success the message moves to the body state. After any write failure it ends in
    // HTTP_MSG_ERROR.
    msg->_state = rc == 0 ? HTTP_MSG_BODY : HTTP_MSG_ERROR;
    return rc;
}

}  // extern "C"
