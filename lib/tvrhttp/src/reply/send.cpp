// Setting a reply's status line and sending its head.
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "reply/reply_internal.h"
#include "trace.h"

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

char* putNumber(char* at, unsigned n)
{
    char digits[12];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    size_t len = static_cast<size_t>(digits + sizeof digits - p);
    memcpy(at, p, len);
    return at + len;
}

// "HTTP/1.1 200 " (the phrase follows), at most 24 bytes.
char* putStatusStart(char* at, const http_version_t& v, unsigned code)
{
    memcpy(at, "HTTP/", 5);
    at += 5;
    // The usual case, one digit each and a code of three, without loops.
    if (v.major <= 9 && v.minor <= 9 && code >= 100 && code <= 999) {
        at[0] = static_cast<char>('0' + v.major);
        at[1] = '.';
        at[2] = static_cast<char>('0' + v.minor);
        at[3] = ' ';
        at[4] = static_cast<char>('0' + code / 100);
        at[5] = static_cast<char>('0' + code / 10 % 10);
        at[6] = static_cast<char>('0' + code % 10);
        at[7] = ' ';
        return at + 8;
    }
    at = putNumber(at, v.major);
    *at++ = '.';
    at = putNumber(at, v.minor);
    *at++ = ' ';
    at = putNumber(at, code);
    *at++ = ' ';
    return at;
}

void appendStatusLine(std::string& out, const http_version_t& v, unsigned code, const char* phrase)
{
    char line[48];
    char* at = putStatusStart(line, v, code);
    out.append(line, static_cast<size_t>(at - line)).append(phrase);
}

// A head that fits goes out from the stack; a larger one is put together
// in a string.
constexpr size_t headRoom = 2048;

// The text a head is put together in before it goes out in one write: one
// pass through the stream and the connection's queue instead of one per
// piece. Kept from reply to reply (one loop, one thread).
std::string& headText()
{
    static thread_local std::string text;
    text.clear();
    return text;
}

// Whether the reason phrase lives in the message's buffer (a status line
// set with the caller's phrase, or received).
bool phraseInBuffer(const http_reply_t* rp)
{
    const http_message_t* msg = &rp->message;
    auto at = reinterpret_cast<uintptr_t>(rp->reasonPhrase);
    auto from = reinterpret_cast<uintptr_t>(msg->_buffer);
    return rp->reasonPhrase && msg->_buffer && at - from < static_cast<uintptr_t>(msg->_bufSize);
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
        out.append("\r\n", 2);
        http_msgHeadersReset(msg);
        const char *name, *value;
        while (msg_headersNext(msg, nullptr, &name, &value) == 0)
            out.append(name).append(": ", 2).append(value).append("\r\n", 2);
        out.append("\r\n", 2);
    } catch (...) {
        http_msgHeadersReset(msg);
        return false;
    }
    return true;
}

size_t rp_formatHeadInto(http_reply_t* rp, char* out, size_t room)
{
    http_message_t* msg = &rp->message;
    if (rp->statusCode == 0 || room < 32)
        return 0;
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
    char* at = putStatusStart(out, msg->version, static_cast<unsigned>(rp->statusCode));
    const char* end = out + room;
    auto put = [&](const char* text, size_t len) {
        if (static_cast<size_t>(end - at) < len)
            return false;
        memcpy(at, text, len);
        at += len;
        return true;
    };
    const char* phrase = rp->reasonPhrase ? rp->reasonPhrase : "";
    if (!put(phrase, strlen(phrase)) || !put("\r\n", 2))
        return 0;
    http_msgHeadersReset(msg);
    for (char* rec = msg->_hdrStart; rec && msg->_hdrEnd && rec < msg->_hdrEnd;) {
        auto code = static_cast<unsigned char>(*rec);
        const char* name = code == HTTP_HDR_CUSTOM ? rec + 1 : prot_headerString(static_cast<http_headerCode_t>(code));
        size_t nameLen = strlen(name);
        const char* value = code == HTTP_HDR_CUSTOM ? rec + 1 + nameLen + 1 : rec + 1;
        size_t valueLen = strlen(value);
        if (!put(name, nameLen) || !put(": ", 2) || !put(value, valueLen) || !put("\r\n", 2))
            return 0;
        rec = const_cast<char*>(value) + valueLen + 1;
    }
    if (!put("\r\n", 2))
        return 0;
    return static_cast<size_t>(at - out);
}

int rp_sendFormatted(http_reply_t* rp, const char* data, size_t len)
{
    http_message_t* msg = &rp->message;
    if (!msg->_stream) {
        HT_ERROR(zone::reply, "unable to send reply status line");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    // A server connection's own output stream (opened when it was
    // accepted) is unbuffered and only puts what it is given in the
    // connection's queue: the bytes go there at once.
    bool queued = msg->ownerType == HTTP_MSG_SERVER && msg->peer && msg->_stream == peer_outStream(msg->peer, false);
    if (queued ? !peer_write(msg->peer, data, len)
               : fwrite(data, 1, len, msg->_stream) != len || fflush(msg->_stream) != 0) {
        HT_ERROR(zone::reply, "unable to send reply headers");
        msg->_state = HTTP_MSG_ERROR;
        return -1;
    }
    msg->_state = HTTP_MSG_BODY;
    return 0;
}

int rp_sendHead(http_reply_t* rp, const char* body, size_t bodyLen)
{
    http_message_t* msg = &rp->message;
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
    if (msg->_stream && bodyLen < headRoom) {
        char buf[headRoom];
        size_t n = rp_formatHeadInto(rp, buf, sizeof buf);
        if (n && n + bodyLen <= sizeof buf) {
            if (bodyLen)
                memcpy(buf + n, body, bodyLen);
            return rp_sendFormatted(rp, buf, n + bodyLen);
        }
    }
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
    if (msg->version.major == 0 && msg->version.minor == 0)
        msg->version = {1, 1};
    // The phrase of the table needs no copy: the status stays in the record
    // until the head is written. A line set earlier with a phrase of the
    // caller's goes the long way, to be replaced.
    if (!reasonPhrase && !phraseInBuffer(rp)) {
        const char* known = prot_statusCodeString(statusCode);
        rp->statusCode = statusCode;
        rp->reasonPhrase = const_cast<char*>(known ? known : "");
        msg->_framed = 0;  // the status decides whether there is a body
        if (msg->_writePos == 0)
            msg->_state = HTTP_MSG_HEADER;
        return 0;
    }
    if (!reasonPhrase)
        reasonPhrase = prot_statusCodeString(statusCode);
    if (!reasonPhrase)
        reasonPhrase = "";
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
