// Cookie logins: finding the session a request's cookie names, opening one
// for accepted credentials (from a login form, or from the query where the
// program allows it), and logging out.
#include "auth/auth_internal.h"
#include "auth/session_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <tvrhttp/cookie.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

using namespace tvrhttp;

namespace {

// newSessionId draws this many random bytes for each id and base64-encodes them.
constexpr unsigned idBytes = 18;

// Expired sessions are dropped before the search, so an expired id can never match. If two
// sessions share an id, the one nearer the head of the list wins; openSession links new sessions
// at the head, so that is the newest.
http_authSession_t* find(http_authCookie_t* auth, const std::string& id)
{
    auth::sessionsExpire(auth);
    http_authSession_t* found = nullptr;
    // Every session is compared, so the time does not tell where one matched.
    for (http_authSession_t* s = auth->sessions; s; s = s->next)
        if (auth::sameText(s->sessid, id) && !found)
            found = s;
    return found;
}

// Each id the request sent is ended. When the cookie came twice, both named sessions end. Ids that
// match no session are skipped.
void endNamed(http_authCookie_t* auth, const std::vector<std::string>& ids)
{
    for (const auto& id : ids)
        if (http_authSession_t* s = find(auth, id))
            http_authCookieInvalidateSession(auth, s);
}

// Builds a Set-Cookie for the area's cookie name with no value and queues it on rp. It returns -1
// if the header cannot be built or set. The cookie holder is cleaned up on both paths.
int addRemoval(http_authCookie_t* auth, http_reply_t* rp)
{
    http_hdrSetCookie_t removal;
    http_hdrSetCookieInitialize(&removal);
    int rc = 0;
    if (http_cookieSet(&removal, auth->cookieName, nullptr, auth->path, 1) != 0) {
        HT_ERROR(zone::auth, "unable to remove session cookie");
        rc = -1;
    } else if (http_replyHeaderSet(rp, &removal.header) != 0) {
        HT_NOTICE(zone::auth, "unable to set cookie header");
        rc = -1;
    }
    http_hdrSetCookieCleanup(&removal);
    return rc;
}

}  // namespace

// Every header is walked, not only the first Cookie header. So a name repeated across two Cookie
// headers, or within one, collects two values and yields twice. A Cookie header that fails to
// parse still counts as a header, giving absent rather than noHeader.
auth::Cookies auth::cookieValues(http_request_t* rq, const char* name, std::vector<std::string>& values)
{
    bool header = false;
    const char *hname, *hvalue;
    http_requestHeadersReset(rq);
    while (http_requestHeadersNext(rq, &hname, &hvalue) == 0) {
        if (strcasecmp(hname, "Cookie") != 0)
            continue;
        header = true;
        http_hdrCookie_t holder;
        http_hdrCookieInitialize(&holder);
        if (http_hdrFactory(&holder.header, hvalue) == 0)
            for (http_cookie_t* c = holder.cookies; c; c = c->next)
                if (c->name && c->value && strcmp(c->name, name) == 0)
                    values.emplace_back(c->value);
        http_hdrCookieCleanup(&holder);
    }
    if (!header)
        return Cookies::noHeader;
    return values.empty() ? Cookies::absent : values.size() == 1 ? Cookies::one : Cookies::twice;
}

auth::Lookup auth::lookUp(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp,
                          http_authSession_t** session)
{
    *session = nullptr;
    std::vector<std::string> ids;
    switch (auth::cookieValues(rq, auth->cookieName, ids)) {
    case auth::Cookies::noHeader: HT_INFO(zone::auth, "no session id"); return Lookup::none;
    case auth::Cookies::absent: HT_NOTICE(zone::auth, "unable to fetch session id"); return Lookup::none;
    case auth::Cookies::twice:
        // Another site under the same domain can plant a second cookie of
        // this name: which one the browser sent first proves nothing.
        HT_NOTICE(zone::auth, "session cookie given more than once, request refused");
        return Lookup::refused;
    case auth::Cookies::one: break;
    }
    // Only the single value reaches here. A match refreshes lastUsed, which the session expiry in
    // find depends on.
    if ((*session = find(auth, ids.front()))) {
        (*session)->lastUsed = auth::now();
        return Lookup::found;
    }
    HT_INFO(zone::auth, "request as a session id but the session is not valid, removing it");
    // The request sent exactly one value, so this ends nothing further. It only queues the
    // cookie's removal on rp.
    http_authCookieCloseSession(auth, rq, rp);
    return Lookup::none;
}

namespace {

// The value of a query parameter, copied; false when missing.
bool queryParameter(http_request_t* rq, const char* name, std::string& out)
{
    http_uri_t* uri = http_requestURI(rq);
    char* value = nullptr;
    // A parameter that is present but has a null value counts as missing.
    bool found = uri && http_uriGetParameter(uri, name, &value) == 0 && value;
    if (found)
        out = value;
    if (uri)
        http_uriResetParameterIterator(uri);
    return found;
}

// Returns a heap string for the caller to free, or null. The raw bytes are wiped on every path,
// including a failed read.
char* newSessionId()
{
    unsigned char bytes[idBytes];
    if (!utils_randomBytes(bytes, sizeof bytes)) {
        HT_ERROR(zone::auth, "unable to read %u bytes from /dev/urandom: %m", idBytes);
        explicit_bzero(bytes, sizeof bytes);
        return nullptr;
    }
    char* id = nullptr;
    if (utils_base64Encode(bytes, idBytes, &id) != 0)
        HT_ERROR(zone::auth, "unable to generate session id");
    explicit_bzero(bytes, sizeof bytes);
    return id;
}

}  // namespace

// The Set-Cookie header goes onto rp before the session is allocated. On any failure the id is
// wiped and freed and null is returned. On success the session owns the id.
http_authSession_t* auth::openSession(http_authCookie_t* auth, http_reply_t* rp, const std::string& user)
{
    char* id = newSessionId();
    if (!id)
        return nullptr;
    http_hdrSetCookie_t setCookie;
    http_hdrSetCookieInitialize(&setCookie);
    http_authSession_t* session = nullptr;
    if (http_cookieSet(&setCookie, auth->cookieName, id, auth->path, auth->expires) != 0) {
        HT_ERROR(zone::auth, "unable to set session cookie");
    } else {
        // Out of reach of scripts, not sent along with other sites' requests,
        // and kept off plain connections when the area is served over TLS.
        setCookie.cookies->httpOnly = true;
        setCookie.cookies->sameSite = HTTP_COOKIE_SAMESITE_LAX;
        setCookie.cookies->secure = auth->secure;
        if (http_replyHeaderSet(rp, &setCookie.header) != 0) {
            HT_NOTICE(zone::auth, "unable to set cookie header");
        } else if (!(session = static_cast<http_authSession_t*>(calloc(1, sizeof *session))) ||
                   !(session->username = strdup(user.c_str()))) {
            HT_ERROR(zone::auth, "unable to create session: %m");
            free(session);
            session = nullptr;
        } else {
            // Called before the new session is linked in, so whatever it removes cannot be the new
            // session itself.
            auth::sessionsMakeRoom(auth, session->username);
            session->sessid = id;
            session->created = session->lastUsed = auth::now();
            session->next = auth->sessions;
            auth->sessions = session;
            HT_NOTICE(zone::auth, "session opened");
        }
    }
    http_hdrSetCookieCleanup(&setCookie);
    if (!session) {
        explicit_bzero(id, strlen(id));
        free(id);
    }
    return session;
}

namespace {

// Checks user and password, unless this client must wait after its
// failures; opens a session for accepted ones.
http_authSession_t* check(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp, std::string& user,
                          std::string& password, void* context)
{
    // Admission comes before the verifier. Refused attempts are recorded through loginEnd, and
    // loginWait carries the resulting delay back to the caller.
    auth::LoginKeys keys = auth::loginKeysOf(auth, rq, user);
    unsigned wait = 0;
    if (auth::loginAdmit(auth, keys, &wait) != auth::Admit::go) {
        HT_NOTICE(zone::auth, "login put off after failed ones");
        // A put-off login with no wait reported still gets one second: wait 0 gives loginWait
        // 1000.
        auth->loginWait = wait ? wait : 1000;
        errno = EAGAIN;
        return nullptr;
    }
    // Without a synchronous verifier, every attempt is refused and recorded as a failure.
    int rc = auth->verifier ? auth->verifier(user.c_str(), password.c_str(), context) : -1;
    if (rc < 0) {
        HT_NOTICE(zone::auth, "cookie authentication failed");
        auth->loginWait = auth::loginEnd(auth, keys, auth::Verdict::refused);
        errno = EACCES;
        return nullptr;
    }
    // An accepted login is recorded before the session opens. So a session that then fails to open
    // still counts as accepted, and the caller sees null with errno left as openSession's failure
    // set it.
    auth::loginEnd(auth, keys, auth::Verdict::accepted);
    auth::deviceTokenGive(auth, rp, keys, user);
    http_authSession_t* session = auth::openSession(auth, rp, user);
    if (!session)
        HT_ERROR(zone::auth, "unable to open session");
    return session;
}

// The credentials: from the form when one is given, else from the query
// when the program allows it.
http_authSession_t* login(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp, const std::string_view* form,
                          void* context)
{
    // Cleared on every attempt, so a delay from an earlier request is never read as this one's.
    auth->loginWait = 0;
    http_authSession_t* session = nullptr;
    switch (auth::lookUp(auth, rq, rp, &session)) {
    case auth::Lookup::found:
        // A login form is always checked: a cookie sent along does not
        // stand for its fields.
        if (!form)
            return session;
        session = nullptr;
        break;
    // The cookie came twice. The login is refused before any credentials are read, and nothing is
    // recorded against the client.
    case auth::Lookup::refused: errno = EACCES; return nullptr;
    case auth::Lookup::none: break;
    }
    std::string user, password;
    bool given;
    if (form) {
        given = auth::formCredentials(rq, *form, user, password);
    } else if (!auth->queryLogin) {
        std::string ignored;
        if (queryParameter(rq, "password", ignored))
            HT_NOTICE(zone::auth, "password in the query refused");
        else
            HT_NOTICE(zone::auth, "no username");
        explicit_bzero(ignored.data(), ignored.size());
        given = false;
    } else if (!queryParameter(rq, "username", user)) {
        HT_NOTICE(zone::auth, "no username");
        given = false;
    } else {
        // A username with no password is not checked, so it is not recorded as a failure either.
        given = queryParameter(rq, "password", password);
        if (!given)
            HT_NOTICE(zone::auth, "no password");
    }
    if (given)
        session = check(auth, rq, rp, user, password, context);
    else
        errno = EACCES;
    // The password is wiped on every path, whether or not it reached the verifier.
    explicit_bzero(password.data(), password.size());
    return session;
}

}  // namespace

extern "C" {

TVRHTTP_API http_authSession_t* http_authCookieAuthenticate(http_authCookie_t* auth, http_request_t* rq,
                                                            http_reply_t* rp, void* context)
{
    // Null arguments return null without setting errno.
    if (!auth || !auth->cookieName || !rq || !rp)
        return nullptr;
    try {
        return login(auth, rq, rp, nullptr, context);
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::auth, "unable to authenticate: %m");
        return nullptr;
    }
}

TVRHTTP_API http_authSession_t* http_authCookieAuthenticateForm(http_authCookie_t* auth, http_request_t* rq,
                                                                http_reply_t* rp, const char* form, size_t length,
                                                                void* context)
{
    if (!auth || !auth->cookieName || !rq || !rp || (!form && length))
        return nullptr;
    try {
        // A null form with length 0 becomes empty text, which formCredentials is given like any
        // other form.
        std::string_view text(form ? form : "", length);
        return login(auth, rq, rp, &text, context);
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::auth, "unable to authenticate: %m");
        return nullptr;
    }
}

TVRHTTP_API http_authSession_t* http_authCookieCheckSession(http_authCookie_t* auth, http_request_t* rq,
                                                            http_reply_t* rp)
{
    if (!auth || !auth->cookieName || !rq || !rp)
        return nullptr;
    try {
        http_authSession_t* session = nullptr;
        // The lookup's outcome is not passed on: a cookie sent twice gives null, the same as no
        // session. An unknown id also gets its removal queued on rp.
        auth::lookUp(auth, rq, rp, &session);
        return session;
    } catch (...) {
        return nullptr;
    }
}

TVRHTTP_API int http_authCookieCloseSession(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp)
{
    // Returns -1 when there is no Cookie header at all. It returns 0 when there are Cookie headers
    // but none names this area's cookie. Otherwise it returns addRemoval's result.
    if (!auth || !auth->cookieName || !rq || !rp)
        return -1;
    try {
        std::vector<std::string> ids;
        switch (auth::cookieValues(rq, auth->cookieName, ids)) {
        case auth::Cookies::noHeader: HT_INFO(zone::auth, "no session id"); return -1;
        case auth::Cookies::absent: HT_INFO(zone::auth, "unable to fetch session id"); return 0;
        default: break;
        }
        HT_INFO(zone::auth, "removing sessid cookie");
        // The session ends first: a logout must not fail open.
        endNamed(auth, ids);
        return addRemoval(auth, rp);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
