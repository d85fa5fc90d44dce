// Reading the head of a message, one line per call, from a stream that may
// run dry at any byte.
#include "message/message_internal.h"
#include "message/stream_peek.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <dmbus/sl/peer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// The partial message is gone: its buffer is freed, and whatever pointed
// into it is dropped with it. The status of a refusal survives for the
// server's answer.
int failureExit(http_message_t* msg, int status, int err)
{
    free(msg->_buffer);
    msg->_buffer = nullptr;
    msg->_bufSize = 0;
    http_msgReset(msg);
    msg->_errorStatus = static_cast<uint16_t>(status);
    errno = err;
    return -1;
}

int refusal(http_message_t* msg, int fallback)
{
    int status = msg->_errorStatus ? msg->_errorStatus : fallback;
    return failureExit(msg, status, status == 414 || status == 431 ? EMSGSIZE : EBADMSG);
}

// The head is complete: checks that span headers, then the framing.
int headEnd(http_message_t* msg)
{
    if (msg->type == HTTP_MSG_REQUEST) {
        // Two Host headers let two servers see two different targets.
        if (msg->_hosts > 1) {
            HT_NOTICE(zone::message, "unable to parse message: more than one Host header");
            return refusal(msg, HTTP_SC_BAD_REQUEST);
        }
        // RFC 9112 3.2: a 1.1 request names its host.
        if (msg->_hosts == 0 && msg->version.minor >= 1) {
            HT_NOTICE(zone::message, "unable to parse message: HTTP/1.1 request without Host");
            return refusal(msg, HTTP_SC_BAD_REQUEST);
        }
    }
    const msg_bodyHooks* body = msg_bodyHooksGet();
    http_messageBodyType_t framing = HTTP_BODY_NONE;
    if (!body || body->framing(msg, &framing) != 0)
        return refusal(msg, HTTP_SC_BAD_REQUEST);
    msg->bodyType = framing;
    // A body declared larger than the receiver takes is refused with its
    // head, before anybody stores a byte of it.
    if (framing == HTTP_BODY_NORMAL && msg->_bodyLimit && msg->_bodyLength > msg->_bodyLimit) {
        HT_NOTICE(zone::message, "unable to parse message: the body is over its limit of %llu bytes",
                 static_cast<unsigned long long>(msg->_bodyLimit));
        return refusal(msg, HTTP_SC_REQUEST_ENTITY_TOO_LARGE);
    }
    if (framing == HTTP_BODY_NONE) {
        HT_NOTICE(zone::message, "message is done");
        msg->_state = HTTP_MSG_DONE;
    } else {
        HT_NOTICE(zone::message, "next expected part is body");
        msg->_state = HTTP_MSG_BODY;
    }
    return 0;
}

}  // namespace

extern "C" {

void msg_refuse(http_message_t* msg, int status)
{
    if (!msg->_errorStatus)
        msg->_errorStatus = static_cast<uint16_t>(status);
    msg->_state = HTTP_MSG_ERROR;
}

TVRHTTP_API int http_msgParse(http_message_t* msg)
{
    if (!msg)
        return -1;
    if (msg->_state == HTTP_MSG_ERROR) {
        HT_ERROR(zone::message, "unable to parse message: already failed");
        return -1;
    }
    if (msg->_state > HTTP_MSG_HEADER) {
        HT_INFO(zone::message, "message already parsed");
        return -1;
    }
    if (!msg->_stream)
        return -1;
    msg->needMoreData = 0;
    if (msg->_state == HTTP_MSG_INIT && msg->_headRead == 0)
        msg->_errorStatus = 0;

    const size_t lineMax = msg_lineMax(), headMax = msg_headMax();
    FILE* in = msg->_stream;
    // A header line that the stream holds whole goes into the store
    // straight from the stream's buffer.
    if (msg->_state == HTTP_MSG_HEADER && msg->_bufPos == msg->_linePos) {
        auto headLen = static_cast<size_t>(msg->_headRead);
        size_t scan = std::min({peek::buffered(in), lineMax, headLen < headMax ? headMax - headLen : 0});
        const char* from = scan ? peek::data(in) : nullptr;
        auto* lf = from ? static_cast<const char*>(memchr(from, '\n', scan)) : nullptr;
        if (lf) {
            size_t raw = static_cast<size_t>(lf - from) + 1, n = raw - 1;
            if (n && from[n - 1] == '\r')
                --n;
            peek::skip(in, raw);
            msg->_headRead += static_cast<int>(raw);
            if (n == 0)
                return headEnd(msg);
            // The store refuses a NUL with the reason a copied line gets.
            if (msg_storeReceivedLine(msg, from, n, true, true) != 0)
                return refusal(msg, HTTP_SC_BAD_REQUEST);
            return 0;
        }
    }
    for (;;) {
        if (msg->_bufPos >= msg->_bufSize && msg_growAndKeep(msg, 0) != 0)
            return failureExit(msg, 0, ENOMEM);
        auto lineLen = static_cast<size_t>(msg->_bufPos - msg->_linePos);
        auto headLen = static_cast<size_t>(msg->_headRead);
        size_t lineRoom = lineLen < lineMax ? lineMax - lineLen : 0;
        size_t headRoom = headLen < headMax ? headMax - headLen : 0;
        size_t room = std::min({lineRoom, headRoom, static_cast<size_t>(msg->_bufSize - msg->_bufPos)});
        // Whatever the stream has buffered is taken up to the line feed in
        // one copy; a byte at a time only when the buffer is empty.
        size_t buffered = peek::buffered(in);
        if (buffered && room) {
            const char* from = peek::data(in);
            size_t take = std::min(buffered, room);
            auto* lf = static_cast<const char*>(memchr(from, '\n', take));
            if (lf)
                take = static_cast<size_t>(lf - from) + 1;
            // A NUL would end the line's text early and hide what follows it.
            if (memchr(from, '\0', take)) {
                HT_NOTICE(zone::message, "unable to parse message: NUL in line");
                return refusal(msg, HTTP_SC_BAD_REQUEST);
            }
            memcpy(msg->_buffer + msg->_bufPos, from, take);
            peek::skip(in, take);
            msg->_bufPos += static_cast<int>(take);
            msg->_headRead += static_cast<int>(take);
            if (lf)
                break;
            continue;
        }
        errno = 0;
        int c = getc_unlocked(in);
        if (c == EOF) {
            int err = errno;
            // End of file first: errno may still hold an EAGAIN of earlier.
            if (feof(in)) {
                HT_INFO(zone::message, "read EOF on fd %d", fileno(in));
                // EPIPE: the head was cut, as against never begun.
                return failureExit(msg, 0, msg->_headRead > 0 ? EPIPE : 0);
            }
            if (msg_checkNeedMoreData(msg, err) != 0)
                return failureExit(msg, 0, err);
            clearerr(in);
            HT_INFO(zone::message, "unable to parse message: more data is needed");
            return 0;
        }
        if (!lineRoom || !headRoom) {
            bool requestLine = msg->_state == HTTP_MSG_INIT && msg->type == HTTP_MSG_REQUEST;
            HT_NOTICE(zone::message, "unable to parse message: %s too long", !lineRoom ? "line" : "head");
            return refusal(msg, !lineRoom && requestLine ? HTTP_SC_REQUEST_URI_TOO_LONG : 431);
        }
        if (c == '\0') {
            HT_NOTICE(zone::message, "unable to parse message: NUL in line");
            return refusal(msg, HTTP_SC_BAD_REQUEST);
        }
        ++msg->_headRead;
        msg->_buffer[msg->_bufPos++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }

    int end = msg->_bufPos - 1;
    msg->_buffer[end] = '\0';
    if (end > msg->_linePos && msg->_buffer[end - 1] == '\r')
        msg->_buffer[--end] = '\0';
    char* line = msg->_buffer + msg->_linePos;
    bool empty = end == msg->_linePos;
    msg->_linePos = msg->_writePos = msg->_bufPos;

    if (msg->_state == HTTP_MSG_INIT) {
        // One empty line before a request line is what old clients send
        // after a body: it is skipped (the head counter keeps it, so a
        // second one is refused).
        if (empty && msg->type == HTTP_MSG_REQUEST && msg->_headRead == msg->_bufPos) {
            msg->_bufPos = msg->_linePos = msg->_writePos = 0;
            return 0;
        }
        if (msg_parseStartLine(msg, line, static_cast<size_t>(end - (line - msg->_buffer))) != 0)
            return refusal(msg, HTTP_SC_BAD_REQUEST);
        return 0;
    }
    if (empty)
        return headEnd(msg);
    if (msg_storeHeaderLine(msg, line, static_cast<size_t>(end - (line - msg->_buffer)), true) != 0)
        return refusal(msg, HTTP_SC_BAD_REQUEST);
    return 0;
}

TVRHTTP_API int msg_checkNeedMoreData(http_message_t* msg, int errnum)
{
    if (!msg)
        return -1;
    if (msg->_state > HTTP_MSG_BODY) {
        msg->needMoreData = 0;
        return 0;
    }
    msg->needMoreData = errnum == EAGAIN;
    if (errnum == EAGAIN) {
        HT_INFO(zone::message, "message is not complete and we need more data");
        return 0;
    }
    errno = errnum;
    HT_ERROR(zone::message, "unable to parse message (socket %d): %m", peer_getFd(msg->peer));
    msg->_state = HTTP_MSG_ERROR;
    errno = errnum;
    return -1;
}

}  // extern "C"
