#ifndef DMBUS_UTILS_URI_H
#define DMBUS_UTILS_URI_H

#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* A parsed bus address:  SCHEME "://" HOST ":" PORT [PATH]
 *   - HOST "ipc": PORT is a local socket path in braces or brackets,
 *     "dmbus://ipc:{/var/run/dmbus_sys}" or "dmbus://ipc:[/var/run/dmbus_sys]";
 *     port holds the path without them.
 *   - any other HOST is a TCP host name or address (an IPv6 address goes in
 *     brackets, stored without them) and PORT a number 0-65535, bare or in
 *     braces/brackets.
 *   - PATH starts with '/' and keeps it; it is NULL when the text ends after
 *     the port ("dmbus://h:1" has no path, "dmbus://h:1/" has path "/").
 *     The accessors hand the member over as it is: NULL stays NULL, an empty
 *     text stays empty.
 * Every member is a heap copy owned by the uri_t. */
typedef struct _uri_t {
    char* scheme;
    char* host;
    char* port;
    char* path;
} uri_t;

/* NULL with dmbus_error = dmbus_error_invalid_uri for a malformed or empty
 * text (dmbus_error_invalid_parameter for NULL, dmbus_error_no_memory). */
DMBUS_API uri_t* uri_parse(const char* text);
DMBUS_API void uri_destroy(uri_t* uri);

/* The members; NULL for a NULL uri. */
DMBUS_API const char* uri_getScheme(const uri_t* uri);
DMBUS_API const char* uri_getHost(const uri_t* uri);
DMBUS_API const char* uri_getPort(const uri_t* uri);
DMBUS_API const char* uri_getPath(const uri_t* uri);

DMBUS_END_DECLS

#endif
