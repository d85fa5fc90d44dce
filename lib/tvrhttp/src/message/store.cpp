// The packed header store: one record per header, built in place from the
// header's line: [code][value]NUL for a name of the table,
// [52][name]NUL[value]NUL for any other name.
#include "message/chars.h"
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

int parseError(http_message_t*)
{
    HT_NOTICE(zone::message, "unable to read header line: parse error");
    return -1;
}

// Writes the record at offset at; name and value lie in the buffer at or
// after it, in the line the record is built from. A custom record is one
// byte longer than the name, the colon and the value: the copies go in the
// order that never overwrites a byte still to be copied.
size_t writeRecord(char* buf, size_t at, unsigned char code, size_t name, size_t nameLen, size_t value,
                   size_t valueLen)
{
    if (code != HTTP_HDR_CUSTOM) {
        memmove(buf + at + 1, buf + value, valueLen);
        buf[at + 1 + valueLen] = '\0';
        buf[at] = static_cast<char>(code);
        return valueLen + 2;
    }
    size_t nameTo = at + 1, valueTo = at + nameLen + 2;
    if (nameTo <= name) {
        memmove(buf + nameTo, buf + name, nameLen);
        buf[nameTo + nameLen] = '\0';
        memmove(buf + valueTo, buf + value, valueLen);
    } else {
        memmove(buf + valueTo, buf + value, valueLen);
        memmove(buf + nameTo, buf + name, nameLen);
        buf[nameTo + nameLen] = '\0';
    }
    buf[valueTo + valueLen] = '\0';
    buf[at] = static_cast<char>(code);
    return nameLen + valueLen + 3;
}

enum class LineFault { None, Syntax, EmptyName, BadValue, EmptyValue };

struct LineParts {
    size_t nameLen = 0, value = 0, end = 0;
    http_headerCode_t code = HTTP_HDR_CUSTOM;
};

bool allToken(const char* p, size_t n)
{
    bool ok = true;
    for (size_t i = 0; i < n; ++i)
        ok &= chars::isToken(static_cast<unsigned char>(p[i]));
    return ok;
}

// Checks a header line without tracing: the caller traces by the fault,
// in the order the checks are made. The name is what stands before the
// first colon; a name of the table needs no byte check of its own, since
// only token bytes match one.
LineFault checkLine(const char* line, size_t len, LineParts* parts)
{
    // Leading blanks are an obsolete line folding; a front end would join
    // them to the previous header, so they are refused rather than read
    // another way.
    if (len == 0 || chars::isBlank(line[0]))
        return LineFault::Syntax;
    const auto* colon = static_cast<const char*>(memchr(line, ':', len));
    if (!colon)
        return LineFault::Syntax;
    auto nameLen = static_cast<size_t>(colon - line);
    if (nameLen == 0)
        return LineFault::EmptyName;
    http_headerCode_t code = prot_headerCodeN(line, nameLen);
    if (code == HTTP_HDR_ERROR || code == HTTP_HDR_CUSTOM) {
        code = HTTP_HDR_CUSTOM;
        if (!allToken(line, nameLen))
            return LineFault::Syntax;
    }
    parts->nameLen = nameLen;
    parts->code = code;
    size_t value = nameLen + 1, end = len;
    while (value < end && chars::isBlank(line[value]))
        ++value;
    while (end > value && chars::isBlank(line[end - 1]))
        --end;
    parts->value = value;
    parts->end = end;
    if (!chars::allFieldValue(line + value, end - value))
        return LineFault::BadValue;
    return value == end ? LineFault::EmptyValue : LineFault::None;
}

// The record of size bytes at offset at joins the store.
void noteRecord(http_message_t* msg, http_headerCode_t code, size_t at, size_t size)
{
    // Counted here, so that the checks at the end of the head need no walk.
    if (code == HTTP_HDR_HOST && msg->_hosts < UINT8_MAX)
        ++msg->_hosts;
    msg->_framed = 0;
    msg->_headerPos = static_cast<int>(at + size);
    msg->_hdrEnd = msg->_buffer + msg->_headerPos;
    if (!msg->_hdrStart)
        msg->_hdrStart = msg->_buffer + at;
    if (code == HTTP_HDR_CONTENT_LENGTH || code == HTTP_HDR_TRANSFER_ENCODING) {
        // Where the framing's walk may start.
        if (msg->_framings == 0)
            msg->_framingAt = static_cast<int>(msg->_buffer + at - msg->_hdrStart) + 1;
        if (msg->_framings < UINT8_MAX)
            ++msg->_framings;
    }
    if (msg->_headerPos > msg->_bufPos)
        msg->_bufPos = msg->_headerPos;
    msg->_linePos = msg->_writePos = msg->_bufPos;
}

}  // namespace

extern "C" {

int msg_parseHeaderLine(http_message_t* msg, char* line, bool emptyValueAllowed)
{
    return msg_storeHeaderLine(msg, line, strlen(line), emptyValueAllowed);
}

int msg_storeHeaderLine(http_message_t* msg, const char* line, size_t len, bool emptyValueAllowed)
{
    return msg_storeReceivedLine(msg, line, len, emptyValueAllowed, false);
}

int msg_storeReceivedLine(http_message_t* msg, const char* line, size_t len, bool emptyValueAllowed, bool nulUnchecked)
{
    LineParts parts;
    LineFault fault = checkLine(line, len, &parts);
    if (fault != LineFault::None && fault != LineFault::EmptyValue && nulUnchecked && memchr(line, '\0', len)) {
        // The same reason as for a line that the parser copied first.
        HT_NOTICE(zone::message, "unable to parse message: NUL in line");
        return -1;
    }
    if (fault == LineFault::Syntax)
        return parseError(msg);  // no colon, a blank before it, or a byte no name may hold
    if (fault == LineFault::EmptyName) {
        HT_NOTICE(zone::message, "unable to read header line: empty header name");
        return -1;
    }
    // Only the name: values may carry credentials.
    HT_INFO(zone::message, "parsing header line %.*s", static_cast<int>(parts.nameLen), line);
    if (fault == LineFault::BadValue)
        return parseError(msg);
    if (fault == LineFault::EmptyValue) {
        if (!emptyValueAllowed)
            return parseError(msg);
        HT_NOTICE(zone::message, "Adding http header without value");
    }
    http_headerCode_t code = parts.code;
    size_t nameLen = parts.nameLen, value = parts.value, end = parts.end;
    size_t valueLen = end - value;
    size_t size = code == HTTP_HDR_CUSTOM ? nameLen + valueLen + 3 : valueLen + 2;
    auto at = static_cast<size_t>(msg->_headerPos);
    bool inBuffer = msg->_buffer && line >= msg->_buffer && line < msg->_buffer + msg->_bufSize;
    if (inBuffer) {
        // Built in the bytes of its own line; the record may end one byte
        // past the line's terminator: room for it first (the line's offset
        // survives the growth).
        auto lineAt = static_cast<size_t>(line - msg->_buffer);
        if (msg->_bufPos >= msg->_bufSize && msg_growAndKeep(msg, 0) != 0)
            return -1;
        writeRecord(msg->_buffer, at, static_cast<unsigned char>(code), lineAt, nameLen, lineAt + value, valueLen);
    } else {
        // Straight from the stream's own buffer into the store.
        if (at + size > static_cast<size_t>(msg->_bufSize) && msg_growAndKeep(msg, at + size - msg->_bufSize) != 0)
            return -1;
        char* rec = msg->_buffer + at;
        *rec++ = static_cast<char>(code);
        if (code == HTTP_HDR_CUSTOM) {
            memcpy(rec, line, nameLen);
            rec[nameLen] = '\0';
            rec += nameLen + 1;
        }
        memcpy(rec, line + value, valueLen);
        rec[valueLen] = '\0';
    }
    noteRecord(msg, code, at, size);
    return 0;
}

int msg_storeOwnHeader(http_message_t* msg, http_headerCode_t code, const char* value, size_t len)
{
    HT_INFO(zone::message, "parsing header line %s", prot_headerString(code));
    size_t size = len + 2;
    auto at = static_cast<size_t>(msg->_headerPos);
    if (at + size > static_cast<size_t>(msg->_bufSize) && msg_growAndKeep(msg, at + size - msg->_bufSize) != 0)
        return -1;
    char* rec = msg->_buffer + at;
    rec[0] = static_cast<char>(code);
    memcpy(rec + 1, value, len);
    rec[1 + len] = '\0';
    noteRecord(msg, code, at, size);
    return 0;
}

}  // extern "C"

namespace {

// Formats a line into the buffer and stores it; the traces name the step
// that failed as each setter words it.
int storeLineV(http_message_t* msg, bool emptyValueAllowed, const char* formatFailure, const char* format,
               va_list list)
{
    if (msg_lineSetV(msg, format, list) != 0) {
        HT_ERROR(zone::message, "%s", formatFailure);
        return -1;
    }
    char* line = msg->_buffer + msg->_linePos;
    // A NUL formatted into the line would hide what follows it.
    bool whole = strlen(line) == static_cast<size_t>(msg->_writePos - msg->_linePos - 1);
    if (!whole || msg_parseHeaderLine(msg, line, emptyValueAllowed) != 0) {
        // The refused text stays behind the store, where the next line goes.
        HT_ERROR(zone::message, "unable to store header");
        return -1;
    }
    return 0;
}

int storeLine(http_message_t* msg, bool emptyValueAllowed, const char* formatFailure, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    int rc = storeLineV(msg, emptyValueAllowed, formatFailure, format, list);
    va_end(list);
    return rc;
}

}  // namespace

extern "C" {

TVRHTTP_API int msg_setHeaderLine(http_message_t* msg, const char* format, ...)
{
    if (!msg || !format)
        return -1;
    va_list list;
    va_start(list, format);
    int rc = storeLineV(msg, false, "unable to set header line", format, list);
    va_end(list);
    return rc;
}

TVRHTTP_API int http_msgHeaderValueSetV(http_message_t* msg, const char* name, const char* format, va_list list)
{
    if (!msg || !name || !format)
        return -1;
    // "X: Y" or "X:Y" as a name would store a header of another name.
    if (!chars::isTokenText(name)) {
        HT_ERROR(zone::message, "unable to store header");
        return -1;
    }
    char* value = nullptr;
    int n = vasprintf(&value, format, list);
    if (n < 0) {
        HT_ERROR(zone::message, "unable to create header: %m");
        return -1;
    }
    int rc = -1;
    if (strlen(value) == static_cast<size_t>(n))
        rc = storeLine(msg, false, "unable to serialize header", "%s: %s", name, value);
    else
        HT_ERROR(zone::message, "unable to store header");
    free(value);
    return rc;
}

TVRHTTP_API int http_msgHeaderValueSet(http_message_t* msg, const char* name, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    int rc = http_msgHeaderValueSetV(msg, name, format, list);
    va_end(list);
    return rc;
}

TVRHTTP_API int http_msgHeaderValueSetEmptyV(http_message_t* msg, const char* name)
{
    if (!msg || !name)
        return -1;
    // "X: Y" or "X:Y" as a name would store a header of another name.
    if (!chars::isTokenText(name)) {
        HT_ERROR(zone::message, "unable to store header");
        return -1;
    }
    return storeLine(msg, true, "unable to serialize header", "%s:", name);
}

}  // extern "C"
