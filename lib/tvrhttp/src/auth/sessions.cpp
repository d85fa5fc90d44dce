// The open sessions of a login area: the list, ending sessions, the limits
// on their number and age, and the program's data on a session.
#include "auth/auth_internal.h"
#include "auth/session_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Times are in seconds, matching now(). http_authCookieInit sets these defaults, and
// sessionsMakeRoom falls back to the two counts whenever a field is zero.
constexpr unsigned defaultMaxSessions = 64;
constexpr unsigned defaultMaxUserSessions = 4;
constexpr time_t defaultIdleTimeout = 30 * 60;
constexpr time_t defaultLifetime = 12 * 60 * 60;

// The caller must already have unlinked s. The context is freed only when both it and its free
// function are set, and the session id is wiped before its memory goes.
void release(http_authSession_t* s)
{
    if (s->freeContext && s->context)
        s->freeContext(s->context);
    if (s->sessid)
        explicit_bzero(s->sessid, strlen(s->sessid));
    free(s->sessid);
    free(s->username);
    free(s);
}

}  // namespace

namespace tvrhttp::auth {

bool sessionExpired(const http_authCookie_t* auth, const http_authSession_t* s, time_t current)
{
    // A zero idleTimeout or lifetime turns that limit off. Example: idleTimeout 1800, lastUsed 100
    // and current 1901 make the session expired.
    return (auth->idleTimeout > 0 && current - s->lastUsed > auth->idleTimeout) ||
           (auth->lifetime > 0 && current - s->created > auth->lifetime);
}

void sessionsExpire(http_authCookie_t* auth)
{
    time_t current = now();
    // Walking by link, a pointer to the pointer, removes the head and middle nodes the same way.
    // After a removal link stays put, because *link already holds the next session.
    http_authSession_t** link = &auth->sessions;
    while (*link) {
        http_authSession_t* s = *link;
        if (sessionExpired(auth, s, current)) {
            *link = s->next;
            release(s);
        } else {
            link = &s->next;
        }
    }
}

void sessionsMakeRoom(http_authCookie_t* auth, const char* user)
{
    // One user's logins end that user's oldest sessions, never others'.
    unsigned perUser = auth->maxUserSessions ? auth->maxUserSessions : defaultMaxUserSessions;
    unsigned mine = 0;
    for (http_authSession_t** link = &auth->sessions; *link;) {
        http_authSession_t* s = *link;
        // Example with perUser 4: the user's first three sessions pass (mine 1 to 3), and the
        // fourth and later ones are released, leaving room for one more. A null user, or a session
        // without a name, is never counted.
        if (!user || !s->username || strcmp(s->username, user) != 0 || ++mine < perUser) {
            link = &s->next;
            continue;
        }
        *link = s->next;
        release(s);
    }
    unsigned limit = auth->maxSessions ? auth->maxSessions : defaultMaxSessions;
    unsigned n = 0;
    // Newest first: whatever lies beyond limit - 1 sessions is the oldest.
    for (http_authSession_t** link = &auth->sessions; *link;) {
        // With limit 64, the first 63 sessions stay and every later one is released.
        if (++n < limit) {
            link = &(*link)->next;
            continue;
        }
        http_authSession_t* s = *link;
        *link = s->next;
        release(s);
    }
}

}  // namespace tvrhttp::auth

extern "C" {

TVRHTTP_API void http_authCookieInit(http_authCookie_t* auth, const char* path, time_t expires)
{
    if (!auth)
        return;
    auth->path = path;
    auth->expires = expires;
    auth->sessions = nullptr;
    auth->maxSessions = defaultMaxSessions;
    auth->idleTimeout = defaultIdleTimeout;
    auth->lifetime = defaultLifetime;
    auth->secure = false;
    auth->maxUserSessions = defaultMaxUserSessions;
    auth->queryLogin = false;
    auth->loginDelay = 0;
    auth->loginDelayMax = 0;
    auth->loginRecords = 0;
    auth->loginWait = 0;
    auth->verifierAsync = nullptr;
    auth->deviceCookieName = nullptr;
    auth->deviceTokenLifetime = 0;
    auth->deviceKeyFile = nullptr;
    auth->holdWait = nullptr;
    auth->releaseWait = nullptr;
    auth->_failures = nullptr;
}

TVRHTTP_API void http_authCookieCleanup(http_authCookie_t* auth)
{
    if (!auth)
        return;
    while (http_authSession_t* s = auth->sessions) {
        auth->sessions = s->next;
        release(s);
    }
    // Every session is released first, then the area's login records are dropped.
    tvrhttp::auth::loginsForget(auth);
}

TVRHTTP_API void http_authCookieInvalidateSession(http_authCookie_t* auth, http_authSession_t* session)
{
    if (!auth || !session)
        return;
    // A session that is not in this area's list is left untouched.
    for (http_authSession_t** link = &auth->sessions; *link; link = &(*link)->next) {
        if (*link == session) {
            *link = session->next;
            release(session);
            return;
        }
    }
}

TVRHTTP_API void* http_authSessionUserData(http_authSession_t* session)
{
    return session ? session->context : nullptr;
}

TVRHTTP_API void http_authSessionSetUserData(http_authSession_t* session, void* data, void (*freeData)(void*))
{
    if (!session)
        return;
    // Earlier data is replaced without its free function being called. freeData runs on the new
    // data when the session is released.
    session->context = data;
    session->freeContext = freeData;
}

TVRHTTP_API const char* http_authSessionUsername(http_authSession_t* session)
{
    return session ? session->username : nullptr;
}

}  // extern "C"
