// Opening a body stream by the message's framing.
#include "body/body_internal.h"
#include "message/message_internal.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cstring>

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

using namespace tvrhttp;

namespace {

ssize_t discardWrite(void*, const char*, size_t size)
{
    return static_cast<ssize_t>(size);
}

int discardClose(void* cookie)
{
    auto* msg = static_cast<http_message_t*>(cookie);
    if (msg->_state != HTTP_MSG_ERROR)
        msg->_state = HTTP_MSG_DONE;
    msg->body = nullptr;
    return 0;
}

int hookFraming(http_message_t* msg, http_messageBodyType_t* type)
{
    uint64_t length;
    return body_frame(msg, type, &length);
}

const msg_bodyHooks hooks = {hookFraming, body_fopen};
const msg_bodyRegistration registration(&hooks);

}  // namespace

FILE* body_fopen_discard(http_message_t* msg, const char* mode)
{
    cookie_io_functions_t io{};
    io.write = discardWrite;
    io.close = discardClose;
    FILE* f = fopencookie(msg, mode, io);
    if (f)
        msg->_state = HTTP_MSG_BODY;
    return f;
}

namespace {

constexpr size_t stateSize = std::max(sizeof(body_state_normal_t), sizeof(body_state_chunked_t));

}  // namespace

void* body_stateTake(http_message_t* msg)
{
    void* state = msg->_bodySpare;
    msg->_bodySpare = nullptr;
    return state ? state : malloc(stateSize);
}

void body_stateKeep(http_message_t* msg, void* state)
{
    if (msg->_bodySpare)
        free(state);
    else
        msg->_bodySpare = state;
}

void body_setupStream(FILE* stream, char* buffer, size_t size)
{
    // A body stream belongs to its connection, which one thread drives (the
    // readers already take the connection's bytes unlocked): stdio need not
    // lock it on every call. flockfile still locks it for a caller that asks.
#if __has_include(<stdio_ext.h>)
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    // What glibc's setvbuf does to a stream that has not been used yet,
    // without its locking and indirect calls, once per body: a full buffer
    // that stdio does not own (fclose leaves it alone), and empty get and
    // put areas in it.
    constexpr int userBuffer = 0x0001, unbuffered = 0x0002, lineBuffered = 0x0200;
    stream->_flags = (stream->_flags & ~(unbuffered | lineBuffered)) | userBuffer;
    stream->_IO_buf_base = buffer;
    stream->_IO_buf_end = buffer + size;
    stream->_IO_read_base = stream->_IO_read_ptr = stream->_IO_read_end = buffer;
    stream->_IO_write_base = stream->_IO_write_ptr = stream->_IO_write_end = buffer;
#else
    setvbuf(stream, buffer, _IOFBF, size);
#endif
}

void body_endRead(http_message_t* msg, bool complete)
{
    if (msg->_state == HTTP_MSG_ERROR || msg->_state == HTTP_MSG_DONE)
        return;
    msg->_state = complete ? HTTP_MSG_DONE : HTTP_MSG_ERROR;
}

extern "C" TVRHTTP_API FILE* body_fopen(http_message_t* msg, FILE* peer, const char* mode)
{
    if (!msg || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
    http_messageBodyType_t type;
    uint64_t length;
    if (body_frame(msg, &type, &length) != 0) {
        errno = EBADMSG;
        return nullptr;
    }
    if (msg->_state > HTTP_MSG_BODY) {
        HT_ERROR(zone::body, "body has already been opened for this message");
        errno = EALREADY;
        return nullptr;
    }
    switch (type) {
    case HTTP_BODY_UNKNOWN:
        HT_ERROR(zone::body, "unknown transfer encoding");
        errno = ENOSYS;
        return nullptr;
    case HTTP_BODY_NONE:
        if (mode[0] == 'w' && msg->type == HTTP_MSG_REPLY && !msg_hasBody(msg))
            return body_fopen_discard(msg, mode);
        HT_NOTICE(zone::body, "message does not have a body");
        errno = ENODATA;
        return nullptr;
    case HTTP_BODY_NORMAL:
        HT_NOTICE(zone::body, "opening body with content length %" PRIu64, length);
        return body_fopen_normal(msg, peer, mode, true, length);
    case HTTP_BODY_CLOSE:
        HT_NOTICE(zone::body, "opening body that ends when the connection is closed");
        return body_fopen_normal(msg, peer, mode, false, 0);
    case HTTP_BODY_CHUNKED:
        HT_NOTICE(zone::body, "opening chunked encoded body");
        return body_fopen_chunked(msg, peer, mode);
    }
    errno = EINVAL;
    return nullptr;
}
