#ifndef TVRHTTP_CLIENT_H
#define TVRHTTP_CLIENT_H

/* The client: one request at a time over a bus peer that the caller has
 * connected, the reply's head, body and end handed to the caller's
 * handlers. The caller owns the http_client_t and the request and reply of
 * each exchange. */

#include <stdio.h>

#include <dmbus/sl/timer.h>
#include <dmbus/sl/types.h>
#include <tvrhttp/api.h>
#include <tvrhttp/reply.h>
#include <tvrhttp/request.h>

TVRHTTP_BEGIN_DECLS

typedef enum http_clientState TVRHTTP_INT_ENUM {
    HTTP_CLIENT_INIT = 0,
    HTTP_CLIENT_SENDING_REQUEST = 1,
    HTTP_CLIENT_REQUEST_SENT = 2,
    HTTP_CLIENT_RECEIVING_REPLY = 3,
    HTTP_CLIENT_REPLY_RECEIVED = 4,
    HTTP_CLIENT_CLOSE = 5, /* printed "CLOSED"; never entered */
    HTTP_CLIENT_ERROR = 6,
    HTTP_CLIENT_COUNT = 7,
} http_clientState_t;

/* The names the traces print, indexed by state. */
TVRHTTP_API extern const char* const clientStateStrings[HTTP_CLIENT_COUNT];

/* Every handler takes the reply first. */
/* The reply's head has been parsed (interim 1xx replies are skipped);
 * negative: the exchange fails. */
typedef int (*http_clientReplyHandler_t)(http_reply_t* rp, http_request_t* rq);
/* Reply body data can be read from body (the same stream on every call):
 * read until it would block (EAGAIN) or ends; never close it. Negative:
 * the exchange fails. */
typedef int (*http_clientReplyBodyHandler_t)(http_reply_t* rp, http_request_t* rq, FILE* body);
/* The whole reply has been received; rq and rp are reset after it returns. */
typedef void (*http_clientReplyDoneHandler_t)(http_reply_t* rp, http_request_t* rq);
/* The connection closed before the reply was complete. */
typedef void (*http_clientErrorHandler_t)(http_reply_t* rp, http_request_t* rq);
/* The client is back in HTTP_CLIENT_INIT after a complete reply. */
typedef void (*http_clientReadyHandler_t)(void);

typedef struct http_client {
    http_clientState_t state;
    peer_info_t* peer; /* NULL once stopped or closed */
    char* name;        /* the caller's; not read by the library */
    char* host;        /* the target; read by the proxy only */
    char* port;        /* the target's port, or socket path for host "ipc" */
    http_clientReplyHandler_t replyHandler;         /* required */
    http_clientReplyBodyHandler_t replyBodyHandler; /* NULL: bodies are read and dropped */
    http_clientReplyDoneHandler_t replyDoneHandler; /* may be NULL */
    http_clientErrorHandler_t errorHandler;         /* may be NULL */
    http_clientReadyHandler_t readyHandler;         /* may be NULL */
} http_client_t;

/* One per started client; the user data of its peer. */
typedef struct cl_peerContext {
    http_client_t* cl;
    http_request_t* rq;
    http_reply_t* rp;
    FILE* rqStream; /* the peer's output stream */
    FILE* rpStream; /* the peer's input stream */
    /* Private. */
    peer_info_t* _peer;
    int _closeHandlerAdded;
    int _readHeld;             /* reading held back by the caller */
    void (*_drain)(void* arg); /* told when the request's output drained */
    void* _drainArg;
    dmbus_timer_t* _kick;
} cl_peerContext_t;

/* Attaches the client to a connected peer (its user data). 0, or -1 when no
 * context can be made or the peer refuses it. A client started on another
 * peer before is stopped first (its former peer destroyed). */
TVRHTTP_API int http_clientStart(http_client_t* cl, peer_info_t* peer);
/* Binds rq and rp to the client's peer for one exchange: 1 on success, 0 on
 * failure (state HTTP_CLIENT_ERROR). Refused while an exchange is in
 * progress. The caller then writes the request (http_requestSend, then the
 * body or http_requestDone). */
TVRHTTP_API int http_clientRequest(http_client_t* cl, http_request_t* rq, http_reply_t* rp);
/* Destroys the peer and frees the context; the state stays. */
TVRHTTP_API void http_clientStop(http_client_t* cl);

TVRHTTP_END_DECLS

#endif
