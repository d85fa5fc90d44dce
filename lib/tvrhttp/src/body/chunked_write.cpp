// Writing the chunked transfer coding: each flush of the body stream is one
// chunk; closing it writes the last chunk.
#include "body/body_internal.h"
#include "message/message_internal.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>

using namespace tvrhttp;

namespace {

// Each call becomes exactly one chunk: the size in uppercase hexadecimal, CR LF, the data, CR LF,
// then a flush of the connection; for example, a 4096-byte stdio flush is sent as "1000" CR LF,
// the 4096 bytes, and CR LF.
ssize_t body_write_chunked(void* cookie, const char* buffer, size_t size)
{
    auto* s = static_cast<body_state_chunked_t*>(cookie);
    http_message_t* msg = s->msg;
    msg->needMoreData = 0;
    // Once the body is closed or has failed, any further write is refused with EPIPE, and the 0
    // return makes stdio mark the stream as failed.
    if (msg->_state != HTTP_MSG_BODY) {
        errno = EPIPE;
        return 0;
    }
    if (size == 0)
        return 0;  // a size line of 0 would end the body
    HT_INFO(zone::body, "sending chunk of size %u", static_cast<unsigned>(size));
    char line[24];
    int n = snprintf(line, sizeof line, "%zX\r\n", size);
    const char* failure = nullptr;
    if (fwrite(line, 1, static_cast<size_t>(n), s->peer) != static_cast<size_t>(n))
        failure = "unable to write chunk size";
    else if (fwrite(buffer, 1, size, s->peer) != size)
        failure = "unable to write chunk data";
    else if (fwrite("\r\n", 1, 2, s->peer) != 2 || fflush(s->peer) != 0)
        failure = "unable to write chunk EOL";
    if (failure) {
        // A chunk cut in the middle cannot be continued: stdio would
        // repeat or drop bytes, and the receiver would lose the framing.
        int err = errno ? errno : EPIPE;
        HT_INFO(zone::body, "%s", failure);
        // EAGAIN is reported as EPIPE because a half-sent chunk cannot be resumed later.
        msg_checkNeedMoreData(msg, err == EAGAIN ? EPIPE : err);
        errno = err;
        return 0;
    }
    return static_cast<ssize_t>(size);
}

// A body stream has no position to move to, so every seek fails with ESPIPE.
int body_seek_chunked(void*, off64_t*, int)
{
    errno = ESPIPE;
    return -1;
}

// fclose has already flushed the stdio buffer as a final data chunk before this runs. After
// body_stateKeep, s belongs to the message's spare block again and must not be touched.
int body_close_chunked(void* cookie)
{
    auto* s = static_cast<body_state_chunked_t*>(cookie);
    http_message_t* msg = s->msg;
    int rc = 0;
    if (s->writing) {
        if (msg->_state == HTTP_MSG_BODY) {
            HT_INFO(zone::body, "sending last chunk");
            // This is the last chunk with no trailer lines, and it is sent only while the body is
            // still open.
            if (fwrite("0\r\n\r\n", 1, 5, s->peer) != 5 || fflush(s->peer) != 0) {
                HT_ERROR(zone::body, "unable to write last body chunk");
                msg->_state = HTTP_MSG_ERROR;
                rc = -1;
            } else {
                msg->_state = HTTP_MSG_DONE;
            }
        }
    } else {
        // A read that stopped before the trailer's empty line leaves the message incomplete.
        body_endRead(msg, s->state == BODY_CHUNKED_DONE);
    }
    if (msg->body == s->stream)
        msg->body = nullptr;
    body_stateKeep(msg, s);
    return rc;
}

}  // namespace

FILE* body_fopen_chunked(http_message_t* msg, FILE* peer, const char* mode)
{
    auto* s = static_cast<body_state_chunked_t*>(body_stateTake(msg));
    if (!s)
        return nullptr;
    // The block may be reused from an earlier body of the same connection, so every field is reset
    // here.
    s->msg = msg;
    s->peer = peer;
    s->state = BODY_CHUNKED_INIT;
    s->chunkSizeStr[0] = '\0';
    s->chunkSize = 0;
    s->chunkSizeIndex = s->digits = s->sizePhase = 0;
    s->buffer = nullptr;
    s->toread = s->total = 0;
    s->received = 0;
    s->eol = s->eof = s->trailerLine = s->trailerTotal = 0;
    s->error = EBADMSG;
    s->writing = mode[0] == 'w';
    s->traceInfo = false;
    cookie_io_functions_t io{body_read_chunked, body_write_chunked, body_seek_chunked, body_close_chunked};
    s->stream = fopencookie(s, mode, io);
    if (!s->stream) {
        body_stateKeep(msg, s);
        return nullptr;
    }
    body_setupStream(s->stream, s->iobuf, sizeof s->iobuf);
    msg->_state = HTTP_MSG_BODY;
    return s->stream;
}
