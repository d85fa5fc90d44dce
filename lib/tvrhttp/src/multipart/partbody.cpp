// The part body stream: the bytes of the message body up to the next
// delimiter, found byte by byte also when it is split over arrivals.
#include "multipart/multipart_internal.h"
#include "trace.h"

#include <cerrno>

using namespace tvrhttp;

namespace {

bool inBody(int state)
{
    return state == NEEDBOUND || state == BODY || state == BODYBUFFER;
}

ssize_t give(http_msgMultipart_t* mp, size_t n)
{
    mp->_given += n;
    return static_cast<ssize_t>(n);
}

ssize_t bodyRead(void* cookie, char* buf, size_t size)
{
    auto* mp = static_cast<http_msgMultipart_t*>(cookie);
    if (mp->state == BOUNDARY) {
        HT_INFO(zone::multipart, "eof of body part reached");
        return 0;
    }
    if (!inBody(mp->state)) {
        HT_INFO(zone::multipart, "wrong state (%i)", static_cast<int>(mp->state));
        errno = EBADMSG;
        return -1;
    }
    FILE* in = mp->stream;
    const char* last = mp->boundary + mp->boundLen - 1;
    size_t n = 0;
    while (n < size) {
        if (mp->state == BODYBUFFER) {
            if (mp->boundaryIdx == mp->boundaryMatch)
                mp->state = BODY;
            else
                buf[n++] = *mp->boundaryIdx++;
            continue;
        }
        errno = 0;
        int c = getc_unlocked(in);
        if (c == EOF) {
            int err = errno;
            if (mp->msg->needMoreData || err == EAGAIN) {
                HT_INFO(zone::multipart, "need more data for the body (%d) (%d)", ferror(in), feof(in));
                clearerr(in);
                if (n)
                    return give(mp, n);
                errno = EAGAIN;
                return -1;
            }
            bool ended = feof(in) || mp->msg->_state == HTTP_MSG_DONE;
            errno = err;
            HT_ERROR(zone::multipart, "unable to read body: %m");
            mp->state = ERROR;
            // The message's body ended inside a part.
            errno = ended ? EBADMSG : (err ? err : EIO);
            return n ? give(mp, n) : -1;
        }
        if (mp->state == NEEDBOUND) {
            if (c == static_cast<unsigned char>(*mp->boundaryMatch)) {
                if (mp->boundaryMatch == last) {
                    mp->state = BOUNDARY;
                    mp->done = 0;
                    mp->left = 2;
                    mp->part.msg._state = HTTP_MSG_DONE;
                    errno = 0;
                    return give(mp, n);
                }
                ++mp->boundaryMatch;
            } else {
                // The bytes matched so far are the delimiter's first ones:
                // they are handed out from its text, then c again.
                mp->state = BODYBUFFER;
                mp->boundaryIdx = mp->boundary;
                ungetc(c, in);
            }
            continue;
        }
        if (c == '\r') {
            mp->state = NEEDBOUND;
            mp->boundaryMatch = mp->boundary + 1;
            continue;
        }
        buf[n++] = static_cast<char>(c);
    }
    return give(mp, n);
}

ssize_t bodyWrite(void*, const char*, size_t)
{
    return 0;
}

int bodySeek(void*, off64_t*, int)
{
    return -1;
}

int bodyClose(void* cookie)
{
    auto* mp = static_cast<http_msgMultipart_t*>(cookie);
    mp->part.msg._state = HTTP_MSG_DONE;
    return 0;
}

}  // namespace

FILE* mp_openPartBody(http_msgMultipart_t* mp)
{
    cookie_io_functions_t io{bodyRead, bodyWrite, bodySeek, bodyClose};
    FILE* f = fopencookie(mp, "r", io);
    if (f)
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}
