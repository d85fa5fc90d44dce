#ifndef TVRHTTP_AUTH_H
#define TVRHTTP_AUTH_H

/* Authentication: the Authorization header (Basic, Digest, and the scheme
 * word "Tvr" of the header X-TVR-Authorization), the Digest hashes, request
 * authentication with 401 challenges, and cookie login sessions.
 *
 * Verifiers: one meaning everywhere. A verifier returns 0 to accept; any
 * other value refuses. The library never calls a verifier without a user
 * name and password (Basic) or a user name (Digest), and its own results
 * are 0 (accepted) or -1 (refused).
 *
 * Basic and Tvr credentials travel in clear (base64): over plain HTTP
 * anyone on the network reads them. */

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

/* Basic and Tvr (and cookie logins): 0 accepts user with pw. */
typedef int (*http_authVerifierBasic_t)(const char* user, const char* pw, void* ctx);
/* A verifier's answer that is not known yet (it comes later, as from the
 * bus): the request is refused for now, and a cookie login does not count
 * it as a failure. The program calls again once the answer is known. */
#define HTTP_AUTH_PENDING 2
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
    /* Failed logins slow down, per client address (IPv6: its /64) and per
     * user name: after n failures of either, the next check waits
     * loginDelay * 2^(n-1) ms, at most loginDelayMax (0: 1000 and 30000);
     * while failures are on record, checks go one at a time. */
    unsigned loginDelay;
    unsigned loginDelayMax;
    /* Set by a login that opened no session, for the program's answer:
     * errno EACCES, refused: the ms to wait before answering it; errno
     * EAGAIN, not checked because earlier failures' delay runs: the ms
     * after which to try again. 0 otherwise. */
    unsigned loginWait;
    void* _failures; /* private: the failure records */
} http_authCookie_t;

/* Stores path and expires, empties the list, and sets the limits to 64
 * sessions, 4 per user, 30 minutes idle and 12 hours in all; no login from
 * the query. */
TVRHTTP_API void http_authCookieInit(http_authCookie_t* auth, const char* path, time_t expires);
TVRHTTP_API void http_authCookieCleanup(http_authCookie_t* auth);
/* The request's session, or, when queryLogin is set, a new one when the
 * query parameters "username" and "password" are accepted by the
 * verifier; NULL otherwise (errno EACCES; EAGAIN or EACCES with loginWait
 * set as above; EINPROGRESS when the verifier answered HTTP_AUTH_PENDING).
 * A request that names the session cookie twice is refused. */
TVRHTTP_API http_authSession_t* http_authCookieAuthenticate(http_authCookie_t* auth, http_request_t* rq,
                                                            http_reply_t* rp, void* context);
/* The same with the credentials of a login form: rq a POST whose
 * Content-Type is application/x-www-form-urlencoded, form its body (length
 * bytes) with the fields "username" and "password" ('+' a blank, %XY
 * escapes; a field given twice refuses). Call it once the body is read. */
TVRHTTP_API http_authSession_t* http_authCookieAuthenticateForm(http_authCookie_t* auth, http_request_t* rq,
                                                                http_reply_t* rp, const char* form, size_t length,
                                                                void* context);
/* For credentials the program checks by other means (Basic): the ms a
 * check of user's credentials from rq's client must still wait after
 * failures (0: it may go ahead now), and the check's outcome, which gives
 * the ms to wait before answering a refusal (0 when accepted). */
TVRHTTP_API unsigned http_authCookieLoginDelay(http_authCookie_t* auth, http_request_t* rq, const char* user);
TVRHTTP_API unsigned http_authCookieLoginResult(http_authCookie_t* auth, http_request_t* rq, const char* user,
                                                bool accepted);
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
