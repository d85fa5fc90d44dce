// Setting a reply's status line and sending its head.
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "reply/reply_internal.h"
#include "trace.h"

#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

void appendNumber(std::string& out, unsigned n)
{
    char digits[12];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, static_cast<size_t>(digits + sizeof digits - p));
}

// "HTTP/1.1 200 OK" without the line end.
void appendStatusLine(std::string& out, const http_version_t& v, unsigned code, const char* phrase)
{
    out.append("HTTP/");
    appendNumber(out, v.major);
    out.push_back('.');
    appendNumber(out, v.minor);
    out.push_back(' ');
    appendNumber(out, code);
    out.push_back(' ');
    out.append(phrase);
}

// The text a head is put together in before it goes out in one write: one
// pass through the stream and the connection's queue instead of one per
// piece. Kept from reply to reply (one loop, one thread).
std::string& headText()
{
    static thread_local std::string text;
    text.clear();
    return text;
}

}  // namespace

bool rp_formatHead(http_reply_t* rp, std::string& out)
{
    http_message_t* msg = &rp->message;
    if (rp->statusCode == 0)
        return false;
    try {
        appendStatusLine(out, msg->version, static_cast<unsigned>(rp->statusCode),
                         rp->reasonPhrase ? rp->reasonPhrase : "");
        out.append("\r\n");
        http_msgHeadersReset(msg);
        const char *name, *value;
        while (msg_headersNext(msg, nullptr, &name, &value) == 0) {
            out.append(name).append(": ").append(value).append("\r\n");
        }
        out.append("\r\n");
    } catch (...) {
        http_msgHeadersReset(msg);
        return false;
    }
    return true;
}

int rp_sendHead(http_reply_t* rp, const char* body, size_t bodyLen)
{
    http_message_t* msg = &rp->message;
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
    std::string& text = headText();
    if (!msg->_stream || !rp_formatHead(rp, text)) {
        HT_ERROR(zone::reply, "unable to send reply status line");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    try {
        if (bodyLen)
            text.append(body, bodyLen);
    } catch (...) {
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), msg->_stream) != text.size() || fflush(msg->_stream) != 0) {
        HT_ERROR(zone::reply, "unable to send reply headers");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    msg->_state = HTTP_MSG_BODY;
    return 0;
}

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
    std::string& line = headText();
    int rc = -1;
    try {
        appendStatusLine(line, msg->version, static_cast<unsigned>(code), reasonPhrase);
        rc = msg_setStatusLine(msg, "%s", line.c_str());
    } catch (...) {
    }
    if (rc != 0) {
        HT_ERROR(zone::reply, "unable to set status line");
        return -1;
    }
    return 0;
}

TVRHTTP_API int http_replySend(http_reply_t* rp)
{
    if (!rp)
        return -1;
    HT_INFO(zone::reply, "sending reply");
    return rp_sendHead(rp, nullptr, 0);
}

}  // extern "C"
