// Start lines: parsing one in place, setting one, removing one, versions.
#include "message/chars.h"
#include "message/message_internal.h"
#include "trace.h"

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// A request line holds no control character at all; a status line only the
// tab of its reason phrase. Anything else could be written back as a
// second line.
bool lineBytesOk(const char* line, size_t len, bool reply)
{
    // Eight bytes at a time while none is a control, the last eight
    // overlapping the ones before; byte by byte from the first word that
    // holds one (a tab of a reason phrase, or a refusal).
    size_t i = 0;
    while (i + 8 <= len && chars::wordAboveControls(line + i))
        i += 8;
    if (i != len && i + 8 > len && len >= 8) {
        if (chars::wordAboveControls(line + len - 8))
            return true;
        i = len - 8;
    }
    for (; i < len; ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && !(reply && c == '\t')) || c == 0x7f)
            return false;
    }
    return true;
}

int parseError(http_message_t* msg)
{
    HT_NOTICE(zone::message, "unable to read status line: parse error");
    msg_refuse(msg, HTTP_SC_BAD_REQUEST);
    return -1;
}

// Cuts the start line into its words and hands them to the type's factory;
// the header store is not placed.
int startLine(http_message_t* msg, char* line, size_t len)
{
    msg->_framed = 0;  // a reply's status decides whether it has a body
    // The query of a request target may carry credentials.
    HT_INFO(zone::message, "parsing status line %.*s", static_cast<int>(strcspn(line, "?")), line);
    bool reply = msg->type == HTTP_MSG_REPLY;
    bool statusLine = line[0] == 'H' && line[1] == 'T' && line[2] == 'T' && line[3] == 'P';
    if (!lineBytesOk(line, len, reply) || statusLine != reply)
        return parseError(msg);
    char* end = line + len;
    char* first = static_cast<char*>(memchr(line, ' ', len));
    if (!first)
        return parseError(msg);
    *first++ = '\0';
    char* second = static_cast<char*>(memchr(first, ' ', static_cast<size_t>(end - first)));
    const msg_typeHooks* hooks = msg_typeHooksOf(msg);
    if (!hooks || !hooks->factory)
        return parseError(msg);
    if (reply) {
        // "HTTP/1.1 204" without the blank and the phrase: an empty phrase.
        char* phrase = end;
        if (second) {
            *second = '\0';
            phrase = second + 1;
        }
        if (msg_parseVersion(msg, line) != 0 || hooks->factory(msg, first, phrase) != 0) {
            msg_refuse(msg, HTTP_SC_BAD_REQUEST);
            return -1;
        }
        return 0;
    }
    // Exactly three words: a blank in the target would retarget the request.
    if (!second || line[0] == '\0' || second == first)
        return parseError(msg);
    *second++ = '\0';
    if (*second == '\0' || memchr(second, ' ', static_cast<size_t>(end - second)))
        return parseError(msg);
    if (msg_parseVersion(msg, second) != 0 || hooks->factory(msg, line, first) != 0) {
        msg_refuse(msg, HTTP_SC_BAD_REQUEST);
        return -1;
    }
    return 0;
}


char* shifted(char* p, const char* oldBase, char* newBase, ptrdiff_t by)
{
    return p ? newBase + (p - oldBase) + by : nullptr;
}

}  // namespace

extern "C" {

int msg_parseVersion(http_message_t* msg, char* version)
{
    const char* v = version;
    // Each byte is looked at only when the ones before it matched, so
    // nothing past the text's end is read.
    if (v[0] != 'H' || v[1] != 'T' || v[2] != 'T' || v[3] != 'P' || v[4] != '/' || v[5] < '0' || v[5] > '9' ||
        v[6] != '.' || v[7] < '0' || v[7] > '9' || v[8] != '\0') {
        errno = EINVAL;
        HT_NOTICE(zone::message, "unable to parse http version %s: %m", version);
        msg_refuse(msg, HTTP_SC_BAD_REQUEST);
        return -1;
    }
    if (v[5] != '1') {
        errno = EPROTONOSUPPORT;
        HT_NOTICE(zone::message, "unable to parse http version %s: %m", version);
        msg_refuse(msg, HTTP_SC_VERSION_NOT_SUPPORTED);
        return -1;
    }
    msg->version.major = 1;
    // A later 1.x is read as the 1.1 we implement (RFC 9110 2.5): its
    // sender is bound to be understood by a 1.1 recipient, and the answer
    // says 1.1.
    msg->version.minor = v[7] > '1' ? 1 : static_cast<uint8_t>(v[7] - '0');
    if (v[7] > '1')
        HT_NOTICE(zone::message, "reading %s as HTTP/1.1", version);
    return 0;
}

int msg_parseStatusLine(http_message_t* msg, char* line)
{
    return msg_parseStartLine(msg, line, strlen(line));
}

int msg_parseStartLine(http_message_t* msg, char* line, size_t len)
{
    if (startLine(msg, line, len) != 0)
        return -1;
    HT_NOTICE(zone::message, "next expected part is headers");
    msg->_state = HTTP_MSG_HEADER;
    msg->_headerPos = msg->_bufPos;
    msg->_hdrStart = msg->_buffer + msg->_headerPos;
    return 0;
}

TVRHTTP_API int msg_setStatusLine(http_message_t* msg, const char* format, ...)
{
    if (!msg || !format)
        return -1;
    va_list list;
    va_start(list, format);
    if (msg->_writePos == 0) {
        int rc = msg_lineSetV(msg, format, list);
        va_end(list);
        char* line = msg->_buffer + msg->_linePos;
        size_t n = rc == 0 ? static_cast<size_t>(msg->_writePos - msg->_linePos - 1) : 0;
        if (rc == 0 && (strlen(line) != n || !lineBytesOk(line, n, msg->type == HTTP_MSG_REPLY))) {
            // Refused before it is parsed: the message stays as it was.
            msg->_linePos = msg->_writePos = msg->_bufPos = 0;
            rc = -1;
        }
        if (rc != 0 || msg_parseStatusLine(msg, line) != 0) {
            HT_ERROR(zone::message, "unable to add status line");
            return -1;
        }
        return 0;
    }

    HT_INFO(zone::message, "prepending message line");
    char* text = nullptr;
    int n = vasprintf(&text, format, list);
    va_end(list);
    if (n < 0) {
        HT_ERROR(zone::message, "unable to set message first line: %m");
        return -1;
    }
    if (strlen(text) != static_cast<size_t>(n) ||
        !lineBytesOk(text, static_cast<size_t>(n), msg->type == HTTP_MSG_REPLY) ||
        msg->_bufSize > INT_MAX / 2 - n) {
        free(text);
        HT_NOTICE(zone::message, "unable to parse status line");
        return -1;
    }
    size_t size = static_cast<size_t>(msg->_bufSize) + static_cast<size_t>(n) + 1;
    auto* fresh = static_cast<char*>(calloc(size, 1));
    if (!fresh) {
        HT_ERROR(zone::message, "unable to set message first line: %m");
        free(text);
        return -1;
    }
    memcpy(fresh, text, static_cast<size_t>(n) + 1);
    memcpy(fresh + n + 1, msg->_buffer, static_cast<size_t>(msg->_bufSize));
    free(text);

    char* old = msg->_buffer;
    http_messageParseState_t state = msg->_state;
    ptrdiff_t by = n + 1;
    msg->_hdrStart = shifted(msg->_hdrStart, old, fresh, by);
    msg->_hdrEnd = shifted(msg->_hdrEnd, old, fresh, by);
    msg->_hdrCurrent = shifted(msg->_hdrCurrent, old, fresh, by);
    msg->_buffer = fresh;
    msg->_bufSize = static_cast<int>(size);
    msg->_bufPos += n + 1;
    msg->_writePos += n + 1;
    msg->_linePos += n + 1;
    msg->_headerPos += n + 1;
    // The owner's pointers followed the old start line into the old buffer.
    msg_forgetOwner(msg);
    int rc = startLine(msg, fresh, static_cast<size_t>(n));
    free(old);
    if (rc != 0) {
        HT_NOTICE(zone::message, "unable to parse status line");
        return -1;
    }
    msg->_state = state;
    return 0;
}

TVRHTTP_API int msg_removeStatusLine(http_message_t* msg)
{
    if (!msg || !msg->_buffer)
        return 0;
    // Only the leading text up to its first NUL is searched: a parsed start
    // line holds none, so this removes nothing from such a message.
    const char* lf = static_cast<const char*>(memchr(msg->_buffer, '\n', strnlen(msg->_buffer, msg->_bufSize)));
    if (!lf)
        return 0;
    int r = static_cast<int>(lf - msg->_buffer) + 1;
    auto* fresh = static_cast<char*>(calloc(static_cast<size_t>(msg->_bufSize - r + 1), 1));
    if (!fresh) {
        HT_ERROR(zone::message, "unable to set message first line: %m");
        return -1;
    }
    memcpy(fresh, msg->_buffer + r, static_cast<size_t>(msg->_bufSize - r));
    char* old = msg->_buffer;
    msg->_hdrStart = shifted(msg->_hdrStart, old, fresh, -r);
    msg->_hdrEnd = shifted(msg->_hdrEnd, old, fresh, -r);
    msg->_hdrCurrent = nullptr;
    msg->_buffer = fresh;
    msg->_bufSize -= r;
    for (int* pos : {&msg->_bufPos, &msg->_writePos, &msg->_linePos, &msg->_headerPos})
        *pos = *pos > r ? *pos - r : 0;
    msg_forgetOwner(msg);
    free(old);
    return 0;
}

}  // extern "C"
