// The read driver: the first boundary, the two bytes after each delimiter,
// the part heads and bodies, and the end.
#include "message/stream_peek.h"
#include "multipart/multipart_internal.h"
#include "trace.h"

#include <cerrno>
#include <cstring>

using namespace tvrhttp;

namespace {

void setState(http_msgMultipart_t* mp, multipartStates_t state)
{
    mp->state = state;
}

// An ERROR state makes every later http_msgMultipartHandleRead call return -1 at once.
int failed(http_msgMultipart_t* mp)
{
    setState(mp, ERROR);
    return -1;
}

enum class Token { complete, waiting, ended, failed };

// Reads up to left bytes of a fixed-size token into buffer at done.
Token readToken(http_msgMultipart_t* mp, const char* waitingText)
{
    // left and done survive between calls, so a token split across reads is finished on a later
    // call. Bytes go in at buffer + done, and the call asks for no more than left.
    http_message_t* msg = mp->msg;
    // Cleared, so that an EAGAIN seen after the fread comes from this read.
    errno = 0;
    size_t n = fread(mp->buffer + mp->done, 1, mp->left, mp->stream);
    int err = errno;
    mp->left -= n;
    mp->done += n;
    if (mp->left == 0)
        return Token::complete;
    // Both a wait and EAGAIN report waiting. clearerr drops the stream's error and end flags, so
    // the next call can read again.
    if (msg->needMoreData || err == EAGAIN) {
        msg->needMoreData = 1;
        clearerr(mp->stream);
        HT_INFO(zone::multipart, "%s", waitingText);
        return Token::waiting;
    }
    if (feof(mp->stream) || msg->_state == HTTP_MSG_DONE)
        return Token::ended;
    errno = err;
    HT_NOTICE(zone::multipart, "unable to read message boundary: %m");
    return Token::failed;
}

// The token of a delimiter or of the bytes after one, which the body may
// not end without: 1 complete, 0 waiting for data, -1 failed (ERROR).
int delimiterToken(http_msgMultipart_t* mp, const char* waitingText)
{
    // A token cut short by the end of the body counts as a failure here.
    Token t = readToken(mp, waitingText);
    if (t == Token::complete)
        return 1;
    if (t == Token::waiting)
        return 0;
    if (t == Token::ended)
        HT_NOTICE(zone::multipart, "unable to read message boundary: the body ended");
    return failed(mp);
}

void nextToken(http_msgMultipart_t* mp, size_t size)
{
    // Zeroes the first boundLen bytes, which is the whole buffer that init allocates.
    memset(mp->buffer, 0, mp->boundLen);
    mp->left = size;
    mp->done = 0;
}

void closePartBody(http_msgMultipart_t* mp)
{
    if (FILE* body = mp->part.msg.body) {
        mp->part.msg.body = nullptr;
        fclose(body);
    }
}

int firstBoundary(http_msgMultipart_t* mp)
{
    HT_INFO(zone::multipart, "handling first boundary");
    if (int rc = delimiterToken(mp, "we need more data to read the full boundary"); rc <= 0)
        return rc;
    // mp->boundary is "\r\n--" plus the boundary, but the body's first delimiter has no line end
    // before it, so the first 2 bytes are skipped. For a boundary "ab", boundLen is 6, and the 4
    // bytes "--ab" are compared.
    if (memcmp(mp->buffer, mp->boundary + 2, mp->boundLen - 2) != 0) {
        char got[512], want[512];
        mp_printable(mp->buffer, mp->boundLen - 2, got, sizeof got);
        mp_printable(mp->boundary + 2, mp->boundLen - 2, want, sizeof want);
        HT_NOTICE(zone::multipart, "unable to read message boundary, we read \n[%s] instead of \n[%s]", got, want);
        return failed(mp);
    }
    setState(mp, BOUNDARY);
    // The next token is the 2 bytes after the delimiter: CRLF or "--".
    nextToken(mp, 2);
    closePartBody(mp);
    HT_INFO(zone::multipart, "read first boundary");
    return 0;
}

int afterDelimiter(http_msgMultipart_t* mp)
{
    HT_INFO(zone::multipart, "handling end of boundary");
    if (int rc = delimiterToken(mp, "we need more data to read the end of the boundary"); rc <= 0)
        return rc;
    // CRLF after a delimiter opens a new part. The part request is reset to read its head from the
    // same stream, and its owner is this reader.
    if (mp->buffer[0] == '\r' && mp->buffer[1] == '\n') {
        HT_INFO(zone::multipart, "preparing for next part");
        closePartBody(mp);
        // The count is raised before the part's head is read, so the part past the limit fails at
        // once.
        if (++mp->_parts > HTTP_MULTIPART_MAX_PARTS) {
            HT_NOTICE(zone::multipart, "too many parts");
            return failed(mp);
        }
        mp->done = 0;
        setState(mp, HEADER);
        memset(mp->buffer, 0, mp->boundLen);
        http_request_t* part = &mp->part;
        http_requestReset(part);
        http_requestStreamSet(part, mp->stream);
        http_requestModeSet(part, HTTP_MSG_READ);
        part->msg._state = HTTP_MSG_HEADER;
        part->msg.owner = mp;
        return 0;
    }
    // "--" marks the closing delimiter, and END then reads the 2 bytes after it.
    if (mp->buffer[0] == '-' && mp->buffer[1] == '-') {
        HT_INFO(zone::multipart, "finished parsing multipart message");
        closePartBody(mp);
        nextToken(mp, 2);
        setState(mp, END);
        return 0;
    }
    char a[8], b[8];
    mp_printable(mp->buffer, 1, a, sizeof a);
    mp_printable(mp->buffer + 1, 1, b, sizeof b);
    HT_NOTICE(zone::multipart, "unrecognized end of boundary string \"%s%s\" (read %i chars)", a, b,
             static_cast<int>(mp->done));
    return failed(mp);
}

int partHead(http_msgMultipart_t* mp)
{
    HT_INFO(zone::multipart, "handling headers");
    http_request_t* part = &mp->part;
    // Parses until the part's state passes HEADER. When it must wait, needMoreData on the message
    // makes the driver return, and the next call resumes in HEADER.
    for (;;) {
        if (http_requestParse(part) < 0) {
            HT_NOTICE(zone::multipart, "unable to parse multipart part's header");
            return failed(mp);
        }
        if (http_requestState(part) > HTTP_MSG_HEADER)
            break;
        if (http_requestNeedMoreData(part)) {
            mp->msg->needMoreData = 1;
            return 0;
        }
    }
    HT_INFO(zone::multipart, "part header has been read, calling part handler");
    // Set before the handler runs, so that the handler sees a message that is in its body.
    part->msg._state = HTTP_MSG_BODY;
    if (mp->partHandler && mp->partHandler(&part->msg) < 0) {
        HT_ERROR(zone::multipart, "part handler returned an error, aborting");
        return failed(mp);
    }
    HT_INFO(zone::multipart, "opening body");
    setState(mp, BODY);
    memset(mp->buffer, 0, mp->boundLen);
    mp->done = 0;
    FILE* body = mp_openPartBody(mp);
    if (!body) {
        HT_ERROR(zone::multipart, "unable to open part body stream");
        return failed(mp);
    }
    part->msg.body = body;
    return 0;
}

// Reads until fread gives 0, which means the end of the part or a wait for data.
int discardPart(FILE* body)
{
    char buf[4096];
    while (fread(buf, 1, sizeof buf, body) > 0) {
    }
    return 0;
}

int partBody(http_msgMultipart_t* mp)
{
    HT_INFO(zone::multipart, "handling part body");
    FILE* body = mp->part.msg.body;
    if (!body)
        return failed(mp);
    // Flags left over from an earlier wait or end on either stream would stop the handler's reads.
    clearerr(body);
    clearerr(mp->stream);
    // This snapshot (bytes given, bytes held in the stream's read-ahead, and state) shows
    // afterwards whether the handler made any progress. Outside glibc the held count is always 0.
    unsigned long long given = mp->_given;
    size_t held = peek::buffered(body);
    multipartStates_t before = mp->state;
    int rc = mp->partBodyHandler ? mp->partBodyHandler(&mp->part.msg, body) : discardPart(body);
    if (rc < 0) {
        HT_ERROR(zone::multipart, "part body handler returned an error, aborting");
        return failed(mp);
    }
    // The body stream failed under the handler (the message ended inside
    // the part): the handler may not have noticed.
    if (mp->state == ERROR)
        return failed(mp);
    // A handler that takes nothing and does not pause would be called again
    // for ever.
    bool stillBody = mp->state == NEEDBOUND || mp->state == BODY || mp->state == BODYBUFFER;
    bool tookNothing = mp->_given == given && peek::buffered(body) == held && mp->state == before;
    if (stillBody && tookNothing && !mp->msg->needMoreData && !mp->msg->paused) {
        HT_ERROR(zone::multipart, "part body handler read nothing, aborting");
        return failed(mp);
    }
    return 0;
}

int end(http_msgMultipart_t* mp)
{
    HT_INFO(zone::multipart, "handling multipart end");
    Token t = readToken(mp, "we need more data to read the end of the boundary");
    if (t == Token::waiting)
        return 0;
    // Only the 2 bytes after the closing "--" are read here.
    if (t == Token::ended) {
        // The closing delimiter is whole; a body that stops without its
        // last line end is taken as complete.
        HT_INFO(zone::multipart, "end of multipart message");
        setState(mp, FINI);
        return 0;
    }
    if (t == Token::failed)
        return -1;
    if (mp->buffer[0] == '\r' && mp->buffer[1] == '\n') {
        HT_INFO(zone::multipart, "end of multipart message");
        setState(mp, FINI);
        return 0;
    }
    HT_NOTICE(zone::multipart, "unable to read EOL for in the message");
    return -1;
}

// After the end, what the body still holds (an epilogue, the last chunk of
// a chunked body) is read and dropped: the message then shows that it
// needs more data or is done, and its reader is not called again for ever.
int finish(http_msgMultipart_t* mp)
{
    char buf[4096];
    while (fread(buf, 1, sizeof buf, mp->stream) > 0) {
    }
    if (mp->msg->needMoreData)
        clearerr(mp->stream);
    return 0;
}

}  // namespace

// Clears needMoreData, then runs one step per state while not paused and the state is at most END.
// A nonzero step result is returned as it is. A wait returns 0, so the caller calls again when
// more data comes.
extern "C" TVRHTTP_API int http_msgMultipartHandleRead(http_msgMultipart_t* mp)
{
    if (!mp || !mp->msg)
        return -1;
    HT_INFO(zone::multipart, "handling read (state is %i)", static_cast<int>(mp->state));
    http_message_t* msg = mp->msg;
    msg->needMoreData = 0;
    if (mp->state == ERROR)
        return -1;
    while (!msg->paused && mp->state <= END) {
        int rc;
        switch (mp->state) {
        case INIT: rc = firstBoundary(mp); break;
        case BOUNDARY: rc = afterDelimiter(mp); break;
        case HEADER: rc = partHead(mp); break;
        case END: rc = end(mp); break;
        // Every other state (BODY, BODYBUFFER, NEEDBOUND and the like) is body handling.
        default: rc = partBody(mp); break;
        }
        if (rc != 0)
            return rc;
        if (msg->needMoreData)
            return 0;
    }
    // The body is drained only once FINI is reached and the reader is not paused.
    if (mp->state == FINI && !msg->paused)
        return finish(mp);
    return 0;
}
