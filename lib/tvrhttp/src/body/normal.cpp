// Length-delimited and until-close bodies.
#include "body/body_internal.h"
#include "message/message_internal.h"
#include "message/stream_peek.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace tvrhttp;

namespace {

// Stdio read hook of a length-delimited or until-close body: it returns the bytes read, 0 at the
// end, or -1 with errno set, and it never reads past the declared length.
ssize_t body_read_normal(void* cookie, char* buffer, size_t size)
{
    auto* s = static_cast<body_state_normal_t*>(cookie);
    http_message_t* msg = s->msg;
    // The flag is cleared on every call so that a wait reported by an earlier call is not taken
    // for this one.
    msg->needMoreData = 0;
    if (msg->_state == HTTP_MSG_ERROR) {
        errno = EPIPE;
        return -1;
    }
    // Returning 0 with errno 0 is how stdio learns that the body has ended.
    if (msg->_state >= HTTP_MSG_DONE || (s->hasLength && s->read >= s->length)) {
        HT_INFO(zone::body, "we are already at end of body");
        errno = 0;
        return 0;
    }
    // For example, with length 100, 90 already read and size 4096, want is 10, so the bytes of the
    // next message stay in the peer's stream.
    size_t want = s->hasLength ? static_cast<size_t>(std::min<uint64_t>(size, s->length - s->read)) : size;
    // What the connection's stream holds already is copied straight out of
    // its buffer; stdio reads only the rest.
    size_t n = std::min(want, peek::buffered(s->peer));
    if (n) {
        memcpy(buffer, peek::data(s->peer), n);
        peek::skip(s->peer, n);
    }
    int err = 0;
    if (n < want) {
        errno = 0;
        n += fread_unlocked(buffer + n, 1, want - n, s->peer);
        // errno is saved at once, before the trace and feof calls that follow can change it.
        err = errno;
    }
    s->read += n;
    HT_INFO(zone::body, "read %d/%d", static_cast<int>(n), static_cast<int>(size));
    if (n < want) {
        if (feof(s->peer)) {
            if (s->hasLength) {
                // The peer closed before the declared length: a cut body is
                // no body.
                HT_NOTICE(zone::body, "end of body reached before its length (read %llu of %llu)",
                         static_cast<unsigned long long>(s->read), static_cast<unsigned long long>(s->length));
                msg->_state = HTTP_MSG_ERROR;
                errno = EPIPE;
                // Bytes already read are still handed over; the ERROR state makes the next call
                // fail with EPIPE.
                return n ? static_cast<ssize_t>(n) : -1;
            }
            HT_INFO(zone::body, "end of body reached (read %i: %s)", static_cast<int>(n), strerror(err));
            msg->_state = HTTP_MSG_DONE;
            errno = 0;
            return static_cast<ssize_t>(n);
        }
        // No end of file: an until-close body ends at end of file only.
        clearerr(s->peer);
        msg_checkNeedMoreData(msg, err);
        errno = err;
        return n ? static_cast<ssize_t>(n) : -1;
    }
    if (s->hasLength && s->read == s->length) {
        HT_INFO(zone::body, "end of body reached (read %i: %s)", static_cast<int>(n), "Success");
        msg->_state = HTTP_MSG_DONE;
    }
    return static_cast<ssize_t>(n);
}

// Stdio write hook: it writes at most what is left of the declared length. With length 10, 6
// already written and size 8, it writes 4, returns 4 and sets errno to EMSGSIZE.
ssize_t body_write_normal(void* cookie, const char* buffer, size_t size)
{
    auto* s = static_cast<body_state_normal_t*>(cookie);
    http_message_t* msg = s->msg;
    msg->needMoreData = 0;
    if (msg->_state == HTTP_MSG_ERROR) {
        errno = EPIPE;
        // A return of 0 makes stdio treat the write as failed.
        return 0;
    }
    if (msg->_state >= HTTP_MSG_DONE) {
        errno = EMSGSIZE;  // past the declared length
        return 0;
    }
    size_t want = s->hasLength ? static_cast<size_t>(std::min<uint64_t>(size, s->length - s->read)) : size;
    size_t n = fwrite(buffer, 1, want, s->peer);
    s->read += n;
    // Each write is flushed so that the bytes reach the connection now and a failure shows up
    // here.
    if (n < want || fflush(s->peer) != 0) {
        // stdio drops what a short write leaves: the framing is lost.
        int err = errno ? errno : EPIPE;
        // EAGAIN is reported as EPIPE because the unwritten bytes are already gone, so waiting for
        // the connection cannot recover them.
        msg_checkNeedMoreData(msg, err == EAGAIN ? EPIPE : err);
        errno = err;
        return static_cast<ssize_t>(n);
    }
    if (s->hasLength && s->read == s->length) {
        HT_INFO(zone::body, "end of body reached");
        msg->_state = HTTP_MSG_DONE;
    }
    if (want < size)
        errno = EMSGSIZE;
    return static_cast<ssize_t>(n);
}

// Body streams cannot seek.
int body_seek_normal(void*, off64_t*, int)
{
    errno = ESPIPE;
    return -1;
}

int body_close_normal(void* cookie)
{
    auto* s = static_cast<body_state_normal_t*>(cookie);
    http_message_t* msg = s->msg;
    int rc = 0;
    // A writer checks that it reached the declared length; a reader leaves the outcome to
    // body_endRead.
    if (s->writing) {
        if (msg->_state == HTTP_MSG_BODY) {
            if (s->hasLength && s->read < s->length) {
                // The receiver would wait for the rest, or read the next
                // message as this one's end.
                HT_NOTICE(zone::body, "body closed before its declared length");
                msg->_state = HTTP_MSG_ERROR;
                rc = -1;
            } else {
                msg->_state = HTTP_MSG_DONE;
            }
        }
    } else {
        // Only a length-delimited body that was read in full counts as complete. An until-close
        // body that is still in BODY when closed becomes ERROR, while DONE or ERROR states are
        // left unchanged.
        body_endRead(msg, s->hasLength && s->read >= s->length);
    }
    // msg->body is cleared only if it still refers to this stream.
    if (msg->body == s->stream)
        msg->body = nullptr;
    // The state goes back to the message as its spare; s must not be used after this.
    body_stateKeep(msg, s);
    return rc;
}

}  // namespace

// Takes a state block (the spare or a new allocation), fills it, and wraps it in a cookie stream
// whose buffer lives inside that block.
FILE* body_fopen_normal(http_message_t* msg, FILE* peer, const char* mode, bool hasLength, uint64_t length)
{
    auto* s = static_cast<body_state_normal_t*>(body_stateTake(msg));
    if (!s)
        return nullptr;
    s->msg = msg;
    s->peer = peer;
    s->length = length;
    s->read = 0;
    s->hasLength = hasLength;
    // Any mode that does not begin with 'w' reads.
    s->writing = mode[0] == 'w';
    cookie_io_functions_t io{body_read_normal, body_write_normal, body_seek_normal, body_close_normal};
    s->stream = fopencookie(s, mode, io);
    if (!s->stream) {
        // On failure the block is kept as the spare, so it is not leaked.
        body_stateKeep(msg, s);
        return nullptr;
    }
    body_setupStream(s->stream, s->buffer, sizeof s->buffer);
    // The message enters BODY only once the stream exists.
    msg->_state = HTTP_MSG_BODY;
    return s->stream;
}
