#ifndef TVRHTTP_PROTOCOL_H
#define TVRHTTP_PROTOCOL_H

/* The vocabulary of the library: request methods, status codes, header
 * names and their name tables. */

#include <tvrhttp/api.h>

TVRHTTP_BEGIN_DECLS

/* In the byte order of the names, so that methodStrings can be searched. */
typedef enum http_methodCode {
    HTTP_METHOD_ERROR = 0,
    HTTP_METHOD_CONNECT = 1,
    HTTP_METHOD_DELETE = 2,
    HTTP_METHOD_GET = 3,
    HTTP_METHOD_HEAD = 4,
    HTTP_METHOD_OPTIONS = 5,
    HTTP_METHOD_POST = 6,
    HTTP_METHOD_PUT = 7,
    HTTP_METHOD_TRACE = 8,
    HTTP_METHOD_COUNT = 9,
} http_methodCode_t;

/* Indexed by method code; "AERROR" for HTTP_METHOD_ERROR. */
TVRHTTP_API extern const char* const methodStrings[HTTP_METHOD_COUNT];

typedef enum http_statusCode {
    HTTP_SC_INFORMATIONAL = 100,
    HTTP_SC_CONTINUE = 100,
    HTTP_SC_SWITCHING_PROTOCOLS = 101,
    HTTP_SC_SUCCESSFULL = 200,
    HTTP_SC_OK = 200,
    HTTP_SC_CREATED = 201,
    HTTP_SC_ACCEPTED = 202,
    HTTP_SC_NON_AUTHORITATIVE_INFORMATION = 203,
    HTTP_SC_NO_CONTENT = 204,
    HTTP_SC_RESET_CONTENT = 205,
    HTTP_SC_PARTIAL_CONTENT = 206,
    HTTP_SC_REDIRECTION = 300,
    HTTP_SC_MULTIPLE_CHOICE = 300,
    HTTP_SC_MOVED_PERMANENTLY = 301,
    HTTP_SC_FOUND = 302,
    HTTP_SC_SEE_OTHER = 303,
    HTTP_SC_NOT_MODIFIED = 304,
    HTTP_SC_USE_PROXY = 305,
    HTTP_SC_TEMPORARY_REDIRECT = 307,
    HTTP_SC_CLIENT_ERROR = 400,
    HTTP_SC_BAD_REQUEST = 400,
    HTTP_SC_UNAUTHORIZED = 401,
    HTTP_SC_PAYMENT_REQUIRED = 402,
    HTTP_SC_FORBIDDEN = 403,
    HTTP_SC_NOT_FOUND = 404,
    HTTP_SC_METHOD_NOT_ALLOWED = 405,
    HTTP_SC_NOT_ACCEPTABLE = 406,
    HTTP_SC_PROXY_AUTHENTICATION_REQUIRED = 407,
    HTTP_SC_REQUEST_TIMEOUT = 408,
    HTTP_SC_CONFLICT = 409,
    HTTP_SC_GONE = 410,
    HTTP_SC_LENGTH_REQUIRED = 411,
    HTTP_SC_PRECONDITION_FAILED = 412,
    HTTP_SC_REQUEST_ENTITY_TOO_LARGE = 413,
    HTTP_SC_REQUEST_URI_TOO_LONG = 414,
    HTTP_SC_UNSUPPORTED_MEDIA_TYPE = 415,
    HTTP_SC_REQUESTED_RANGE_NOT_SATISFIABLE = 416,
    HTTP_SC_EXPECTATION_FAILED = 417,
    HTTP_SC_SERVER_ERROR = 500,
    HTTP_SC_NOT_IMPLEMENTED = 501,
    HTTP_SC_BAD_GATEWAY = 502,
    HTTP_SC_SERVICE_UNAVAILABLE = 503,
    HTTP_SC_GATEWAY_TIMEOUT = 504,
    HTTP_SC_VERSION_NOT_SUPPORTED = 505,
} http_statusCode_t;

/* Reason phrases, indexed by the status-code hash (classes laid out one after
 * another: 100-101, 200-206, 300-307, 400-417, 500-505). Slot 15 (306) is
 * NULL. */
TVRHTTP_API extern const char* const statusStrings[41];

/* In case-insensitive order of the names, between two sentinels. */
typedef enum http_headerCode {
    HTTP_HDR_ERROR = 0,
    HTTP_HDR_ACCEPT = 1,
    HTTP_HDR_ACCEPT_CHARSET = 2,
    HTTP_HDR_ACCEPT_ENCODING = 3,
    HTTP_HDR_ACCEPT_LANGUAGE = 4,
    HTTP_HDR_ACCEPT_RANGES = 5,
    HTTP_HDR_AGE = 6,
    HTTP_HDR_ALLOW = 7,
    HTTP_HDR_AUTHORIZATION = 8,
    HTTP_HDR_CACHE_CONTROL = 9,
    HTTP_HDR_CONNECTION = 10,
    HTTP_HDR_CONTENT_DISPOSITION = 11,
    HTTP_HDR_CONTENT_ENCODING = 12,
    HTTP_HDR_CONTENT_LANGUAGE = 13,
    HTTP_HDR_CONTENT_LENGTH = 14,
    HTTP_HDR_CONTENT_LOCATION = 15,
    HTTP_HDR_CONTENT_MD5 = 16,
    HTTP_HDR_CONTENT_RANGE = 17,
    HTTP_HDR_CONTENT_TYPE = 18,
    HTTP_HDR_COOKIE = 19,
    HTTP_HDR_DATE = 20,
    HTTP_HDR_ETAG = 21,
    HTTP_HDR_EXPECT = 22,
    HTTP_HDR_EXPIRES = 23,
    HTTP_HDR_FROM = 24,
    HTTP_HDR_HOST = 25,
    HTTP_HDR_IF_MATCH = 26,
    HTTP_HDR_IF_MODIFIED_SINCE = 27,
    HTTP_HDR_IF_NONE_MATCH = 28,
    HTTP_HDR_IF_RANGE = 29,
    HTTP_HDR_IF_UNMODIFIED_SINCE = 30,
    HTTP_HDR_LAST_MODIFIED = 31,
    HTTP_HDR_LOCATION = 32,
    HTTP_HDR_MAX_FORWARDS = 33,
    HTTP_HDR_PRAGMA = 34,
    HTTP_HDR_PROXY_AUTHENTICATE = 35,
    HTTP_HDR_PROXY_AUTHORIZATION = 36,
    HTTP_HDR_RANGE = 37,
    HTTP_HDR_REFERER = 38,
    HTTP_HDR_RETRY_AFTER = 39,
    HTTP_HDR_SERVER = 40,
    HTTP_HDR_SET_COOKIE = 41,
    HTTP_HDR_SET_COOKIE_2 = 42,
    HTTP_HDR_TE = 43,
    HTTP_HDR_TRAILER = 44,
    HTTP_HDR_TRANSFER_ENCODING = 45,
    HTTP_HDR_UPGRADE = 46,
    HTTP_HDR_USER_AGENT = 47,
    HTTP_HDR_VARY = 48,
    HTTP_HDR_VIA = 49,
    HTTP_HDR_WARNING = 50,
    HTTP_HDR_WWW_AUTHENTICATE = 51,
    HTTP_HDR_CUSTOM = 52,
    HTTP_HDR_COUNT = 53,
} http_headerCode_t;

/* Indexed by header code; the names as the library writes them on the wire
 * ("ETAG", "TE", "Content-MD5"). */
TVRHTTP_API extern const char* const headerStrings[HTTP_HDR_COUNT];

/* Comparators in the form bsearch and qsort take: each argument is the
 * address of a text pointer; strcmp (cmp) or strcasecmp (casecmp) of the
 * texts. */
TVRHTTP_API int cmp(const void* a, const void* b);
TVRHTTP_API int casecmp(const void* a, const void* b);

TVRHTTP_END_DECLS

#endif
