#ifndef TVRHTTP_URI_H
#define TVRHTTP_URI_H

/* A request target split in place into a percent-decoded, canonical path
 * and a raw query, with an iterator over the query's parameters. Every pointer points
 * into the text handed to http_uriParse. */

#include <tvrhttp/api.h>

TVRHTTP_BEGIN_DECLS

typedef struct http_uri {
    char* path;           /* decoded and canonical; NULL before a successful parse */
    char* parameters;     /* the raw query after '?', "" without one */
    int parametersLength; /* length of the query at parse time */
    /* The iterator: all NULL while no parameter is current. */
    char* lastEqual;      /* the '=' of the current parameter, cut */
    char* lastAmper;      /* its end: its '&', cut, or the end of the query */
    char* lastParameter;  /* its name, decoded */
    char* lastValue;      /* its value, decoded */
    /* Private: the raw bytes of the current parameter when decoding changed
     * them, so that the query comes back byte for byte. */
    char* _raw;
} http_uri_t;

/* Parses url in place (the text must stay valid as long as the URI is
 * used). -1 for a text without '/', with control characters, blanks, a
 * malformed or NUL escape in the path. An absolute target
 * (scheme://authority/path) gives its path. The path is decoded ("%2F" is a
 * slash), then made canonical: "." and ".." segments are resolved and
 * repeated slashes merged, so every spelling of a path reads the same; -1
 * for a path whose ".." climbs above the root. */
TVRHTTP_API int http_uriParse(http_uri_t* uri, char* url);
/* The whole raw query ("" without one), NULL before a parse. Ends a walk. */
TVRHTTP_API const char* http_uriQueryString(http_uri_t* uri);
/* A new text (the caller frees it): the path escaped for the wire and, when
 * there is a query, '?' and the query. Ends a walk. NULL on failure. */
TVRHTTP_API char* http_uriSerialize(http_uri_t* uri);
/* Gives the current parameter's text back to the query. */
TVRHTTP_API void http_uriResetParameterIterator(http_uri_t* uri);
/* The first '&' at or after start and before the end of the query, or NULL. */
TVRHTTP_API char* uri_nextAmper(http_uri_t* uri, char* start);
/* Steps to the next parameter: 0 with name and value decoded (valid until
 * the next iterator call), -1 with both NULL at the end. */
TVRHTTP_API int http_uriNextParameter(http_uri_t* uri, char** parameter, char** value);
/* The first parameter of that name (exact): 0 with its value, which stays
 * current; -1 with value NULL. */
TVRHTTP_API int http_uriGetParameter(http_uri_t* uri, const char* parameter, char** value);

TVRHTTP_END_DECLS

#endif
