// Checks whose answer comes later: the library begins a check with the
// program's asynchronous verifier, which ends it once it knows (from the
// bus, say); the program's done handler then answers the request. A check
// holds a place among the exchanges that wait, through the hooks the
// program gives the area (the server's, usually), and counts as under way
// for the client's failure records until the verifier's answer, even when
// the exchange went meanwhile: closing the connection early does not buy
// another guess.
#include "auth/auth_internal.h"
#include "server/server_internal.h"
#include "trace.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

using namespace tvrhttp;

struct http_authCheck {
    http_authCookie_t* auth = nullptr;  // null once the area was cleaned up
    http_request_t* rq = nullptr;
    http_reply_t* rp = nullptr;
    auth::LoginKeys keys;
    std::string user;
    bool login = false;  // a form login, else Basic credentials
    http_authDone_t done = nullptr;
    void* userdata = nullptr;
    void (*releaseWait)(http_request_t* rq) = nullptr;  // the place it holds, if any
    auth::Throttle* namePlace = nullptr;                 // where its name's place is counted, if it holds one
    std::string name;                                   // its name's key
    bool answering = true;  // the program waits for done (not cancelled, not called)
    bool ended = false;
    int holds = 0;  // the verifier's, the program's and the beginning's
};

namespace {

struct Area {
    auth::Throttle throttle;
    std::unordered_set<http_authCheck*> checks;
    auth::DeviceKey deviceKey;
};

Area* areaOf(http_authCookie_t* auth, bool create)
{
    if (!auth->_failures && create)
        auth->_failures = new (std::nothrow) Area;
    return static_cast<Area*>(auth->_failures);
}

void release(http_authCheck* check)
{
    if (--check->holds > 0)
        return;
    if (check->auth)
        if (Area* area = areaOf(check->auth, false))
            area->checks.erase(check);
    explicit_bzero(check->user.data(), check->user.size());
    delete check;
}

unsigned seconds(unsigned ms)
{
    return ms / 1000 + (ms % 1000 ? 1 : 0);
}

void answer(http_request_t* rq, http_reply_t* rp, http_authDone_t done, void* userdata, http_authOutcome_t outcome,
            unsigned waitMs = 0)
{
    http_authResult_t result{};
    result.outcome = outcome;
    result.retryAfter = outcome == HTTP_AUTH_THROTTLED || outcome == HTTP_AUTH_BUSY ? seconds(waitMs) : 0;
    if (result.retryAfter == 0 && (outcome == HTTP_AUTH_THROTTLED || outcome == HTTP_AUTH_BUSY))
        result.retryAfter = 1;
    done(rq, rp, &result, userdata);
}

// The exchange no longer waits: its place goes back, and its name's.
void letGo(http_authCheck* check)
{
    if (auto release = check->releaseWait) {
        check->releaseWait = nullptr;
        release(check->rq);
    }
    if (auto* throttle = check->namePlace) {
        check->namePlace = nullptr;
        throttle->placeGive(check->name);
    }
}

// A place among the server's waiting checks for user's check from rq, of
// its name's part and of its address's (the server's hooks count the
// address, the area the name): false when either is taken.
bool holdPlace(http_authCookie_t* auth, Area* area, http_request_t* rq, http_authCheck* check)
{
    if (!auth->holdWait)
        return true;
    bool server = auth->holdWait == http_serverWaitForCheck && auth->releaseWait == http_serverWaitEnd;
    int part = server ? srv_waitNamePart(rq) : 0;
    if (part > 0) {
        if (!area->throttle.placeTake(check->name, static_cast<unsigned>(part)))
            return false;
        check->namePlace = &area->throttle;
    }
    check->releaseWait = auth->releaseWait;
    if (auth->holdWait(rq) < 0) {
        check->releaseWait = nullptr;
        letGo(check);
        return false;
    }
    return true;
}

// The verifier's answer: recorded for the client, then the program's.
void finish(http_authCheck* check, auth::Verdict verdict)
{
    check->ended = true;
    try {
        if (check->auth)
            auth::loginEnd(check->auth, check->keys, verdict);
    } catch (...) {
        // No memory to count it: the answer still goes out.
    }
    if (!check->answering)
        return;
    check->answering = false;
    letGo(check);
    http_authResult_t result{};
    if (verdict == auth::Verdict::unchecked) {
        HT_NOTICE(zone::auth, "credentials could not be checked");
        result.outcome = HTTP_AUTH_BUSY;
        result.retryAfter = 1;
    } else if (verdict == auth::Verdict::refused) {
        HT_NOTICE(zone::auth, "cookie authentication failed");
        result.outcome = HTTP_AUTH_REFUSED;
    } else {
        if (check->auth)
            auth::deviceTokenGive(check->auth, check->rp, check->keys, check->user);
        if (!check->login) {
            result.outcome = HTTP_AUTH_ACCEPTED;
            result.username = check->user.c_str();
        } else if (!check->auth || !(result.session = auth::openSession(check->auth, check->rp, check->user))) {
            HT_ERROR(zone::auth, "unable to open session");
            result.outcome = HTTP_AUTH_FAILED;
        } else {
            result.outcome = HTTP_AUTH_ACCEPTED;
            result.username = result.session->username;
        }
    }
    check->done(check->rq, check->rp, &result, check->userdata);
    release(check);
}

// Admits the check of user from rq's client and hands it to the verifier.
// Once done has been called nothing of the request is touched.
http_authCheck_t* begin(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp, bool login,
                        const std::string& user, const std::string& password, void* context, http_authDone_t done,
                        void* userdata)
{
    Area* area = areaOf(auth, true);
    if (!area || (!auth->verifierAsync && !auth->verifier)) {
        HT_ERROR(zone::auth, "unable to check credentials");
        answer(rq, rp, done, userdata, HTTP_AUTH_REFUSED);
        return nullptr;
    }
    auto* check = new (std::nothrow) http_authCheck;
    if (!check) {
        HT_ERROR(zone::auth, "unable to authenticate: %m");
        answer(rq, rp, done, userdata, HTTP_AUTH_BUSY, 1000);
        return nullptr;
    }
    check->rq = rq;
    try {
        check->name = auth::loginNameKey(user);
    } catch (...) {
        delete check;
        throw;
    }
    // Room among the exchanges that wait first: a check that cannot go
    // must not count as under way.
    if (!holdPlace(auth, area, rq, check)) {
        HT_NOTICE(zone::auth, "too many exchanges wait, login not checked");
        delete check;
        answer(rq, rp, done, userdata, HTTP_AUTH_BUSY, 1000);
        return nullptr;
    }
    bool admitted = false;
    unsigned wait = 0;
    auth::Admit admit = auth::Admit::busy;
    try {
        check->keys = auth::loginKeysOf(auth, rq, user);
        check->user = user;
        admit = auth::loginAdmit(auth, check->keys, &wait);
        admitted = admit == auth::Admit::go;
        if (admitted)
            area->checks.insert(check);
    } catch (...) {
        // No memory: nothing is counted against the client.
        if (admitted)
            auth::loginEnd(auth, check->keys, auth::Verdict::unchecked);
        HT_ERROR(zone::auth, "unable to authenticate: %m");
        admitted = false;
        admit = auth::Admit::busy;
        wait = 1000;
    }
    if (!admitted) {
        if (admit == auth::Admit::wait)
            HT_NOTICE(zone::auth, "login put off after failed ones");
        letGo(check);
        delete check;
        answer(rq, rp, done, userdata, admit == auth::Admit::wait ? HTTP_AUTH_THROTTLED : HTTP_AUTH_BUSY, wait);
        return nullptr;
    }
    check->auth = auth;
    check->rp = rp;
    check->login = login;
    check->done = done;
    check->userdata = userdata;
    check->holds = 3;
    int rc;
    if (auth->verifierAsync) {
        rc = auth->verifierAsync(check, user.c_str(), password.c_str(), context);
        // Refused at once: ended here, in the verifier's stead.
        if (rc < 0 && !check->ended)
            http_authCheckEnd(check, -1);
    } else {
        // A verifier that answers at once: the same path, ended here.
        rc = auth->verifier(user.c_str(), password.c_str(), context);
        http_authCheckEnd(check, rc);
    }
    // The beginning's hold.
    bool pending = check->answering;
    release(check);
    return pending ? check : nullptr;
}

// The user name and password of rq's Basic (or Tvr) credentials.
bool basicCredentials(http_request_t* rq, std::string& user, std::string& password)
{
    http_hdrAuthorization_t hdr{};
    hdr.header.code = HTTP_HDR_AUTHORIZATION;
    int parsed;
    if (const char* tvr = http_requestHeaderValue(rq, "X-TVR-Authorization")) {
        std::string copy(tvr);
        parsed = auth_hdrFactoryAuthorization(&hdr.header, copy.data());
        explicit_bzero(copy.data(), copy.size());
    } else {
        parsed = http_requestHeader(rq, &hdr.header);
    }
    bool found = parsed == 0 && hdr.type == HTTP_AUTH_BASIC && hdr.info.basic.username && hdr.info.basic.password;
    if (found) {
        user = hdr.info.basic.username;
        password = hdr.info.basic.password;
    }
    http_hdrCleanup(&hdr.header);
    return found;
}

}  // namespace

namespace tvrhttp::auth {

Throttle* areaThrottle(http_authCookie_t* auth)
{
    Area* area = areaOf(auth, true);
    return area ? &area->throttle : nullptr;
}

DeviceKey* areaDeviceKey(http_authCookie_t* auth)
{
    Area* area = areaOf(auth, true);
    return area ? &area->deviceKey : nullptr;
}

void loginsForget(http_authCookie_t* auth)
{
    Area* area = areaOf(auth, false);
    if (!area)
        return;
    // Checks still under way end unanswered when their verifier answers.
    std::vector<http_authCheck*> checks(area->checks.begin(), area->checks.end());
    area->checks.clear();
    for (http_authCheck* check : checks) {
        check->auth = nullptr;
        check->namePlace = nullptr;
        if (check->answering) {
            check->answering = false;
            release(check);
        }
    }
    delete area;
    auth->_failures = nullptr;
}

}  // namespace tvrhttp::auth

extern "C" {

TVRHTTP_API void http_authCheckEnd(http_authCheck_t* check, int result)
{
    if (!check || check->ended)
        return;
    try {
        finish(check, result >= 0 ? auth::Verdict::accepted : auth::Verdict::refused);
    } catch (...) {
    }
    release(check);
}

TVRHTTP_API void http_authCheckFail(http_authCheck_t* check)
{
    if (!check || check->ended)
        return;
    try {
        finish(check, auth::Verdict::unchecked);
    } catch (...) {
    }
    release(check);
}

TVRHTTP_API void http_authCheckCancel(http_authCheck_t* check)
{
    if (!check || !check->answering)
        return;
    check->answering = false;
    letGo(check);
    release(check);
}

TVRHTTP_API http_authCheck_t* http_authCookieLoginBegin(http_authCookie_t* auth, http_request_t* rq,
                                                        http_reply_t* rp, const char* form, size_t length,
                                                        void* context, http_authDone_t done, void* userdata)
{
    if (!auth || !auth->cookieName || !rq || !rp || !done || (!form && length))
        return nullptr;
    std::string user, password;
    try {
        // A cookie sent along stands for nothing here; a stale one goes.
        http_authSession_t* session = nullptr;
        bool twice = auth::lookUp(auth, rq, rp, &session) == auth::Lookup::refused;
        if (twice || !auth::formCredentials(rq, std::string_view(form ? form : "", length), user, password)) {
            answer(rq, rp, done, userdata, HTTP_AUTH_REFUSED);
            return nullptr;
        }
        http_authCheck_t* check = begin(auth, rq, rp, true, user, password, context, done, userdata);
        explicit_bzero(password.data(), password.size());
        return check;
    } catch (...) {
        // Before anything was answered or counted.
        explicit_bzero(password.data(), password.size());
        HT_ERROR(zone::auth, "unable to authenticate: %m");
        answer(rq, rp, done, userdata, HTTP_AUTH_BUSY, 1000);
        return nullptr;
    }
}

TVRHTTP_API http_authCheck_t* http_authCookieBasicBegin(http_authCookie_t* auth, http_request_t* rq,
                                                        http_reply_t* rp, void* context, http_authDone_t done,
                                                        void* userdata)
{
    if (!auth || !rq || !rp || !done)
        return nullptr;
    std::string user, password;
    try {
        if (!basicCredentials(rq, user, password)) {
            answer(rq, rp, done, userdata, HTTP_AUTH_REFUSED);
            return nullptr;
        }
        http_authCheck_t* check = begin(auth, rq, rp, false, user, password, context, done, userdata);
        explicit_bzero(password.data(), password.size());
        return check;
    } catch (...) {
        // Before anything was answered or counted.
        explicit_bzero(password.data(), password.size());
        HT_ERROR(zone::auth, "unable to authenticate: %m");
        answer(rq, rp, done, userdata, HTTP_AUTH_BUSY, 1000);
        return nullptr;
    }
}

}  // extern "C"
