#ifndef TVRHTTP_PROXY_H
#define TVRHTTP_PROXY_H

/* The forwarding proxy: a request received by the server is sent on to
 * another HTTP server, the target (a local socket, host "ipc" with the
 * socket path as port, or a TCP host and port), and its reply is relayed
 * back, neither message ever held whole. One http_proxy_t serves one
 * exchange.
 *
 * The program drives it from its server handlers: http_proxyForwardRequest
 * from requestHandler, http_proxyForwardRequestBody from requestBodyHandler
 * (its result is the handler's), http_proxyForwardReplyDone then
 * http_proxyDestroy from replyDoneHandler, and http_proxyDestroy from
 * errorHandler too (the requester went away). Targets must come from the
 * program's configuration, never from the request. */

#include <stddef.h>

#include <dmbus/sl/types.h>
#include <tvrhttp/api.h>
#include <tvrhttp/client.h>
#include <tvrhttp/reply.h>
#include <tvrhttp/request.h>
#include <tvrhttp/server.h>

TVRHTTP_BEGIN_DECLS

typedef enum http_proxyState TVRHTTP_INT_ENUM {
    HTTP_PROXY_INIT = 0,
    HTTP_PROXY_RECEIVING_CLIENT_REQUEST = 1,
    HTTP_PROXY_CLIENT_REQUEST_RECEIVED = 2,
    HTTP_PROXY_SERVER_REQUEST_FORWARDED = 3,
    HTTP_PROXY_RECEIVING_SERVER_REPLY = 4,
    HTTP_PROXY_SERVER_REPLY_RECEIVED = 5, /* never entered */
    HTTP_PROXY_FORWARDING_CLIENT_REPLY = 6,
    HTTP_PROXY_CLIENT_REPLY_FORWARDED = 7,
    HTTP_PROXY_ERROR = 8,
    HTTP_PROXY_COUNT = 9,
} http_proxyState_t;

/* The names the traces print, indexed by state. */
TVRHTTP_API extern const char* const proxyStateStrings[HTTP_PROXY_COUNT];

typedef struct http_proxy http_proxy_t;

/* Called with the client reply once the target's status and headers are in
 * it, before its head is sent; negative: the proxy sends nothing more and
 * the hook has answered (or the program will). */
typedef int (*http_proxyBeforeSendingReply_t)(http_proxy_t* proxy, http_reply_t* rp);

/* Defaults of maxBuffered and upstreamTimeout. */
#define HTTP_PROXY_DEFAULT_MAX_BUFFERED (256 * 1024)
#define HTTP_PROXY_DEFAULT_UPSTREAM_TIMEOUT 60000 /* ms */

struct http_proxy {
    http_proxyState_t state;
    http_request_t* clientRequest; /* the received request; not owned */
    http_reply_t* clientReply;     /* its reply; not owned */
    http_request_t* serverRequest; /* the request sent to the target; owned */
    http_reply_t* serverReply;     /* the target's reply; owned */
    http_server_t* server;         /* the server that received clientRequest */
    http_client_t client;          /* host and port: the target (not copied) */
    connection_info_t* connection; /* where the target peer is made */
    http_proxyBeforeSendingReply_t beforeSendingReply; /* may be NULL */
    /* Flow control between the two sides (0 takes the default): reading a
     * side stops while more than this many bytes wait to go out on the
     * other, and goes on once they left. */
    size_t maxBuffered;
    /* The longest the target may keep the proxy waiting (0 takes the
     * default, in ms): for its reply head, and between two parts of the
     * exchange it takes or gives. Past it, a requester that has no answer
     * yet gets 504; one whose reply has begun has its connection cut.
     * A target that breaks the protocol (a head that cannot be read or is
     * cut, a framing we cannot read) is answered 502; one that closes
     * without a byte of reply, 504. */
    unsigned upstreamTimeout;
    /* Private. */
    int _requestHeld; /* reading the requester held back */
    int _replyHeld;   /* reading the target held back */
    int _abandoned;   /* beforeSendingReply refused the reply */
    dmbus_timer_t* _upstreamTimer;
    unsigned long long _progressAt; /* ms of CLOCK_MONOTONIC: the target last moved */
    int _headSeen;                  /* bytes of the target's head at the last look */
    int _waits;                     /* holds a place among the server's waiting exchanges */
};

/* On a zero-filled record (or one left by http_proxyCleanup). */
TVRHTTP_API void http_proxyInitialize(http_proxy_t* proxy, connection_info_t* conn, char* host, char* port);
TVRHTTP_API http_proxy_t* http_proxyCreate(connection_info_t* conn, char* host, char* port);
/* Stops the client (the target peer goes) and destroys the target-side
 * messages. */
TVRHTTP_API void http_proxyCleanup(http_proxy_t* proxy);
TVRHTTP_API void http_proxyDestroy(http_proxy_t* proxy);

/* Connects to the target and sends it the request head. 0, or -1 when
 * forwarding failed (the program answers the requester, unless the reply
 * has begun). A path the static files would not serve (a control byte,
 * bytes that are not well-formed UTF-8) or that still holds an escape once
 * decoded ("%252e"), or framing that cannot be trusted, is answered 400 by
 * the proxy itself, and an exchange past the server's share of waiting
 * ones (waitShare) 503 with Retry-After (result 0, the exchange goes on as
 * one whose reply is that answer). Until the target's reply head goes
 * out, the exchange holds a place among the waiting ones. */
TVRHTTP_API int http_proxyForwardRequest(http_proxy_t* proxy, http_request_t* clientRequest, http_reply_t* clientReply);
/* Forwards what has arrived of the request body; the result of
 * requestBodyHandler. */
TVRHTTP_API int http_proxyForwardRequestBody(http_proxy_t* proxy);
/* The client reply has been sent. Always 0. */
TVRHTTP_API int http_proxyForwardReplyDone(http_proxy_t* proxy);

TVRHTTP_END_DECLS

#endif
