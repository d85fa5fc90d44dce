// Accessors, reset and cleanup, and the body life cycle of a message.
#include "message/message_internal.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>

using namespace tvrhttp;

namespace {


// Marks the message failed and returns -1, so a caller can end with return fail(msg).
int fail(http_message_t* msg)
{
    msg->_state = HTTP_MSG_ERROR;
    return -1;
}

// Drains what has arrived of a read body. 1 at its end, 0 when the rest
// has not arrived yet, -1 on an error.
int drain(http_message_t* msg, FILE* body)
{
    char chunk[4096];
    // Reads and throws away everything until fread yields nothing, then tells an end apart from a
    // stream that merely ran dry.
    while (fread(chunk, 1, sizeof chunk, body) > 0) {
    }
    // A message already DONE counts as drained even without end of file.
    if (feof(body) || msg->_state == HTTP_MSG_DONE)
        return 1;
    // When more data is awaited, the error flag is cleared so that a later call can read again.
    if (msg->_state != HTTP_MSG_ERROR && msg->needMoreData) {
        clearerr(body);
        return 0;
    }
    return -1;
}

}  // namespace

extern "C" {

TVRHTTP_API FILE* http_msgStream(http_message_t* msg)
{
    return msg ? msg->_stream : nullptr;
}

TVRHTTP_API void http_msgStreamSet(http_message_t* msg, FILE* stream)
{
    if (msg)
        msg->_stream = stream;
}

TVRHTTP_API void http_msgModeSet(http_message_t* msg, http_messageMode_t mode)
{
    if (msg)
        msg->mode = mode;
}

TVRHTTP_API void msg_setPeer(http_message_t* msg, peer_info_t* peer)
{
    if (msg)
        msg->peer = peer;
}

TVRHTTP_API int http_msgErrorStatus(const http_message_t* msg)
{
    return msg ? msg->_errorStatus : 0;
}

void msg_abandonBody(http_message_t* msg)
{
    if (!msg->body)
        return;
    // In ERROR the body stream's writer and close write nothing more: an
    // abandoned body must not look finished on the wire.
    http_messageParseState_t state = msg->_state;
    msg->_state = HTTP_MSG_ERROR;
    FILE* body = msg->body;
    fclose(body);
    msg->body = nullptr;
    // The saved state comes back, so abandoning a body does not by itself leave the message
    // failed.
    msg->_state = state;
}

// Unlike cleanup, keeps the buffer and its size for the next message. The body and the owner's
// pointers are dropped before the positions go back to the start.
TVRHTTP_API void http_msgReset(http_message_t* msg)
{
    if (!msg)
        return;
    msg_abandonBody(msg);
    msg_forgetOwner(msg);
    msg->_state = HTTP_MSG_INIT;
    msg->_bufPos = msg->_writePos = msg->_linePos = msg->_headerPos = 0;
    msg->_hdrStart = msg->_hdrEnd = msg->_hdrCurrent = nullptr;
    msg->version = {0, 0};
    msg->body = nullptr;
    msg->_errorStatus = 0;
    msg->_hosts = msg->_framings = msg->_framed = 0;
    msg->_framingAt = 0;
    msg->_headRead = 0;
}

// Frees the buffer and the spare body storage, and clears every position and pointer into them.
// The parse state and version are left as they are.
TVRHTTP_API void http_msgCleanup(http_message_t* msg)
{
    if (!msg)
        return;
    msg_abandonBody(msg);
    msg_forgetOwner(msg);
    free(msg->_bodySpare);
    msg->_bodySpare = nullptr;
    free(msg->_buffer);
    msg->_buffer = nullptr;
    msg->_bufSize = 0;
    msg->_bufPos = msg->_writePos = msg->_linePos = msg->_headerPos = 0;
    msg->_hdrStart = msg->_hdrEnd = msg->_hdrCurrent = nullptr;
    msg->body = nullptr;
    msg->peer = nullptr;
    msg->_hosts = msg->_framings = msg->_framed = 0;
    msg->_framingAt = 0;
}

TVRHTTP_API int msg_hasBody(http_message_t* msg)
{
    const msg_typeHooks* hooks = msg ? msg_typeHooksOf(msg) : nullptr;
    return hooks && hooks->hasBody ? hooks->hasBody(msg) : 0;
}

TVRHTTP_API int http_msgHasBody(http_message_t* msg)
{
    // Reports no body when no body hooks are registered.
    const msg_bodyHooks* hooks = msg_bodyHooksGet();
    http_messageBodyType_t framing = HTTP_BODY_NONE;
    if (!msg || !hooks)
        return 0;
    if (hooks->framing(msg, &framing) != 0)
        return 1;  // a body whose end cannot be trusted
    return framing != HTTP_BODY_NONE;
}

// Opens the body stream once and keeps it in msg->body, so later calls return the same stream. In
// read mode it opens over the message stream. In write mode the head must have gone out first. In
// any other mode it only moves the state to BODY and returns null.
TVRHTTP_API FILE* http_msgBody(http_message_t* msg)
{
    if (!msg)
        return nullptr;
    if (msg->body)
        return msg->body;
    const msg_bodyHooks* hooks = msg_bodyHooksGet();
    FILE* body = nullptr;
    if (msg->mode == HTTP_MSG_READ) {
        HT_INFO(zone::message, "opening message body for reading");
        if (hooks)
            body = hooks->open(msg, msg->_stream, "r");
    } else if (msg->mode == HTTP_MSG_WRITE) {
        // A body written before its head would put body bytes where the
        // status line belongs.
        if (msg->_state == HTTP_MSG_INIT || msg->_state == HTTP_MSG_HEADER) {
            errno = EPROTO;
            HT_ERROR(zone::message, "unable to open message body: the head was not sent");
            fail(msg);
            return nullptr;
        }
        // The head is flushed out of the message stream before a body stream is opened over it. A
        // missing stream fails here too.
        if (!msg->_stream || fflush(msg->_stream) != 0) {
            HT_ERROR(zone::message, "unable to send message: %m");
            fail(msg);
            return nullptr;
        }
        HT_INFO(zone::message, "opening message body for writing");
        if (hooks)
            body = hooks->open(msg, msg->_stream, "w");
    } else {
        msg->_state = HTTP_MSG_BODY;
        return nullptr;
    }
    if (!body) {
        // errno is kept across the trace call and the state change, so the caller sees the open's
        // error.
        int err = errno;
        HT_ERROR(zone::message, "unable to open message body");
        fail(msg);
        errno = err;
        return nullptr;
    }
    msg->body = body;
    msg->_state = HTTP_MSG_BODY;
    return body;
}

// Returns 0 both when the body was drained and closed and when more data is needed. In the second
// case the stream stays in msg->body for a later call.
TVRHTTP_API int http_msgBodyDiscard(http_message_t* msg)
{
    FILE* body = http_msgBody(msg);
    if (!body)
        return -1;
    int rc = drain(msg, body);
    if (rc < 0) {
        HT_ERROR(zone::message, "unable to discard body: %m");
        return -1;
    }
    if (rc == 0)
        return 0;
    msg->body = nullptr;
    return fclose(body) == 0 ? 0 : -1;
}

// Finishes a message. In write mode it ends the body framing, closes the body stream and flushes
// the message stream. In read mode it insists that the whole body has arrived. Only success sets
// DONE. A message already failed only has its body abandoned.
TVRHTTP_API int http_msgDone(http_message_t* msg)
{
    if (!msg)
        return -1;
    if (msg->_state == HTTP_MSG_ERROR) {
        msg_abandonBody(msg);
        return -1;
    }
    if (msg->mode == HTTP_MSG_WRITE) {
        if (!msg->body && (msg->_state == HTTP_MSG_INIT || msg->_state == HTTP_MSG_HEADER)) {
            HT_ERROR(zone::message, "unable to finish message: the head was not sent");
            return fail(msg);
        }
        // A body never opened still gets its framing's end (the last chunk),
        // or fails when a declared length was not written.
        const msg_bodyHooks* hooks = msg_bodyHooksGet();
        http_messageBodyType_t framing = HTTP_BODY_NONE;
        // A body is opened here only when the framing hook fails or declares a body, so that
        // closing it can write the framing's end.
        if (!msg->body && msg->_state == HTTP_MSG_BODY && hooks &&
            (hooks->framing(msg, &framing) != 0 || framing != HTTP_BODY_NONE) && !http_msgBody(msg))
            return fail(msg);
        if (msg->body) {
            HT_INFO(zone::message, "we still need to close the body stream");
            FILE* body = msg->body;
            msg->body = nullptr;
            // The state is checked after fclose as well as its result, since a close may fail the
            // message.
            if (fclose(body) != 0 || msg->_state == HTTP_MSG_ERROR)
                return fail(msg);
        }
        if (!msg->_stream || fflush(msg->_stream) != 0) {
            HT_ERROR(zone::message, "unable to send request: %m");
            return fail(msg);
        }
    } else if (msg->mode == HTTP_MSG_READ) {
        if (msg->_state == HTTP_MSG_INIT || msg->_state == HTTP_MSG_HEADER) {
            HT_ERROR(zone::message, "unable to finish message: the head is incomplete");
            return fail(msg);
        }
        // A body never opened is opened here so that its rest can be drained.
        if (!msg->body && msg->_state == HTTP_MSG_BODY && !http_msgBody(msg))
            return fail(msg);
        if (msg->body) {
            HT_INFO(zone::message, "we still need to close the body stream");
            HT_INFO(zone::message, "reading the rest of the body");
            // What is left of the body must arrive now: a body cut short
            // would be read as the start of the next message.
            if (drain(msg, msg->body) != 1) {
                HT_ERROR(zone::message, "unable to finish message: the body is incomplete");
                msg_abandonBody(msg);
                return fail(msg);
            }
            FILE* body = msg->body;
            msg->body = nullptr;
            if (fclose(body) != 0 || msg->_state == HTTP_MSG_ERROR)
                return fail(msg);
        }
    } else if (msg->body) {
        // With no read or write mode, an open body is simply closed, and its close result is not
        // checked.
        FILE* body = msg->body;
        msg->body = nullptr;
        fclose(body);
    }
    msg->_state = HTTP_MSG_DONE;
    return 0;
}

}  // extern "C"
