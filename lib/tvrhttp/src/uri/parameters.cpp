// The iterator over the query's parameters. The current parameter is cut
// out of the query and decoded in place; its raw bytes are kept aside when
// decoding changed them, so that the query comes back byte for byte.
#include "uri/uri_internal.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// One past the query's last byte: parametersLength counts the bytes after the '?'.
char* queryEnd(http_uri_t* uri)
{
    return uri->parameters + uri->parametersLength;
}

}  // namespace

extern "C" {

TVRHTTP_API void http_uriResetParameterIterator(http_uri_t* uri)
{
    if (!uri)
        return;
    // The cut wrote '\0' over the '=' and the '&'. When the parameter held a '%', _raw is its
    // whole undecoded span, '=' included, so copying it back restores every byte at once.
    if (uri->lastParameter) {
        if (uri->_raw) {
            memcpy(uri->lastParameter, uri->_raw, static_cast<size_t>(uri->lastAmper - uri->lastParameter));
        } else if (uri->lastEqual) {
            *uri->lastEqual = '=';
        }
        // At the query's end the '\0' is the text's own terminator and stays.
        if (uri->lastAmper != queryEnd(uri))
            *uri->lastAmper = '&';
    }
    uri_forget(uri);
}

TVRHTTP_API char* uri_nextAmper(http_uri_t* uri, char* start)
{
    if (!uri || !uri->parameters || !start)
        return nullptr;
    char* end = queryEnd(uri);
    if (start < uri->parameters || start >= end)
        return nullptr;
    return static_cast<char*>(memchr(start, '&', static_cast<size_t>(end - start)));
}

TVRHTTP_API int http_uriNextParameter(http_uri_t* uri, char** parameter, char** value)
{
    if (parameter)
        *parameter = nullptr;
    if (value)
        *value = nullptr;
    if (!uri || !uri->parameters)
        return -1;
    // Read before the reset, which clears lastAmper; it points at the separator that the reset
    // turns back into '&'.
    char* previous = uri->lastAmper;
    http_uriResetParameterIterator(uri);
    if (uri->parametersLength <= 0)
        return -1;
    char* start = uri->parameters;
    // From "a=1&b=2", the first call cuts at the '&' and the next call starts just past it. When
    // previous is the query's end, uri_nextAmper refuses it and iteration ends with -1.
    if (previous) {
        char* amp = uri_nextAmper(uri, previous);
        if (!amp)
            return -1;
        start = amp + 1;
    }
    char* end = uri_nextAmper(uri, start);
    if (!end)
        end = queryEnd(uri);
    auto span = static_cast<size_t>(end - start);
    // Only decoding rewrites bytes in a way that '=' and '&' alone cannot undo, so the copy is
    // made just then.
    if (memchr(start, '%', span)) {
        uri->_raw = static_cast<char*>(malloc(span ? span : 1));
        if (!uri->_raw) {
            HT_ERROR(zone::uri, "unable to walk parameters: %m");
            return -1;
        }
        memcpy(uri->_raw, start, span);
    }
    *end = '\0';
    uri->lastAmper = end;
    uri->lastParameter = start;
    auto* eq = static_cast<char*>(memchr(start, '=', span));
    if (eq) {
        *eq = '\0';
        uri->lastEqual = eq;
        uri->lastValue = eq + 1;
    } else {
        // A parameter without '=' gets the empty value at its own terminator: "a&b" gives "b" with
        // "".
        uri->lastValue = end;
    }
    uri_decodeParameter(uri->lastParameter);
    uri_decodeParameter(uri->lastValue);
    if (parameter)
        *parameter = uri->lastParameter;
    if (value)
        *value = uri->lastValue;
    return 0;
}

TVRHTTP_API int http_uriGetParameter(http_uri_t* uri, const char* parameter, char** value)
{
    if (value)
        *value = nullptr;
    if (!uri || !parameter)
        return -1;
    // The returned value points into the query and holds only until the next iterator call
    // restores it; with repeated names the first match wins.
    http_uriResetParameterIterator(uri);
    char *name, *v;
    while (http_uriNextParameter(uri, &name, &v) == 0)
        if (strcmp(name, parameter) == 0) {
            if (value)
                *value = v;
            return 0;
        }
    return -1;
}

}  // extern "C"
