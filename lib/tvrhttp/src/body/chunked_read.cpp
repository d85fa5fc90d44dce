// Reading the chunked transfer coding (RFC 9112 7.1): size lines of
// hexadecimal digits with optional extensions, chunk data, CR LF, the last
// chunk and its trailer lines. Every step resumes where EAGAIN stopped it.
#include "body/body_internal.h"
#include "message/chars.h"
#include "message/message_internal.h"
#include "message/stream_peek.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace tvrhttp;

// The reader traces a dozen steps of every body at info level: whether
// anyone listens is asked once per read call.
#define CHUNK_INFO(s, ...)                                                                 \
    do {                                                                                   \
        if ((s)->traceInfo)                                                                \
            TRACEZ_INFO(zone::body, __VA_ARGS__);                                          \
    } while (0)

namespace {

enum Step { Go, Wait, Fail };

// The framing is lost; a request that breaks it is answered 400.
Step framingError(body_state_chunked_t* s)
{
    s->state = BODY_CHUNKED_ERROR;
    if (!s->msg->_errorStatus)
        s->msg->_errorStatus = HTTP_SC_BAD_REQUEST;
    errno = EBADMSG;
    return Fail;
}

// A chunk was announced: the body may not grow past the message's limit.
Step withinLimit(body_state_chunked_t* s)
{
    s->received += s->chunkSize;
    uint64_t limit = s->msg->_bodyLimit;
    if (!limit || (s->received <= limit && s->received >= s->chunkSize))
        return Go;
    HT_NOTICE(zone::body, "unable to read chunk: the body is over its limit of %llu bytes",
             static_cast<unsigned long long>(limit));
    msg_refuse(s->msg, HTTP_SC_REQUEST_ENTITY_TOO_LARGE);
    s->state = BODY_CHUNKED_ERROR;
    errno = EFBIG;
    return Fail;
}

// After a read that came back short: the end of the connection cuts the
// body, EAGAIN waits, anything else fails.
Step shortRead(body_state_chunked_t* s, int err)
{
    if (feof(s->peer)) {
        HT_NOTICE(zone::body, "unable to read chunk: the connection closed");
        s->state = BODY_CHUNKED_ERROR;
        errno = EPIPE;
        return Fail;
    }
    clearerr(s->peer);
    if (msg_checkNeedMoreData(s->msg, err) != 0) {
        s->state = BODY_CHUNKED_ERROR;
        errno = err;
        return Fail;
    }
    return Wait;
}

// The next byte of the connection, or EOF with the step to take.
int nextByte(body_state_chunked_t* s, Step* step)
{
    if (peek::buffered(s->peer)) {
        auto c = static_cast<unsigned char>(*peek::data(s->peer));
        peek::skip(s->peer, 1);
        return c;
    }
    errno = 0;
    int c = getc_unlocked(s->peer);
    if (c == EOF)
        *step = shortRead(s, errno);
    return c;
}

Step invalidSizeChar(body_state_chunked_t* s, int c)
{
    HT_NOTICE(zone::body, "unable to parse chunk size (invalid char %c in %s)", c >= 0x20 && c < 0x7f ? c : '?',
             s->chunkSizeStr);
    return framingError(s);
}

Step body_chunked_read_init(body_state_chunked_t* s)
{
    s->eof = 0;
    s->chunkSizeStr[0] = '\0';
    s->state = BODY_CHUNKED_NEED_CHUNK_SIZE;
    return Go;
}

// A whole, well-formed size line that the connection's stream holds: read
// in place. Anything else (a line not all there, a refusal) is left to the
// byte-wise reader, which reads the same bytes and says why.
bool sizeLineInBuffer(body_state_chunked_t* s)
{
    if (s->chunkSizeIndex != 0 || s->chunkSize != 0)
        return false;
    size_t avail = std::min(peek::buffered(s->peer), static_cast<size_t>(chunkSizeLineMax));
    const char* p = avail ? peek::data(s->peer) : nullptr;
    const auto* lf = p ? static_cast<const char*>(memchr(p, '\n', avail)) : nullptr;
    if (!lf)
        return false;
    auto len = static_cast<size_t>(lf - p);  // up to the line feed
    size_t i = 0;
    uint64_t size = 0;
    int v;
    // Sixteen digits cannot wrap.
    while (i < len && i < 16 && (v = chars::hexValue(static_cast<unsigned char>(p[i]))) >= 0) {
        size = size << 4 | static_cast<uint64_t>(v);
        ++i;
    }
    if (i == 0 || i == 16)
        return false;
    if (p[i] == ';')
        while (++i < len && p[i] != '\r' && chars::isFieldValue(static_cast<unsigned char>(p[i]))) {
        }
    if (i + 1 != len || p[i] != '\r')
        return false;
    CHUNK_INFO(s, "chunk size is %.*s", static_cast<int>(len - 1), p);
    peek::skip(s->peer, len + 1);
    s->chunkSize = size;
    if (size == 0) {
        s->eof = 1;
        s->state = BODY_CHUNKED_TRAILER;
    } else {
        s->state = BODY_CHUNKED_NEED_CHUNK;
    }
    return true;
}

// 1*HEXDIG, then optional extensions (kept out of the size, bounded by the
// line length; blanks may come before their ";"), then exactly CR LF.
Step body_chunked_read_chunk_size(body_state_chunked_t* s)
{
    CHUNK_INFO(s, "reading chunk size");
    if (sizeLineInBuffer(s))
        return Go;
    for (;;) {
        if (s->chunkSizeIndex >= chunkSizeLineMax) {
            CHUNK_INFO(s, "unable to parse chunk size");
            return framingError(s);
        }
        Step step = Go;
        int c = nextByte(s, &step);
        if (c == EOF)
            return step;
        s->chunkSizeStr[s->chunkSizeIndex++] = static_cast<char>(c);
        s->chunkSizeStr[s->chunkSizeIndex] = '\0';
        if (s->sizePhase == 2) {
            if (c != '\n')
                return invalidSizeChar(s, c);
            break;
        }
        // Blanks lead to an extension only: "5 " and its CR LF is refused.
        if (s->sizePhase == 3) {
            if (c == ';')
                s->sizePhase = 1;
            else if (c != ' ' && c != '\t')
                return invalidSizeChar(s, c);
            continue;
        }
        if (c == '\r') {
            if (s->digits == 0)
                return invalidSizeChar(s, c);
            s->sizePhase = 2;
            continue;
        }
        if (s->sizePhase == 1) {
            if (c == '\n' || !chars::isFieldValue(static_cast<unsigned char>(c)))
                return invalidSizeChar(s, c);
            continue;
        }
        int v = chars::hexValue(c);
        if (v >= 0) {
            // A size past 64 bits would wrap to a small one.
            if (s->chunkSize > (UINT64_MAX >> 4))
                return invalidSizeChar(s, c);
            s->chunkSize = s->chunkSize << 4 | static_cast<uint64_t>(v);
            ++s->digits;
            continue;
        }
        if (c == ';' && s->digits > 0) {
            s->sizePhase = 1;
            continue;
        }
        if ((c == ' ' || c == '\t') && s->digits > 0) {
            s->sizePhase = 3;  // BWS, then the extension's ";"
            continue;
        }
        return invalidSizeChar(s, c);
    }
    s->chunkSizeStr[s->chunkSizeIndex - 2] = '\0';
    CHUNK_INFO(s, "chunk size is %s", s->chunkSizeStr);
    s->chunkSizeIndex = 0;
    s->digits = 0;
    s->sizePhase = 0;
    s->chunkSizeStr[0] = '\0';
    if (s->chunkSize == 0) {
        s->eof = 1;
        s->state = BODY_CHUNKED_TRAILER;
    } else {
        s->state = BODY_CHUNKED_NEED_CHUNK;
    }
    return Go;
}

Step body_chunked_read_chunk(body_state_chunked_t* s)
{
    size_t want = s->toread < s->chunkSize ? s->toread : static_cast<size_t>(s->chunkSize);
    CHUNK_INFO(s, "reading %u bytes from chunk", static_cast<unsigned>(want));
    // Straight out of the connection's buffer as far as it holds the chunk.
    size_t n = std::min(want, peek::buffered(s->peer));
    if (n) {
        memcpy(s->buffer + s->total, peek::data(s->peer), n);
        peek::skip(s->peer, n);
    }
    int err = 0;
    if (n < want) {
        errno = 0;
        n += fread_unlocked(s->buffer + s->total + n, 1, want - n, s->peer);
        err = errno;
    }
    s->total += n;
    s->toread -= n;
    s->chunkSize -= n;
    if (n < want)
        return shortRead(s, err);
    if (s->chunkSize == 0) {
        s->eol = 0;
        s->state = BODY_CHUNKED_NEED_CHUNK_EOL;
    }
    return Go;
}

Step body_chunked_read_eol(body_state_chunked_t* s)
{
    while (s->eol < 2) {
        Step step = Go;
        int c = nextByte(s, &step);
        if (c == EOF)
            return step;
        if (c != (s->eol == 0 ? '\r' : '\n')) {
            HT_NOTICE(zone::body, "unable to read chunk, invalid format");
            return framingError(s);
        }
        ++s->eol;
    }
    s->eol = 0;
    s->state = BODY_CHUNKED_NEED_CHUNK_SIZE;
    return Go;
}

// Trailer lines are read and dropped, within the head's limits; the empty
// line ends the body.
Step readTrailer(body_state_chunked_t* s)
{
    for (;;) {
        Step step = Go;
        int c = nextByte(s, &step);
        if (c == EOF)
            return step;
        if (++s->trailerTotal > static_cast<int>(msg_headMax())) {
            HT_NOTICE(zone::body, "unable to read chunk, trailer too long");
            return framingError(s);
        }
        if (s->eol == 1) {
            if (c != '\n') {
                HT_NOTICE(zone::body, "unable to read chunk, invalid format");
                return framingError(s);
            }
            s->eol = 0;
            if (s->trailerLine == 0)
                break;
            s->trailerLine = 0;
            continue;
        }
        if (c == '\r') {
            s->eol = 1;
            continue;
        }
        if (!chars::isFieldValue(static_cast<unsigned char>(c)) ||
            (s->trailerLine == 0 && chars::isBlank(static_cast<char>(c)))) {
            HT_NOTICE(zone::body, "unable to read chunk, invalid format");
            return framingError(s);
        }
        ++s->trailerLine;
    }
    CHUNK_INFO(s, "EOF reached");
    s->msg->_state = HTTP_MSG_DONE;
    s->state = BODY_CHUNKED_DONE;
    return Go;
}

const char* const stateNames[] = {"handling state init",  "handling state chunk size", "handling state chunk",
                                  "handling state eol",   "handling state done",       "handling state error",
                                  "handling state trailer"};

}  // namespace

ssize_t body_read_chunked(void* cookie, char* buffer, size_t size)
{
    auto* s = static_cast<body_state_chunked_t*>(cookie);
    http_message_t* msg = s->msg;
    s->traceInfo = tvrTraceMayWrite(TRACE_LEVEL_INFO);
    CHUNK_INFO(s, "trying to read %u bytes", static_cast<unsigned>(size));
    msg->needMoreData = 0;
    if (s->state == BODY_CHUNKED_ERROR) {
        errno = s->error;
        return -1;
    }
    s->buffer = buffer;
    s->toread = size;
    s->total = 0;
    Step step = Go;
    while (s->total < size && step == Go && s->state != BODY_CHUNKED_DONE && s->state != BODY_CHUNKED_ERROR) {
        CHUNK_INFO(s, "%s", stateNames[s->state]);
        switch (s->state) {
        case BODY_CHUNKED_INIT:
            step = body_chunked_read_init(s);
            break;
        case BODY_CHUNKED_NEED_CHUNK_SIZE:
            step = body_chunked_read_chunk_size(s);
            if (step == Go && s->state == BODY_CHUNKED_NEED_CHUNK)
                step = withinLimit(s);
            break;
        case BODY_CHUNKED_NEED_CHUNK:
            step = body_chunked_read_chunk(s);
            break;
        case BODY_CHUNKED_NEED_CHUNK_EOL:
            step = body_chunked_read_eol(s);
            break;
        case BODY_CHUNKED_TRAILER:
            step = readTrailer(s);
            break;
        default:
            break;
        }
    }
    CHUNK_INFO(s, "read %u bytes", static_cast<unsigned>(s->total));
    if (s->state == BODY_CHUNKED_ERROR) {
        // The framing is lost: the message fails rather than being read on.
        int err = errno ? errno : EBADMSG;
        s->error = err;
        msg->_state = HTTP_MSG_ERROR;
        msg->needMoreData = 0;
        errno = err;
        return s->total ? static_cast<ssize_t>(s->total) : -1;
    }
    if (step == Wait) {
        errno = EAGAIN;
        return s->total ? static_cast<ssize_t>(s->total) : -1;
    }
    errno = 0;
    return static_cast<ssize_t>(s->total);
}
