// Logins: POST /login with a form (username, password) opens a cookie
// session, POST /logout ends it, and paths under the protected prefix need
// that session or Basic credentials. The account plug-in decides
// (UserManagement.authenticate on the system bus). Its answer comes later
// on the same loop, so the exchange waits for it unanswered and the
// library's check runs again with the answer known. Failed logins slow
// down: a refusal is answered after its delay, and a login that comes
// while an earlier failure's delay runs is checked once it ran out, both
// from a timer of the loop.
#include "app.h"
#include "exchange.h"

#include <dmbus/dmbus.h>
#include <dmbus/sl/timer.h>

#include <cerrno>
#include <cstring>
#include <string>

struct LoginCall {
    Exchange* ex = nullptr;  // null once the exchange is gone
    http_request_t* rq = nullptr;
    http_reply_t* rp = nullptr;
    request_t* req = nullptr;
    std::string user, password;
    bool asked = false;    // the bus was asked about user/password
    bool answered = false; // and said accepted or not
    bool accepted = false;
    bool basic = false;    // the check under way is of Basic credentials
    unsigned basicWait = 0; // Basic credentials put off by earlier failures (ms)
    std::string form;      // the login form's body
    bool formRead = false;
    // What the library's checks write into a reply (cookies): a pass that
    // waits for the bus writes it here only, so the pass that answers does
    // not repeat it.
    http_reply_t draft{};
    dmbus_timer_t* timer = nullptr;
    bool refusedLater = false; // the timer answers a refusal (else: checks again)
};

namespace {

// A login form holds two short fields.
constexpr size_t formMax = 4096;

http_authCookie_t area{};
dmbus_t* bus = nullptr;

bool isLoginPath(const char* path)
{
    return strcmp(path, "/login") == 0;
}

bool isLogoutPath(const char* path)
{
    return strcmp(path, "/logout") == 0;
}

// The library's verifier: the bus's answer once there is one for exactly
// these credentials; until then the credentials are kept and the answer
// is pending. Basic credentials are put off here after failures (the
// library does it for logins).
int verifier(const char* user, const char* pw, void* ctx)
{
    auto* call = static_cast<LoginCall*>(ctx);
    if (call->answered && call->user == user && call->password == pw)
        return call->accepted ? 0 : -1;
    if (call->basic && (call->basicWait = http_authCookieLoginDelay(&area, call->rq, user)) > 0)
        return -1;
    call->user = user;
    call->password = pw;
    call->asked = true;
    call->answered = false;
    return HTTP_AUTH_PENDING;
}

void wipe(std::string& s)
{
    explicit_bzero(s.data(), s.size());
    s.clear();
}

void endCall(LoginCall* call)
{
    if (call->req)
        request_destroy(call->req);
    if (call->timer)
        dmbus_timer_destroy(call->timer);
    http_replyCleanup(&call->draft);
    wipe(call->password);
    wipe(call->form);
    delete call;
}

bool onBusDone(request_t* req, dmbus_t*, peer_info_t*, void* data);
void onBusCancel(request_t* req, void* data);
void decide(LoginCall* call);

// Sends authenticate(user, password); false when it cannot go.
bool ask(LoginCall* call)
{
    if (call->req)
        request_destroy(call->req);
    call->req = request_create_executeFunction("UserManagement", "authenticate", request_function_named_args);
    if (!call->req)
        return false;
    variant_t v{};
    variant_setChar(&v, call->user.c_str());
    request_addParameter(call->req, "name", &v);
    variant_setChar(&v, call->password.c_str());
    request_addParameter(call->req, "password", &v);
    variant_cleanup(&v);
    request_setData(call->req, call);
    request_setDoneHandler(call->req, onBusDone);
    request_setCancelHandler(call->req, onBusCancel);
    call->asked = false;
    if (dmbus_sendRequest(bus, nullptr, call->req))
        return true;
    // No bus: the login is refused, not left waiting.
    tvrTrace(TRACE_LEVEL_WARNING, "cannot ask the system bus: %s", error_string(dmbus_error));
    request_destroy(call->req);
    call->req = nullptr;
    return false;
}

// The headers the checks wrote into the draft go to the reply.
void keepDraft(LoginCall* call)
{
    const char* name = nullptr;
    const char* value = nullptr;
    http_replyHeadersReset(&call->draft);
    while (http_replyHeadersNext(&call->draft, &name, &value) == 0)
        http_replyHeaderValueSet(call->rp, name, "%s", value);
}

void refuse(LoginCall* call)
{
    keepDraft(call);
    if (isLoginPath(http_requestPath(call->rq)))
        replyText(call->rp, HTTP_SC_UNAUTHORIZED, "login refused\n");
    else
        http_replyWithAuthBasicFailed(call->rp, "tvrhttpd");
}

void onTimer(dmbus_timer_t*, void* data)
{
    auto* call = static_cast<LoginCall*>(data);
    if (call->refusedLater)
        refuse(call);
    else
        decide(call);
}

// The answer, or the next check, comes after ms from the loop.
void later(LoginCall* call, unsigned ms, bool refusal)
{
    if (!call->timer) {
        call->timer = dmbus_timer_create();
        if (call->timer) {
            dmbus_timer_setHandler(call->timer, onTimer);
            dmbus_timer_setUserData(call->timer, call);
        }
    }
    call->refusedLater = refusal;
    if (!call->timer || !dmbus_timer_start(call->timer, ms)) {
        // No timer: refused at once rather than left waiting.
        refuse(call);
    }
}

void login(LoginCall* call)
{
    http_authSession_t* s = http_authCookieAuthenticateForm(&area, call->rq, &call->draft, call->form.data(),
                                                            call->form.size(), call);
    int err = errno;
    unsigned wait = area.loginWait;
    if (call->asked && ask(call))
        return;
    if (s) {
        keepDraft(call);
        replyText(call->rp, HTTP_SC_OK, std::string("logged in as ") + http_authSessionUsername(s) + "\n");
    } else if (wait && (err == EAGAIN || err == EACCES)) {
        later(call, wait, err == EACCES);
    } else {
        refuse(call);
    }
}

void protectedPath(LoginCall* call)
{
    http_request_t* rq = call->rq;
    http_reply_t* draft = &call->draft;
    call->basic = true;
    call->basicWait = 0;
    bool wasAnswered = call->answered;
    bool basic = http_requestAuthenticate(rq, verifier, nullptr, call) == 0;
    call->basic = false;
    if (call->asked && ask(call))
        return;
    if (call->basicWait) {
        later(call, call->basicWait, false);
        return;
    }
    unsigned refusalWait = 0;
    if (wasAnswered && call->answered && !call->user.empty())
        refusalWait = http_authCookieLoginResult(&area, rq, call->user.c_str(), basic);
    bool session = !basic && http_authCookieCheckSession(&area, rq, draft);
    if (basic || session) {
        keepDraft(call);
        if (serveFile(rq, call->rp) != 0)
            http_replyWithDefault(call->rp, HTTP_SC_SERVER_ERROR);
        return;
    }
    if (refusalWait)
        later(call, refusalWait, true);
    else
        refuse(call);
}

// Runs the library's checks; answers unless the bus must be asked first
// or a delay runs.
void decide(LoginCall* call)
{
    http_replyReset(&call->draft);
    if (isLoginPath(http_requestPath(call->rq)))
        login(call);
    else
        protectedPath(call);
}

bool onBusDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    auto* call = static_cast<LoginCall*>(data);
    bool accepted = false;
    bool error = false;
    for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
        if (reply_item_type(it) == reply_type_error)
            error = true;
        else if (reply_item_type(it) == reply_type_function_return) {
            const variant_t* r = reply_item_returnValue(it);
            accepted = r && variant_type(r) == variant_type_bool && variant_bool(r);
        }
    }
    call->answered = true;
    call->accepted = accepted && !error;
    if (!call->ex) {
        endCall(call);
        return true;
    }
    decide(call);
    return true;
}

void onBusCancel(request_t*, void* data)
{
    auto* call = static_cast<LoginCall*>(data);
    call->answered = true;
    call->accepted = false;
    if (!call->ex) {
        endCall(call);
        return;
    }
    decide(call);
}

}  // namespace

bool loginSetUp()
{
    bus = dmbus_create("tvrhttpd", 0, nullptr);
    if (!bus)
        return false;
    http_authCookieInit(&area, "/", 0);
    area.cookieName = "TVRSESSION";
    area.verifier = verifier;
    area.loginDelay = app.options.loginDelay;
    area.loginDelayMax = app.options.loginDelayMax;
    return true;
}

void loginCleanUp()
{
    http_authCookieCleanup(&area);
    if (bus)
        dmbus_destroy(bus);
    bus = nullptr;
}

connection_info_t* loginConnection()
{
    return bus ? dmbus_connection(bus) : nullptr;
}

bool loginRoute(const char* path)
{
    const std::string& prefix = app.options.protectedPrefix;
    if (!bus)
        return false;
    if (isLoginPath(path) || isLogoutPath(path))
        return true;
    return !prefix.empty() && underPrefix(path, prefix);
}

int loginStart(Exchange* ex, http_request_t* rq, http_reply_t* rp)
{
    const char* path = http_requestPath(rq);
    bool form = isLoginPath(path);
    if ((form || isLogoutPath(path)) && http_requestMethod(rq) != HTTP_METHOD_POST) {
        http_replyHeaderValueSet(rp, "Allow", "POST");
        http_replyWithDefault(rp, HTTP_SC_METHOD_NOT_ALLOWED);
        return 0;
    }
    if (isLogoutPath(path)) {
        // The session ends and the browser forgets its cookie.
        bool had = http_authCookieCloseSession(&area, rq, rp) == 0;
        replyText(rp, HTTP_SC_OK, had ? "logged out\n" : "no session\n");
        return 0;
    }
    auto* call = new (std::nothrow) LoginCall;
    if (!call)
        return -1;
    call->ex = ex;
    call->rq = rq;
    call->rp = rp;
    http_replyInitialize(&call->draft);
    ex->login = call;
    // A login waits for its form.
    if (form && http_requestState(rq) == HTTP_MSG_BODY)
        return 0;
    call->formRead = true;
    decide(call);
    return 0;
}

int loginBody(Exchange* ex, http_request_t* rq, http_reply_t* rp, FILE* body)
{
    LoginCall* call = ex->login;
    if (!call || call->formRead || http_replyState(rp) != HTTP_MSG_INIT)
        return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, body)) > 0) {
        if (call->form.size() + n > formMax) {
            wipe(call->form);
            call->formRead = true;
            replyText(rp, HTTP_SC_REQUEST_ENTITY_TOO_LARGE, "login form too large\n");
            return 0;
        }
        call->form.append(buf, n);
    }
    if (http_requestState(rq) == HTTP_MSG_ERROR)
        return -1;
    if (http_requestState(rq) == HTTP_MSG_DONE) {
        call->formRead = true;
        decide(call);
    }
    return 0;
}

void loginEnd(Exchange* ex)
{
    LoginCall* call = ex->login;
    if (!call)
        return;
    ex->login = nullptr;
    // An answer still on its way finds the exchange gone and frees the call.
    if (call->req && !call->answered) {
        call->ex = nullptr;
        if (call->timer)
            dmbus_timer_stop(call->timer);
        return;
    }
    endCall(call);
}
