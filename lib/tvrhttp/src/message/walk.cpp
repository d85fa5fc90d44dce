// Walking, searching and sending the header store.
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <cstring>
#include <strings.h>

using namespace tvrhttp;

extern "C" {

// Clears the shared cursor, so that the next msg_headersNext starts again at the first record. A
// null message is ignored.
TVRHTTP_API void http_msgHeadersReset(http_message_t* msg)
{
    if (msg)
        msg->_hdrCurrent = nullptr;
}

// Moves the cursor one record on and reads that record; code and value are cleared before anything
// else. At the end it returns -1 and clears the cursor, so the call after that starts over.
TVRHTTP_API int msg_headersNext(http_message_t* msg, int* code, const char** name, const char** value)
{
    if (value)
        *value = nullptr;
    if (code)
        *code = 0;
    if (!msg)
        return -1;
    msg->_hdrCurrent = msg->_hdrCurrent ? msg_recordAfter(msg->_hdrCurrent) : msg->_hdrStart;
    if (!msg->_hdrStart || !msg->_hdrEnd || !msg->_hdrCurrent || msg->_hdrCurrent >= msg->_hdrEnd) {
        msg->_hdrCurrent = nullptr;
        return -1;
    }
    char* rec = msg->_hdrCurrent;
    auto c = static_cast<unsigned char>(*rec);
    if (code)
        *code = c;
    // A custom record holds [code][name]NUL[value]NUL, so its value starts one byte past the
    // name's terminator. A table code takes its name from the table, and the value follows the
    // code byte.
    if (c == HTTP_HDR_CUSTOM) {
        if (name)
            *name = rec + 1;
        if (value)
            *value = rec + 1 + strlen(rec + 1) + 1;
    } else {
        if (name)
            *name = prot_headerString(static_cast<http_headerCode_t>(c));
        if (value)
            *value = rec + 1;
    }
    return 0;
}

TVRHTTP_API int http_msgHeadersNext(http_message_t* msg, const char** name, const char** value)
{
    return msg_headersNext(msg, nullptr, name, value);
}

// Restarts the shared cursor and leaves it at the match, so any walk in progress is lost. A name
// of the table matches by code alone, and the first record with that code wins; any other name is
// compared without regard to case.
TVRHTTP_API const char* http_msgHeaderValue(http_message_t* msg, const char* name)
{
    if (!msg || !name)
        return nullptr;
    // A name of the table is found by its code byte alone.
    http_headerCode_t wanted = prot_headerCode(name);
    if (wanted == HTTP_HDR_ERROR)
        wanted = HTTP_HDR_CUSTOM;
    http_msgHeadersReset(msg);
    int code;
    const char *n, *v;
    while (msg_headersNext(msg, &code, &n, &v) == 0)
        if (code == wanted && (wanted != HTTP_HDR_CUSTOM || strcasecmp(n, name) == 0))
            return v;
    return nullptr;
}

TVRHTTP_API int msg_headersSend(http_message_t* msg)
{
    if (!msg || !msg->_stream)
        return -1;
    FILE* out = msg->_stream;
    http_msgHeadersReset(msg);
    const char *name, *value;
    while (http_msgHeadersNext(msg, &name, &value) == 0) {
        size_t nl = strlen(name), vl = strlen(value);
        if (fwrite(name, 1, nl, out) != nl || fwrite(": ", 1, 2, out) != 2 || fwrite(value, 1, vl, out) != vl ||
            fwrite("\r\n", 1, 2, out) != 2) {
            // Part of a line may already be out; the cursor is cleared, so a later walk starts
            // from the first record.
            http_msgHeadersReset(msg);
            HT_ERROR(zone::message, "unable to send message headers: %m");
            return -1;
        }
    }
    if (fwrite("\r\n", 1, 2, out) != 2) {
        HT_ERROR(zone::message, "unable to send message headers: %m");
        return -1;
    }
    if (fflush(out) != 0) {
        HT_ERROR(zone::message, "unable to send message: %m");
        return -1;
    }
    // The message enters its body only once the whole head has been flushed.
    msg->_state = HTTP_MSG_BODY;
    return 0;
}

}  // extern "C"
