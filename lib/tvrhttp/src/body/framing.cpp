// Which framing a message's body has (RFC 9112 6.3).
#include "body/body_internal.h"
#include "header/header_internal.h"
#include "message/message_internal.h"
#include "trace.h"

#include <cstring>

using namespace tvrhttp;

namespace {

int untrusted(http_message_t* msg, const char* why, http_statusCode_t status = HTTP_SC_BAD_REQUEST)
{
    // Two parsers that pick different framings see two different messages.
    HT_NOTICE(zone::body, "unable to frame message body: %s", why);
    if (!msg->_errorStatus)
        msg->_errorStatus = static_cast<uint16_t>(status);
    return -1;
}

// "chunked" in any letter case, ASCII only whatever the process's locale.
// A byte is looked at only when the ones before it matched.
bool isChunked(const char* value)
{
    static constexpr char word[] = "chunked";
    for (size_t i = 0; i + 1 < sizeof word; ++i)
        if ((static_cast<unsigned char>(value[i]) | 0x20u) != static_cast<unsigned char>(word[i]))
            return false;
    return value[sizeof word - 1] == '\0';
}

enum class Codings { chunked, unknown, faulty };

// A Transfer-Encoding list (RFC 9112 6.1): codings separated by commas,
// empty elements skipped. Only a final "chunked", applied once, frames a
// body; anything else before it is a coding we do not implement.
Codings codings(const char* value)
{
    bool last = false, twice = false, other = false;
    for (const char* p = value; *p;) {
        p += strspn(p, " \t,");
        if (!*p)
            break;
        size_t len = strcspn(p, ",");
        size_t word = len;
        while (word > 0 && (p[word - 1] == ' ' || p[word - 1] == '\t'))
            --word;
        char item[8] = {};
        if (word == 7)
            memcpy(item, p, 7);
        bool chunked = word == 7 && isChunked(item);
        twice = twice || (last && chunked);
        other = other || !chunked;
        last = chunked;
        p += len;
    }
    if (!last || twice)
        return Codings::faulty;
    return other ? Codings::unknown : Codings::chunked;
}

// The codec says why a coding is not ours (its trace).
void traceUnknown(const char* encoding)
{
    http_hdrTransferEncoding_t te{};
    te.header.code = HTTP_HDR_TRANSFER_ENCODING;
    http_hdrFactory(&te.header, encoding);
    http_hdrCleanup(&te.header);
}

int frame(http_message_t* msg, http_messageBodyType_t* type, uint64_t* length)
{
    *type = HTTP_BODY_NONE;
    *length = 0;
    // Asked of the message's kind at most once.
    int hasBody = -1;
    if (msg->type == HTTP_MSG_REPLY && !(hasBody = msg_hasBody(msg)))
        return 0;  // 1xx, 204, 304, an answer to HEAD: whatever the headers say
    if (msg->_framings == 0) {
        *type = (hasBody < 0 ? msg_hasBody(msg) : hasBody) ? HTTP_BODY_CLOSE : HTTP_BODY_NONE;
        return 0;
    }
    int lengths = 0, encodings = 0;
    uint64_t declared = 0;
    const char* encoding = nullptr;
    msg->_hdrCurrent = nullptr;  // no walk in progress
    // The walk starts at the first framing record and stops after the
    // last one the store counted; anything that does not match those counts
    // walks the whole store.
    char* rec = msg->_hdrStart;
    char* end = msg->_hdrEnd;
    bool counted = msg->_framings < UINT8_MAX;
    if (rec && end && msg->_framingAt > 0 && msg->_framingAt - 1 < end - rec) {
        char* first = rec + (msg->_framingAt - 1);
        auto c = static_cast<unsigned char>(*first);
        if (c == HTTP_HDR_CONTENT_LENGTH || c == HTTP_HDR_TRANSFER_ENCODING)
            rec = first;
        else
            counted = false;
    } else {
        counted = false;
    }
    while (rec && end && rec < end && !(counted && lengths + encodings == msg->_framings)) {
        // A refusal leaves the walk cursor on the record, as a walk would.
        msg->_hdrCurrent = rec;
        auto code = static_cast<unsigned char>(*rec);
        const char* value = rec + 1;
        if (code == HTTP_HDR_CUSTOM)
            value += strlen(value) + 1;
        size_t valueLen = strlen(value);
        rec = const_cast<char*>(value) + valueLen + 1;
        if (code == HTTP_HDR_CONTENT_LENGTH) {
            uint64_t v;
            if (!hdr_parseLength(value, &v))
                return untrusted(msg, "invalid Content-Length");
            if (lengths++ && v != declared)
                return untrusted(msg, "differing Content-Length headers");
            // A request's copies, even alike, are refused: a proxy or a
            // target that reads them another way sees another request. A
            // reply's alike are one length (the proxy relays it once).
            if (lengths > 1 && msg->type == HTTP_MSG_REQUEST)
                return untrusted(msg, "more than one Content-Length header");
            declared = v;
        } else if (code == HTTP_HDR_TRANSFER_ENCODING) {
            ++encodings;
            encoding = value;
        }
    }
    msg->_hdrCurrent = nullptr;  // the walk is over
    if (lengths && encodings)
        return untrusted(msg, "both Content-Length and Transfer-Encoding");
    if (encodings > 1)
        return untrusted(msg, "more than one Transfer-Encoding header");
    if (lengths) {
        *length = declared;
        *type = declared ? HTTP_BODY_NORMAL : HTTP_BODY_NONE;
        return 0;
    }
    if (encodings && msg->type == HTTP_MSG_REQUEST) {
        // RFC 9112 6.1 and 6.3: a request's framing is faulty unless chunked
        // comes last, and a coding before it is one we do not implement.
        // An HTTP/1.0 request has no transfer codings at all.
        if (msg->version.major == 1 && msg->version.minor == 0)
            return untrusted(msg, "Transfer-Encoding in an HTTP/1.0 request");
        switch (codings(encoding)) {
        case Codings::chunked:
            *type = HTTP_BODY_CHUNKED;
            return 0;
        case Codings::faulty:
            return untrusted(msg, "chunked is not the last transfer coding");
        case Codings::unknown:
            break;
        }
        traceUnknown(encoding);
        return untrusted(msg, "unknown transfer coding", HTTP_SC_NOT_IMPLEMENTED);
    }
    if (encodings) {
        if (codings(encoding) == Codings::chunked) {
            *type = HTTP_BODY_CHUNKED;
            return 0;
        }
        traceUnknown(encoding);
        *type = HTTP_BODY_UNKNOWN;
        return 0;
    }
    *type = (hasBody < 0 ? msg_hasBody(msg) : hasBody) ? HTTP_BODY_CLOSE : HTTP_BODY_NONE;
    return 0;
}

}  // namespace

// The result is kept until a header or a start line is stored, the reply's
// request method changes, or the message is reset:
// the end of the head and the opening of the body ask for it in turn.
int body_frame(http_message_t* msg, http_messageBodyType_t* type, uint64_t* length)
{
    *type = HTTP_BODY_NONE;
    *length = 0;
    if (msg->_framed) {
        *type = static_cast<http_messageBodyType_t>(msg->_framed - 1);
        *length = msg->_bodyLength;
        return 0;
    }
    if (frame(msg, type, length) != 0)
        return -1;
    msg->_bodyLength = *length;
    msg->_framed = static_cast<uint8_t>(*type + 1);
    return 0;
}

void body_frameByLength(http_message_t* msg, uint64_t length)
{
    if (msg->_framings != 1)
        return;  // another framing header: the walk decides
    // What the walk would find: a reply without a body (1xx, 204, 304, an
    // answer to HEAD) has none whatever its length says.
    bool body = msg->type != HTTP_MSG_REPLY || msg_hasBody(msg);
    msg->_bodyLength = body ? length : 0;
    msg->_framed = static_cast<uint8_t>((body && length ? HTTP_BODY_NORMAL : HTTP_BODY_NONE) + 1);
}

extern "C" TVRHTTP_API http_messageBodyType_t body_type(http_message_t* msg)
{
    if (!msg)
        return HTTP_BODY_UNKNOWN;
    http_messageBodyType_t type;
    uint64_t length;
    return body_frame(msg, &type, &length) == 0 ? type : HTTP_BODY_UNKNOWN;
}

extern "C" TVRHTTP_API size_t min(size_t a, size_t b)
{
    return a < b ? a : b;
}
