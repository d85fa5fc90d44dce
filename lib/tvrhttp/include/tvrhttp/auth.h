#ifndef TVRHTTP_AUTH_H
#define TVRHTTP_AUTH_H

/* Authentication: the Authorization header (Basic, Digest, and the scheme
 * word "Tvr" of the header X-TVR-Authorization), the Digest hashes, request
 * authentication with 401 challenges, and cookie login sessions.
 *
 * Verifiers: for Basic, Tvr and Digest requests 0 accepts and any other
 * value refuses; for cookie logins and asynchronous checks a negative
 * result refuses and zero or more accepts. The library never calls a
 * verifier without a user name and password (Basic) or a user name
 * (Digest), and its own results are 0 (accepted) or -1 (refused).
 *
 * Basic and Tvr credentials travel in clear (base64): over plain HTTP
 * anyone on the network reads them.
 *
 * Its structures hold time_t, 64 bits on every target: a 32-bit build of the
 * library and of its users defines _TIME_BITS=64 and _FILE_OFFSET_BITS=64
 * (the pkg-config file's Cflags give them). */

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include <tvrhttp/api.h>
#include <tvrhttp/header.h>
#include <tvrhttp/message.h>
#include <tvrhttp/protocol.h>
#include <tvrhttp/reply.h>
#include <tvrhttp/request.h>

TVRHTTP_BEGIN_DECLS

typedef enum http_authorizationType TVRHTTP_INT_ENUM {
    HTTP_AUTH_BASIC = 0, /* also the scheme word "Tvr" */
    HTTP_AUTH_DIGEST = 1,
} http_authorizationType_t;

typedef struct http_hdrAuthorizationBasic {
    char* username; /* NULL when the header had no usable credentials */
    char* password;
} http_hdrAuthorizationBasic_t;

typedef struct http_hdrAuthorizationDigest {
    char* username;
    /* HA1, 32 lower-case hex digits; a heap text stored by the Digest
     * verifier (server) or the program (client), freed with the record. */
    char* hash1;
    http_methodCode_t httpMethod; /* the method that enters HA2 */
    char* realm;
    char* nonce;
    char* uri;
    /* On a client: the qop list of the challenge ("auth" is chosen from it). */
    char* qop;
    /* On a client: the nonce count of the last request sent with this nonce
     * (8 hex digits), NULL before the first; each serialization counts up.
     * Free it and set it NULL when the nonce changes. */
    char* nc;
    char* cnonce;
    char* response;
    char* opaque;
} http_hdrAuthorizationDigest_t;

typedef struct http_hdrAuthorization {
    http_header_t header;
    http_authorizationType_t type;
    union {
        http_hdrAuthorizationBasic_t basic;
        http_hdrAuthorizationDigest_t digest;
    } info;
} http_hdrAuthorization_t;

/* The codec of the Authorization and WWW-Authenticate slots. The record
 * must be all-zero. Scheme words are matched without regard to case and must
 * be followed by a blank (or end the value): 0 with the record filled; 0 and
 * the record untouched for any other scheme; -1 for a malformed value. */
TVRHTTP_API int auth_hdrFactoryAuthorization(http_header_t* h, char* value);
/* Writes one Authorization line: Basic credentials, or a Digest answer with
 * a new cnonce, the next nc and the computed response. Values holding a
 * control character are refused. */
TVRHTTP_API int auth_hdrSerializeAuthorization(http_header_t* h, http_message_t* msg);
TVRHTTP_API void auth_hdrFreeAuthorization(http_header_t* h);

/* HA1 of user, realm and password: a new text of 32 lower-case hex digits
 * that the caller frees; NULL on failure. */
TVRHTTP_API char* http_generateDigestHash(const char* username, const char* realm, const char* password);

/* Basic and Tvr: 0 accepts user with pw. Cookie logins read the result
 * as their own: a negative result refuses, zero or more accepts. */
typedef int (*http_authVerifierBasic_t)(const char* user, const char* pw, void* ctx);
/* Digest: 0 accepts user and stores HA1 (a heap text of 32 lower-case hex
 * digits, made with http_generateDigestHash from the user, the realm of the
 * challenge and the password) into *ha1Slot; the library owns it then. Any
 * other result refuses (whatever was stored is freed). */
typedef int (*http_authVerifierDigest_t)(const char* user, char** ha1Slot, void* ctx);

/* Whether the request carries credentials: a parsable Authorization header
 * or an X-TVR-Authorization header. */
TVRHTTP_API bool http_requestTryingToAuthenticate(http_request_t* rq);
/* 0 when the request's credentials are accepted, -1 otherwise.
 * X-TVR-Authorization is read first; when present, Authorization is not
 * looked at. A Digest answer must carry a nonce of ours that is still fresh
 * (its challenge at most 300 s old) for the realm it names, qop "auth", a
 * nonce count above every one accepted before for that nonce, and a uri
 * naming the request's target; a refusal for an old nonce makes the next
 * Digest challenge on the same connection say stale=true. */
TVRHTTP_API int http_requestAuthenticate(http_request_t* rq, http_authVerifierBasic_t basic_verifier,
                                         http_authVerifierDigest_t digest_verifier, void* context);
/* A complete 401 reply with a Basic (or Digest) challenge: 0 once it is
 * done, -1 on failure. A realm or qop holding '"', '\' or a control
 * character is refused. */
TVRHTTP_API int http_replyWithAuthBasicFailed(http_reply_t* rp, const char* realm);
TVRHTTP_API int http_replyWithAuthDigestFailed(http_reply_t* rp, const char* realm, const char* qop);

typedef struct http_authSession {
    char* sessid; /* 24 characters of base64 from 18 random bytes */
    char* username;
    void* context;
    void (*freeContext)(void* context);
    struct http_authSession* next; /* the next older session */
    time_t created;  /* on the monotonic clock */
    time_t lastUsed; /* on the monotonic clock */
} http_authSession_t;

/* Asynchronous checks, for a verifier whose answer comes later (from the
 * bus, say): the library begins the check, the verifier ends it with
 * http_authCheckEnd, and the program's done handler answers the request.
 * Nothing waits in between, and nothing is called again. */
typedef struct http_authCheck http_authCheck_t;
/* Begins checking user and pw (valid during the call only); the check is
 * ended with http_authCheckEnd, during the call or later on the loop's
 * thread. A negative return refuses at once (then the check must not be
 * ended). */
typedef int (*http_authVerifierAsync_t)(http_authCheck_t* check, const char* user, const char* pw, void* ctx);
/* The verifier's answer, read as a verifier's result: negative refuses,
 * zero or more accepts. Call it, or http_authCheckFail, exactly once per
 * check begun. */
TVRHTTP_API void http_authCheckEnd(http_authCheck_t* check, int result);
/* The check could not be made (no memory, the verifier's service cannot be
 * reached or refused to answer): the client is told to come back
 * (HTTP_AUTH_BUSY) and nothing counts against it. Ends the check. */
TVRHTTP_API void http_authCheckFail(http_authCheck_t* check);

typedef enum http_authOutcome TVRHTTP_INT_ENUM {
    HTTP_AUTH_ACCEPTED = 0,  /* a session was opened (login), or the credentials accepted (Basic) */
    HTTP_AUTH_REFUSED = 1,   /* wrong or no credentials: answer 401 */
    HTTP_AUTH_THROTTLED = 2, /* not checked, the client must wait: answer 429 with Retry-After */
    HTTP_AUTH_BUSY = 3,      /* not checked (too many exchanges wait already, or the check could not be
                              * made): answer 503 with Retry-After */
    HTTP_AUTH_FAILED = 4,    /* accepted, but no session could be opened: answer 500 */
} http_authOutcome_t;

typedef struct http_authResult {
    http_authOutcome_t outcome;
    http_authSession_t* session; /* a login's new session when accepted */
    const char* username;        /* the user accepted; valid during the call */
    unsigned retryAfter;         /* seconds, for HTTP_AUTH_THROTTLED and HTTP_AUTH_BUSY */
} http_authResult_t;

/* Called once per check that was not cancelled, with the request and the
 * reply it was begun for (cookies the check sets are in rp already). */
typedef void (*http_authDone_t)(http_request_t* rq, http_reply_t* rp, const http_authResult_t* result,
                                void* userdata);

/* Cookie login sessions for one protected area. Set up with
 * http_authCookieInit, then the program sets cookieName and verifier (and
 * may change the limits). */
typedef struct http_authCookie {
    const char* path;       /* the cookie's path attribute; borrowed */
    const char* cookieName; /* borrowed */
    time_t expires;         /* the cookie's expiry date; <= 0: none */
    http_authSession_t* sessions; /* newest first */
    http_authVerifierBasic_t verifier; /* 0 accepts */
    /* Open sessions at most (the oldest goes first); 0: 64. */
    unsigned maxSessions;
    /* Seconds a session lives unused, and at most; 0: no limit. */
    time_t idleTimeout;
    time_t lifetime;
    /* Set when the area is served over TLS: the cookie then says Secure. */
    bool secure;
    /* Sessions one user holds at most (that user's oldest goes first), so
     * that one user's logins never end other users' sessions; 0: 4. */
    unsigned maxUserSessions;
    /* Whether credentials may come from the query of the request target
     * (login?username=U&password=P). Off by default: a URL is kept in
     * browser histories and bookmarks, sent on in Referer headers and
     * written to server and proxy logs; with it off, a query holding a
     * password is refused. */
    bool queryLogin;
    /* Failed logins slow down the clients that fail, never the user with
     * the right password: after n failures of one client address (IPv6:
     * its /64) for one user name, that address waits loginDelay * 2^(n-1)
     * ms (at most loginDelayMax; 0: 1000 and 30000) before it may try that
     * name again; an address that failed for many names waits before
     * trying any; once a name has 10 failures from anywhere in the last
     * 15 minutes, each address that fails for it waits loginDelayMax. An
     * address with no recent failure for a name is checked at once. A
     * name gets at most 65 checks that are refused or under way in any
     * span of loginDelayMax, however many addresses guess it: past them,
     * its clients without a device token wait until the current window of
     * loginDelayMax ends. A name's counts are kept in fixed counters apart
     * from the records of addresses, which give way to nothing: a client
     * of a name below 10 failures always has records of its own, room
     * being made from the records that carry least, touched longest ago. */
    unsigned loginDelay;
    unsigned loginDelayMax;
    /* Failure records of addresses and of addresses with a name at most
     * (at least 2, what one check needs); 0: 4096. */
    unsigned loginRecords;
    /* Set by a login that opened no session: errno EAGAIN, not checked
     * because the client must wait (answer 429 with Retry-After): the ms
     * to wait; errno EACCES, refused: the ms before this client may try
     * the name again. 0 otherwise. */
    unsigned loginWait;
    /* Checks whose answer comes later (http_authCookieLoginBegin,
     * http_authCookieBasicBegin); may be NULL. */
    http_authVerifierAsync_t verifierAsync;
    /* Device tokens (NULL: none are given). A browser that logged in as a
     * name gets a signed token in the cookie of this name, valid for
     * deviceTokenLifetime seconds of the wall clock (0: 30 days). A login
     * for that name that presents it is checked at once, whatever the
     * failures of its address or of the name, and only the token's own
     * failures slow it down; after 5 it stands for nothing more, and the
     * login goes the way of one without a token. The failures of 16 tokens
     * of a name are kept apart, its further tokens share one record; room
     * for a name's token is taken only from a name that holds more (256
     * records in all). */
    const char* deviceCookieName;
    time_t deviceTokenLifetime;
    /* The file of the tokens' key (NULL: a key drawn per process, and the
     * tokens end with it). Made on first use, with 32 random bytes and
     * mode 0600 (its directory too, mode 0700, when that is missing); it
     * must be a regular file of the process's user that no other user may
     * read or write, and not a symbolic link. It is read again whenever
     * another file stands at its path: removing it revokes every token,
     * and a new key is made. */
    const char* deviceKeyFile;
    /* A place for each asynchronous check among the exchanges that wait
     * on something else than their client (the server's
     * http_serverWaitForCheck and http_serverWaitEnd): holdWait before the
     * check begins, a negative result answers HTTP_AUTH_BUSY; releaseWait
     * once the check ended or was cancelled. NULL: checks take no place.
     * With the server's hooks, the checks of one user name also hold at
     * most the part of the checks' room one address may. */
    int (*holdWait)(http_request_t* rq);
    void (*releaseWait)(http_request_t* rq);
    void* _failures; /* private: the failure records and the checks under way */
} http_authCookie_t;

/* Reads the key of deviceKeyFile, making the file when there is none: 0
 * once the key is there; -1 otherwise, with errno set and why in reason (a
 * line of at most size bytes, when reason is not NULL). A program calls it
 * before it serves, so that a key file it cannot use stops it then; after
 * that, tokens are given and taken only while the key can be read. */
TVRHTTP_API int http_authCookieDeviceKeyLoad(http_authCookie_t* auth, char* reason, size_t size);

/* Stores path and expires, empties the list, and sets the limits to 64
 * sessions, 4 per user, 30 minutes idle and 12 hours in all; no login from
 * the query, no device tokens, checks take no place. */
TVRHTTP_API void http_authCookieInit(http_authCookie_t* auth, const char* path, time_t expires);
TVRHTTP_API void http_authCookieCleanup(http_authCookie_t* auth);
/* The request's session, or, when queryLogin is set, a new one when the
 * query parameters "username" and "password" are accepted by the
 * verifier; NULL otherwise (errno EACCES; EAGAIN or EACCES with loginWait
 * set as above).
 * A request that names the session cookie twice is refused. */
TVRHTTP_API http_authSession_t* http_authCookieAuthenticate(http_authCookie_t* auth, http_request_t* rq,
                                                            http_reply_t* rp, void* context);
/* The same with the credentials of a login form: rq a POST whose
 * Content-Type is application/x-www-form-urlencoded, form its body (length
 * bytes) with the fields "username" and "password" ('+' a blank, %XY
 * escapes; a field given twice refuses). Call it once the body is read.
 * The form is always checked: a session cookie sent along does not stand
 * for it (a stale one is removed). */
TVRHTTP_API http_authSession_t* http_authCookieAuthenticateForm(http_authCookie_t* auth, http_request_t* rq,
                                                                http_reply_t* rp, const char* form, size_t length,
                                                                void* context);
/* A login from a form (as http_authCookieAuthenticateForm) checked by
 * verifierAsync: done is called once the check ended, or at once when
 * there is nothing to check or the client must wait. The result is the
 * check under way, to cancel when the exchange goes (the errorHandler of
 * the server), or NULL when done has been called already. Once done has
 * been called the handle is gone. A check takes a place through the
 * area's holdWait until it ends. */
TVRHTTP_API http_authCheck_t* http_authCookieLoginBegin(http_authCookie_t* auth, http_request_t* rq,
                                                        http_reply_t* rp, const char* form, size_t length,
                                                        void* context, http_authDone_t done, void* userdata);
/* The Basic (or Tvr) credentials of rq checked the same way, through the
 * area's failure records; refused at once without credentials. */
TVRHTTP_API http_authCheck_t* http_authCookieBasicBegin(http_authCookie_t* auth, http_request_t* rq,
                                                        http_reply_t* rp, void* context, http_authDone_t done,
                                                        void* userdata);
/* done will not be called for this check; its answer still counts for the
 * client's failure records when it comes. */
TVRHTTP_API void http_authCheckCancel(http_authCheck_t* check);
/* The session the request's cookie names, or NULL (a removal cookie is
 * added to rp when the cookie names no open session). */
TVRHTTP_API http_authSession_t* http_authCookieCheckSession(http_authCookie_t* auth, http_request_t* rq,
                                                            http_reply_t* rp);
/* Ends the session the request's cookie names and adds the removal cookie:
 * 0, or -1 without a Cookie header or when the removal cannot be added (the
 * session is ended all the same). */
TVRHTTP_API int http_authCookieCloseSession(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp);
TVRHTTP_API void http_authCookieInvalidateSession(http_authCookie_t* auth, http_authSession_t* session);

TVRHTTP_API void* http_authSessionUserData(http_authSession_t* session);
TVRHTTP_API void http_authSessionSetUserData(http_authSession_t* session, void* data, void (*freeData)(void*));
TVRHTTP_API const char* http_authSessionUsername(http_authSession_t* session);

TVRHTTP_END_DECLS

#endif
