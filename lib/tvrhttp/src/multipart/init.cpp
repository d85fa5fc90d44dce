// Setting up and releasing a multipart reader, pausing and resuming it.
#include "multipart/multipart_internal.h"
#include "trace.h"

#include <tvrhttp/header.h>
#include <tvrhttp/server.h>

#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// The boundary of RFC 2046 5.1.1: 1 to 70 characters.
constexpr size_t boundaryMax = 70;

// Releases what Initialize has allocated and the parsed Content-Type header; mp->msg stays set.
int fail(http_msgMultipart_t* mp, http_hdrContentType_t* type)
{
    free(mp->boundary);
    free(mp->buffer);
    mp->boundary = mp->buffer = nullptr;
    http_hdrCleanup(&type->header);
    return -1;
}

}  // namespace

void mp_printable(const char* bytes, size_t len, char* out, size_t outSize)
{
    size_t o = 0;
    // A byte outside 0x20 to 0x7e becomes "\xHH", which is 4 characters. The loop stops once fewer
    // than 6 bytes of room remain, leaving space for an escape and the NUL. With outSize 8, two
    // printable bytes and one escape give o = 6, and the loop ends there.
    for (size_t i = 0; i < len && o + 5 < outSize; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f)
            out[o++] = static_cast<char>(c);
        else
            o += static_cast<size_t>(snprintf(out + o, outSize - o, "\\x%02X", c));
    }
    out[o < outSize ? o : outSize - 1] = '\0';
}

extern "C" {

TVRHTTP_API int http_msgMultipartInitialize(http_msgMultipart_t* mp, http_message_t* msg)
{
    HT_INFO(zone::multipart, "initializing multipart message");
    if (!mp)
        return -1;
    // Zeroed first, so that every field a failure path frees or reads starts out null.
    memset(mp, 0, sizeof *mp);
    mp->msg = msg;
    http_hdrContentType_t type{};
    type.header.code = HTTP_HDR_CONTENT_TYPE;
    if (!msg || http_msgHeader(msg, &type.header) != 0) {
        HT_NOTICE(zone::multipart, "message is not a multipart message (could not find Content-Type header)");
        http_hdrCleanup(&type.header);
        return -1;
    }
    if (!type.type || strcmp(type.type, "multipart") != 0) {
        HT_NOTICE(zone::multipart, "message is not a multipart message (%s/%s)", type.type ? type.type : "",
                 type.subtype ? type.subtype : "");
        return fail(mp, &type);
    }
    const char* boundary = http_hdrGetParameter(type.parameters, "boundary");
    // The boundary must have 1 to 70 characters, which keeps boundLen at no more than 74.
    if (!boundary || !*boundary || strlen(boundary) > boundaryMax) {
        HT_NOTICE(zone::multipart, "unable to find multipart message boundary");
        return fail(mp, &type);
    }
    // "\r\n--" is stored in front of the boundary, so one string matches every later delimiter.
    // Only the first delimiter is compared without its first 2 bytes.
    if (asprintf(&mp->boundary, "\r\n--%s", boundary) < 0) {
        mp->boundary = nullptr;
        HT_ERROR(zone::multipart, "unable to find multipart message boundary: %m");
        return fail(mp, &type);
    }
    HT_INFO(zone::multipart, "using boundary [%s]", mp->boundary);
    mp->boundLen = strlen(mp->boundary);
    mp->left = mp->boundLen - 2;
    mp->done = 0;
    // boundLen bytes hold the longest token that is read: a full delimiter.
    mp->buffer = static_cast<char*>(calloc(1, mp->boundLen));
    if (!mp->buffer) {
        HT_ERROR(zone::multipart, "unable to allocate space for multipart buffer: %m");
        return fail(mp, &type);
    }
    mp->stream = http_msgBody(msg);
    if (!mp->stream) {
        HT_ERROR(zone::multipart, "unable to get message stream");
        return fail(mp, &type);
    }
    http_requestInitialize(&mp->part);
    http_hdrCleanup(&type.header);
    // INIT is set only after every allocation and the stream have succeeded.
    mp->state = INIT;
    return 0;
}

TVRHTTP_API int http_msgMultipartPause(http_msgMultipart_t* mp)
{
    // Only a request message can be paused; any other message gets -1.
    if (!mp || !mp->msg || mp->msg->type != HTTP_MSG_REQUEST)
        return -1;
    return http_serverPauseRequest(reinterpret_cast<http_request_t*>(mp->msg));
}

TVRHTTP_API int http_msgMultipartResume(http_msgMultipart_t* mp)
{
    if (!mp || !mp->msg || mp->msg->type != HTTP_MSG_REQUEST)
        return -1;
    if (http_serverResumeRequest(reinterpret_cast<http_request_t*>(mp->msg)) < 0)
        return -1;
    // Reading continues at once, from the state the reader held when it was paused.
    return http_msgMultipartHandleRead(mp);
}

TVRHTTP_API http_message_t* http_msgMultipartMessage(http_msgMultipart_t* mp)
{
    return mp ? mp->msg : nullptr;
}

TVRHTTP_API void http_msgMultipartCleanup(http_msgMultipart_t* mp)
{
    if (!mp)
        return;
    free(mp->boundary);
    free(mp->buffer);
    mp->boundary = mp->buffer = nullptr;
    mp->boundaryIdx = mp->boundaryMatch = nullptr;
    // The part's body stream is closed and cleared before the part request is cleaned up.
    if (FILE* body = mp->part.msg.body) {
        mp->part.msg.body = nullptr;
        fclose(body);
    }
    free(mp->_bodyBuffer);
    mp->_bodyBuffer = nullptr;
    http_requestCleanup(&mp->part);
}

}  // extern "C"
