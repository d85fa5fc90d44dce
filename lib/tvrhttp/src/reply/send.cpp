// Setting a reply's status line and sending its head.
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "reply/reply_internal.h"
#include "trace.h"

using namespace tvrhttp;

extern "C" {

TVRHTTP_API int http_replyStatusCodeSet(http_reply_t* rp, http_statusCode_t statusCode, const char* reasonPhrase)
{
    if (!rp)
        return -1;
    http_message_t* msg = &rp->message;
    int code = static_cast<int>(statusCode);
    if (code < 100 || code > 599) {
        HT_ERROR(zone::reply, "unable to set status line");
        return -1;
    }
    if (!reasonPhrase)
        reasonPhrase = prot_statusCodeString(statusCode);
    if (!reasonPhrase)
        reasonPhrase = "";
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
    if (rp->statusCode != 0 && msg_removeStatusLine(msg) != 0)
        return -1;
    if (msg_setStatusLine(msg, "HTTP/%u.%u %u %s", msg->version.major, msg->version.minor,
                          static_cast<unsigned>(statusCode), reasonPhrase) != 0) {
        HT_ERROR(zone::reply, "unable to set status line");
        return -1;
    }
    return 0;
}

TVRHTTP_API int http_replySend(http_reply_t* rp)
{
    if (!rp)
        return -1;
    http_message_t* msg = &rp->message;
    HT_INFO(zone::reply, "sending reply");
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
    if (rp->statusCode == 0 || !msg->_stream ||
        fprintf(msg->_stream, "HTTP/%u.%u %u %s\r\n", msg->version.major, msg->version.minor,
                static_cast<unsigned>(rp->statusCode), rp->reasonPhrase ? rp->reasonPhrase : "") < 0) {
        HT_ERROR(zone::reply, "unable to send reply status line");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    if (msg_headersSend(msg) != 0) {
        HT_ERROR(zone::reply, "unable to send reply headers");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    msg->_state = HTTP_MSG_BODY;
    return 0;
}

}  // extern "C"
