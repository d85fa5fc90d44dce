#ifndef TVRHTTP_HEADER_H
#define TVRHTTP_HEADER_H

/* Typed headers: holders that begin with http_header_t, and the codec
 * tables, indexed by header code, that parse a raw value into a holder and
 * write a holder as one header line.
 *
 * Its structures hold time_t, 64 bits on every target: a 32-bit build of the
 * library and of its users defines _TIME_BITS=64 and _FILE_OFFSET_BITS=64
 * (the pkg-config file's Cflags give them). */

#include <stdint.h>
#include <time.h>

#include <tvrhttp/api.h>
#include <tvrhttp/message.h>
#include <tvrhttp/protocol.h>

TVRHTTP_BEGIN_DECLS

/* First member of every typed holder. */
struct http_header {
    http_headerCode_t code; /* selects the codecs */
    char* value;            /* the holder's own copy of the raw value */
};

/* One parameter of a Content-Type or Content-Disposition value. key and
 * value point into the holder's value copy (quotes removed); value is NULL
 * for an item without '='. The list is in reverse order of the text. */
typedef struct http_hdrParameter {
    char* key;
    char* value;
    struct http_hdrParameter* next;
} http_hdrParameter_t;

typedef enum http_transferEncoding TVRHTTP_INT_ENUM {
    HTTP_TE_UNKNOWN = 0,
    HTTP_TE_CHUNKED = 1,
} http_transferEncoding_t;

typedef enum http_connection TVRHTTP_INT_ENUM {
    HTTP_CONNECTION_DEFAULT = 0,
    HTTP_CONNECTION_CLOSE = 1,
    HTTP_CONNECTION_KEEP_ALIVE = 2,
    HTTP_CONNECTION_TE = 4,
} http_connection_t;

typedef struct http_hdrContentLength {
    http_header_t header;
    uint64_t length;
} http_hdrContentLength_t;

typedef struct http_hdrContentType {
    http_header_t header;
    char* type;
    char* subtype;
    http_hdrParameter_t* parameters;
} http_hdrContentType_t;

typedef struct http_hdrContentDisposition {
    http_header_t header;
    char* disposition;
    http_hdrParameter_t* parameters;
} http_hdrContentDisposition_t;

typedef struct http_hdrTransferEnconding {
    http_header_t header;
    http_transferEncoding_t transferEncoding;
} http_hdrTransferEncoding_t;

/* An HTTP date (written as IMF-fixdate, read in any of the three forms of
 * HTTP, as UTC), past 2038 on every target. */
typedef struct http_hdrDate {
    http_header_t header;
    time_t date;
} http_hdrDate_t;

typedef struct http_hdrConnection {
    http_header_t header;
    http_connection_t connection;
} http_hdrConnection_t;

/* Parses the holder's value copy in place: 0 or -1. */
typedef int (*hdr_factory_t)(http_header_t* hdr, char* value);
/* Writes the holder as one header line into msg: 0 or -1. */
typedef int (*hdr_serialize_t)(http_header_t* hdr, http_message_t* msg);
/* Releases what the factory allocated besides the value copy. */
typedef void (*hdr_free_t)(http_header_t* hdr);

/* Indexed by header code. The Cookie, Set-Cookie and Set-Cookie2 slots hold
 * the cookie codecs and the Authorization and WWW-Authenticate slots the
 * Authorization codec once those units are loaded; every other code has the
 * default codec (the raw value) and no release function. */
TVRHTTP_API extern hdr_factory_t hdr_factories[HTTP_HDR_COUNT];
TVRHTTP_API extern hdr_serialize_t hdr_serializers[HTTP_HDR_COUNT];
TVRHTTP_API extern hdr_free_t hdr_frees[HTTP_HDR_COUNT];

/* Copies value into hdr->value and parses the copy with the factory of
 * hdr->code. The holder must be empty (set up or cleaned up). */
TVRHTTP_API int http_hdrFactory(http_header_t* hdr, const char* value);
/* Writes hdr as one header line into msg with the serializer of its code. */
TVRHTTP_API int http_hdrSerialize(http_header_t* hdr, http_message_t* msg);
/* Releases what the holder owns; code HTTP_HDR_ERROR, value NULL. */
TVRHTTP_API void http_hdrCleanup(http_header_t* hdr);
/* The value of the first parameter of that name (any letter case), NULL when
 * there is none or it has no value. */
TVRHTTP_API char* http_hdrGetParameter(http_hdrParameter_t* kv, const char* key);

TVRHTTP_END_DECLS

#endif
