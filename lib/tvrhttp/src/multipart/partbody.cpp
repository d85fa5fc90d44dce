// The part body stream: the bytes of the message body up to the next
// delimiter, also when it is split over arrivals. What stdio already holds
// is scanned in place (runs of body bytes copied out in bulk, a match
// compared as far as the held bytes go); a byte at a time only when stdio
// has to read more.
#include "message/stream_peek.h"
#include "multipart/multipart_internal.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// Whether peek sees a stream's buffer (the driver's progress check needs it
// once the part body stream has one).
#if defined(__GLIBC__) && !defined(__UCLIBC__)
constexpr bool peekShows = true;
#else
constexpr bool peekShows = false;
#endif

bool inBody(int state)
{
    return state == NEEDBOUND || state == BODY || state == BODYBUFFER;
}

ssize_t give(http_msgMultipart_t* mp, size_t n)
{
    mp->_given += n;
    return static_cast<ssize_t>(n);
}

// Past the delimiter's last byte: the delimiter is read whole but the part
// has not ended yet, because bytes before it are still in the caller's hands.
const char* pastDelimiter(const http_msgMultipart_t* mp)
{
    return mp->boundary + mp->boundLen;
}

ssize_t partEnded(http_msgMultipart_t* mp)
{
    mp->state = BOUNDARY;
    mp->done = 0;
    mp->left = 2;
    mp->part.msg._state = HTTP_MSG_DONE;
    errno = 0;
    return 0;
}

// The delimiter that ends the part has been read whole, after n bytes of
// this read. The part ends at the next read: with the stream's buffer, the
// bytes of this one may be handed to the handler over several calls, and
// the driver must not move on before they are.
ssize_t delimiterRead(http_msgMultipart_t* mp, size_t n)
{
    if (n == 0)
        return partEnded(mp);
    mp->boundaryMatch = const_cast<char*>(pastDelimiter(mp));
    return give(mp, n);
}

// The bytes matched so far are the delimiter's first ones: they are handed
// out from its text, then the byte that broke the match is read again.
void matchFailed(http_msgMultipart_t* mp)
{
    mp->state = BODYBUFFER;
    mp->boundaryIdx = mp->boundary;
}

void matchStarts(http_msgMultipart_t* mp)
{
    mp->state = NEEDBOUND;
    mp->boundaryMatch = mp->boundary + 1;
}

// Moves what stdio holds into buf: runs of body bytes in bulk, a CR as the
// start of a match, a pending match as far as the held bytes go. True when
// the delimiter is complete.
bool scanHeld(http_msgMultipart_t* mp, char* buf, size_t size, size_t& n)
{
    FILE* in = mp->stream;
    const char* held = peek::data(in);
    size_t heldSize = peek::buffered(in);
    if (mp->state == NEEDBOUND) {
        const char* last = mp->boundary + mp->boundLen - 1;
        size_t want = static_cast<size_t>(last - mp->boundaryMatch) + 1;
        size_t k = std::min(want, heldSize);
        size_t same = 0;
        while (same < k && held[same] == mp->boundaryMatch[same])
            ++same;
        peek::skip(in, same);
        if (same == want) {
            mp->boundaryMatch = const_cast<char*>(last);
            return true;
        }
        mp->boundaryMatch += same;
        if (same < k)
            matchFailed(mp);
        return false;
    }
    size_t m = std::min(heldSize, size - n);
    const void* cr = memchr(held, '\r', m);
    size_t run = cr ? static_cast<size_t>(static_cast<const char*>(cr) - held) : m;
    memcpy(buf + n, held, run);
    n += run;
    if (cr) {
        matchStarts(mp);
        ++run;  // the CR is not body data until the match fails
    }
    peek::skip(in, run);
    return false;
}

// One byte taken from the stream (its buffer was empty). True when the
// delimiter is complete.
bool takeByte(http_msgMultipart_t* mp, int c, char* buf, size_t& n)
{
    if (mp->state == NEEDBOUND) {
        if (c != static_cast<unsigned char>(*mp->boundaryMatch)) {
            matchFailed(mp);
            ungetc(c, mp->stream);
            return false;
        }
        if (mp->boundaryMatch == mp->boundary + mp->boundLen - 1)
            return true;
        ++mp->boundaryMatch;
        return false;
    }
    if (c == '\r')
        matchStarts(mp);
    else
        buf[n++] = static_cast<char>(c);
    return false;
}

ssize_t msgMultipart_bodyRead(void* cookie, char* buf, size_t size)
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
    if (mp->state == NEEDBOUND && mp->boundaryMatch == pastDelimiter(mp))
        return partEnded(mp);
    FILE* in = mp->stream;
    size_t n = 0;
    while (n < size) {
        if (mp->state == BODYBUFFER) {
            size_t k = std::min(static_cast<size_t>(mp->boundaryMatch - mp->boundaryIdx), size - n);
            memcpy(buf + n, mp->boundaryIdx, k);
            n += k;
            mp->boundaryIdx += k;
            if (mp->boundaryIdx == mp->boundaryMatch)
                mp->state = BODY;
            continue;
        }
        if (peek::buffered(in) > 0) {
            if (scanHeld(mp, buf, size, n))
                return delimiterRead(mp, n);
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
        if (takeByte(mp, c, buf, n))
            return delimiterRead(mp, n);
    }
    return give(mp, n);
}

ssize_t msgMultipart_bodyWrite(void*, const char*, size_t)
{
    return 0;
}

int msgMultipart_bodySeek(void*, off64_t*, int)
{
    return -1;
}

int msgMultipart_bodyClose(void* cookie)
{
    auto* mp = static_cast<http_msgMultipart_t*>(cookie);
    mp->part.msg._state = HTTP_MSG_DONE;
    return 0;
}

}  // namespace

FILE* mp_openPartBody(http_msgMultipart_t* mp)
{
    cookie_io_functions_t io{msgMultipart_bodyRead, msgMultipart_bodyWrite, msgMultipart_bodySeek,
                             msgMultipart_bodyClose};
    FILE* f = fopencookie(mp, "r", io);
    if (!f)
        return nullptr;
    // stdio reads an unbuffered cookie stream one byte per call whatever
    // the caller asks for; with a buffer the body comes in blocks. Only
    // where the driver can see what the handler left in the buffer.
    if (peekShows && !mp->_bodyBuffer)
        mp->_bodyBuffer = static_cast<char*>(malloc(partBodyBufferSize));
    if (mp->_bodyBuffer)
        setvbuf(f, mp->_bodyBuffer, _IOFBF, partBodyBufferSize);
    else
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}
