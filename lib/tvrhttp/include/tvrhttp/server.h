#ifndef TVRHTTP_SERVER_H
#define TVRHTTP_SERVER_H

/* The server: connections accepted on a listening bus peer, one request at
 * a time per connection, keep-alive, pause and resume of a request, the
 * graceful stop of a server, and static files.
 *
 * The program creates the listening peer on its own bus connection, fills a
 * zero-filled http_server_t with it and its handlers and calls
 * http_serverStart; everything else happens in the program's event loop.
 * Results are 0 for success and -1 for failure.
 *
 * Its structures hold off_t, 64 bits on every target: a 32-bit build of the
 * library and of its users defines _TIME_BITS=64 and _FILE_OFFSET_BITS=64
 * (the pkg-config file's Cflags give them). */

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <dmbus/sl/timer.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/llist.h>
#include <tvrhttp/api.h>
#include <tvrhttp/reply.h>
#include <tvrhttp/request.h>

TVRHTTP_BEGIN_DECLS

typedef enum http_serverState TVRHTTP_INT_ENUM {
    HTTP_SERVER_INIT = 0,
    HTTP_SERVER_ACCEPTED = 1,
    HTTP_SERVER_RECEIVING_REQUEST = 2,
    HTTP_SERVER_REQUEST_RECEIVED = 3,
    HTTP_SERVER_SENDING_REPLY = 4,
    HTTP_SERVER_REPLY_SENT = 5,
    HTTP_SERVER_CLOSE = 6, /* printed "CLOSED" */
    HTTP_SERVER_ERROR = 7,
    HTTP_SERVER_COUNT = 8,
} http_serverState_t;

/* The names the traces print, indexed by state. */
TVRHTTP_API extern const char* const serverStateStrings[HTTP_SERVER_COUNT];

typedef struct http_server http_server_t;

/* Called once per request when its head has been parsed; negative: the
 * connection fails. */
typedef int (*http_serverRequestHandler_t)(http_request_t* rq, http_reply_t* rp);
/* Called while the request body arrives, with the body stream (the same on
 * every call). It reads until the stream would block (EAGAIN) or ends, or
 * pauses the request; negative: the connection fails. */
typedef int (*http_serverRequestBodyHandler_t)(http_request_t* rq, http_reply_t* rp, FILE* body);
/* The reply has been sent, or the client went away while it was sent.
 * Note the order: reply first. */
typedef void (*http_serverReplyDoneHandler_t)(http_reply_t* rp, http_request_t* rq);
/* The connection closed in the middle of an exchange. */
typedef void (*http_serverErrorHandler_t)(http_request_t* rq, http_reply_t* rp);
/* The server is stopped and its last connection is gone; called from a
 * timer of the loop, never from inside http_serverStop. */
typedef void (*http_serverStoppedHandler_t)(http_server_t* srv);

/* Defaults of the limits below (a field left 0 takes its default). An idle
 * connection holds about 2.4 KiB of the process (its context, peer and
 * stream buffers) and one descriptor: 512 of them are 1.2 MiB, and leave
 * room within the usual 1024 descriptors for the files and proxied
 * targets that busy connections open as well. */
#define HTTP_SERVER_DEFAULT_MAX_CONNECTIONS 512
#define HTTP_SERVER_DEFAULT_HEADER_TIMEOUT 20000 /* ms */
#define HTTP_SERVER_DEFAULT_IDLE_TIMEOUT 30000   /* ms */
#define HTTP_SERVER_DEFAULT_STOP_TIMEOUT 10000   /* ms */
#define HTTP_SERVER_DEFAULT_WRITE_IDLE_TIMEOUT 60000 /* ms */
/* As lighttpd's max-read-idle and nginx's client_body_timeout. */
#define HTTP_SERVER_DEFAULT_BODY_TIMEOUT 60000 /* ms */
#define HTTP_SERVER_DEFAULT_BODY_MIN_RATE 100  /* bytes a second */
#define HTTP_SERVER_DEFAULT_WAIT_SHARE 50      /* percent */
/* A household's browsers behind one address (or one IPv6 /64): ten
 * devices with six connections each. */
#define HTTP_SERVER_DEFAULT_MAX_ADDRESS_CONNECTIONS 64
#define HTTP_SERVER_DEFAULT_WAIT_ADDRESS_SHARE 25 /* percent */
#define HTTP_SERVER_DEFAULT_RATE_WINDOW 20000     /* ms */
/* A firmware image with room to spare. */
#define HTTP_SERVER_DEFAULT_MAX_BODY_SIZE (128ULL << 20) /* bytes */

struct http_server {
    peer_info_t* peer; /* the listening peer; NULL after http_serverStop */
    char* name;        /* the caller's; not read by the library */
    char* host;        /* the caller's; not read by the library */
    char* port;        /* the caller's; not read by the library */
    int peerCount;     /* connections whose context is alive */
    int requestCount;  /* replies completed */
    int exit;          /* 1 once stopped */
    http_serverRequestHandler_t requestHandler;         /* required */
    http_serverRequestBodyHandler_t requestBodyHandler; /* NULL: bodies are read and dropped */
    http_serverReplyDoneHandler_t replyDoneHandler;     /* may be NULL */
    http_serverErrorHandler_t errorHandler;             /* may be NULL */
    http_serverStoppedHandler_t stoppedHandler;         /* may be NULL */
    /* Limits (0 takes the default). A client that comes while
     * maxConnections are open is still taken: a connection is closed for
     * it, in this order: the one that has waited longest for its next
     * request (after a reply, or for a second at least since it came), a
     * request head that has been coming for a second or more (slow heads
     * and slow bodies are answered 408 as they go), a request body whose
     * client sent nothing for a second or that comes below bodyMinRate, a
     * connection done with its reply whose client has it all, a reply
     * whose client has taken none of it for 10 s (or the write-idle time
     * when shorter), and last the reply or body that went slowest over its
     * last rateWindow, so that steady drippers give way before newcomers
     * do. A transfer younger than one window is never closed for a
     * newcomer, nor is a request body or a reply for a newcomer whose
     * address had one of its own closed so within the last window. When
     * none of them is there the newcomer waits a moment, then is answered
     * 503 and closed. Only a quarter above the limit (at least 8 more) are
     * new clients left in the listening socket's backlog. headerTimeout
     * bounds the time from a request's first byte to the end of its head;
     * idleTimeout the wait for a new request on an open connection;
     * bodyTimeout each wait for more of a request body, and a body must
     * come at bodyMinRate bytes a second at least, over each rateWindow (a
     * body that stalls or falls below is answered 408 and closed);
     * writeIdleTimeout the time a reply may wait for its client to take
     * any of it; after http_serverStop, connections still busy after
     * stopTimeout are ended. Timeouts are in milliseconds. The size of a
     * request head is bounded for the whole process by
     * http_msgHeadLimitsSet. */
    int maxConnections;
    unsigned headerTimeout;
    unsigned idleTimeout;
    unsigned stopTimeout;
    /* Bytes a request body may hold: a larger declared length is answered
     * 413 before requestHandler, a chunked body that grows past it fails
     * with 413 (answered when no reply has begun) and its connection
     * closes. */
    unsigned long long maxBodySize;
    unsigned writeIdleTimeout;
    unsigned bodyTimeout;
    unsigned bodyMinRate; /* bytes a second */
    /* The share of maxConnections, in percent, that exchanges waiting on
     * something else (a proxied target, a login check under way) may hold
     * at once; past it they are answered 503 with Retry-After at once, so
     * that they never take every connection. A quarter of it (at least
     * one) is for login checks, the rest for proxied exchanges: neither
     * takes the other's room. 0: 50. */
    unsigned waitShare;
    /* Connections one client address (an IPv6 client's /64) may hold at
     * once. Its newcomer past them takes the place of one of that
     * address's own connections, chosen as at maxConnections (a transfer
     * of any age included); with none to give way it is answered 503 with
     * Retry-After and closed. 0: 64. */
    int maxAddressConnections;
    /* The part of each kind's waiting room, in percent, that one client
     * address may hold; past it its exchanges are answered 503 with
     * Retry-After. 0: 25. */
    unsigned waitAddressShare;
    /* The window of bodyMinRate and of the slowest transfers (ms). 0:
     * 20000. */
    unsigned rateWindow;
    /* Private: live connection contexts, the pending stop timer, the
     * timeout sweep, whether accepting is held back, when a stop ends busy
     * connections, the file look-up cache, and how many new clients wait
     * for room. */
    llist_t _contexts;
    dmbus_timer_t* _stopTimer;
    dmbus_timer_t* _sweepTimer;
    int _acceptHeld;
    unsigned long long _stopDeadline; /* ms of CLOCK_MONOTONIC */
    void* _files;                     /* static files looked up lately */
    int _awaiting;
    int _waiting[2];  /* exchanges holding a place among the waiting ones: proxied, checks */
    void* _addresses; /* the clients' addresses: their connections and waits */
};

/* How fast a transfer goes: the bytes the socket counted over a window. */
typedef struct srv_rateMeter {
    unsigned long long since; /* ms of CLOCK_MONOTONIC: the window began; 0: not metered */
    unsigned long long bytes; /* the socket's count then */
    unsigned long long rate;  /* bytes a second over the last whole window */
    int rated;                /* a whole window was measured */
    int reply;                /* counts the bytes of a reply the client took, else those of a body */
} srv_rateMeter_t;

/* One accepted connection; the user data of its peer while it lives. */
typedef struct srv_peerContext {
    http_server_t* srv;
    http_serverState_t state;
    http_request_t rq;
    http_reply_t rp;
    off_t fileSize;   /* file being sent as the reply body; 0 when none */
    off_t fileOffset; /* bytes of it sent */
    int fileFd;       /* its descriptor; -1 when none */
    /* Private. */
    llist_iterator_t _it;        /* in srv->_contexts */
    peer_info_t* _peer;
    unsigned long long _deadline; /* ms of CLOCK_MONOTONIC; 0: none */
    dmbus_timer_t* _kick;         /* runs the read step from the loop */
    void (*_drain)(void* arg);    /* told when the reply's output drained */
    void* _drainArg;
    int _closing;                 /* reply sent, connection being closed */
    int _asksClose;               /* the request's Connection holds "close" */
    void* _fileShare;             /* fileFd is held from the file cache */
    int _unsentBound;             /* the socket keeps little unsent (large files) */
    int _writing;                 /* the reply waits for its client to take it */
    int _awaitingRoom;            /* came at the limit; read once another connection made room */
    int _cut;                     /* the reply broke off: what is queued goes, then the connection */
    int _waits;                   /* holds a place among the waiting exchanges: 0 none, 1 proxied, 2 check */
    int _kept;                    /* kept after a reply: it had its turn */
    int _watching;                /* the read handler watches for the client leaving while it waits */
    void* _address;               /* its client address's entry in srv->_addresses */
    /* ms of CLOCK_MONOTONIC, one meaning each: */
    unsigned long long _idleSince; /* waiting for a next request since */
    unsigned long long _headSince; /* the request's first byte came */
    unsigned long long _bodyAt;    /* the request body last grew (as last looked at) */
    unsigned long long _tookAt;    /* the client last took some of its reply (as last looked at) */
    /* Bytes: */
    unsigned long long _bodySeen;  /* received on the socket when the body was last looked at */
    unsigned long long _outSeen;   /* the reply's progress at the last look, +1: bytes acknowledged (or,
                                    * where the socket does not count them, waiting); 0: not looked at */
    /* The rate of the body being received, or of the reply being taken. */
    srv_rateMeter_t _rate;
} srv_peerContext_t;

/* Clears exit, makes the server the listening peer's user data and handles
 * its accepted connections. -1 when the peer refuses or requestHandler is
 * NULL. Opens no socket. */
TVRHTTP_API int http_serverStart(http_server_t* srv);
/* Closes the listening peer and the idle connections; busy connections
 * finish their exchange and close. stoppedHandler follows from a later pass
 * of the loop once the last connection is gone. Free srv only after
 * stoppedHandler ran (without one: once peerCount is 0 and a pass of the
 * loop went by). */
TVRHTTP_API void http_serverStop(http_server_t* srv);

/* The request's reading stops until resumed; the peer gets no read event
 * meanwhile. */
TVRHTTP_API int http_serverPauseRequest(http_request_t* rq);
/* Reading goes on, from a later pass of the loop: data already received is
 * taken up without waiting for more. */
TVRHTTP_API int http_serverResumeRequest(http_request_t* rq);
/* The read loop gives the event loop back once and then goes on. */
TVRHTTP_API int http_serverTemporizeRequest(http_request_t* rq);

/* A place among the exchanges that wait on something else than their
 * client, for a check of credentials under way (the holdWait and
 * releaseWait of a login area, auth.h): 0, or -1 when the share is taken
 * (answer 503). Once per exchange; its end, or the connection's, gives the
 * place back too. */
TVRHTTP_API int http_serverWaitForCheck(http_request_t* rq);
TVRHTTP_API void http_serverWaitEnd(http_request_t* rq);

/* Static files. */

/* Serves the file that rq's path names under docRoot: an index.html for a
 * directory, the ".gz" variant unless the client's Accept-Encoding refuses
 * gzip or the client is MSIE 6, a Content-Type
 * by extension, the body by sendfile or reads. 0 when the head has been sent
 * and the transfer armed (the transfer finishes the reply); -1 otherwise,
 * after a default 400 or 404 reply where one applies. Only regular files
 * inside the resolved root are served. */
TVRHTTP_API int http_serverRequestSendFile(http_request_t* rq, http_reply_t* rp, const char* docRoot);
/* Sends the file at path as the body of rp, whose status line and other
 * headers the caller has set: adds Content-Length, sends the head, arms the
 * transfer. No confinement: path is the caller's. 0 or -1 (after a default
 * 404 when the file cannot be opened). */
TVRHTTP_API int http_serverSendFile(http_reply_t* rp, const char* path);

TVRHTTP_END_DECLS

#endif
