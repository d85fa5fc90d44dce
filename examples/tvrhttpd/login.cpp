// Logins: GET /login?username=..&password=.. opens a cookie session, and
// paths under the protected prefix need that session or Basic credentials.
// The account plug-in decides (UserManagement.authenticate on the system
// bus). Its answer comes later on the same loop, so the exchange waits for
// it unanswered and the library's check runs again with the answer known.
#include "app.h"
#include "exchange.h"

#include <dmbus/dmbus.h>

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
    // What the library's checks write into a reply (cookies): a pass that
    // waits for the bus writes it here only, so the pass that answers does
    // not repeat it.
    http_reply_t draft{};
};

namespace {

http_authCookie_t area{};
dmbus_t* bus = nullptr;

bool isLoginPath(const char* path)
{
    return strcmp(path, "/login") == 0;
}

// The library's verifier: the bus's answer once there is one for exactly
// these credentials; until then the credentials are kept and refused.
int verifier(const char* user, const char* pw, void* ctx)
{
    auto* call = static_cast<LoginCall*>(ctx);
    if (call->answered && call->user == user && call->password == pw)
        return call->accepted ? 0 : -1;
    call->user = user;
    call->password = pw;
    call->asked = true;
    call->answered = false;
    return -1;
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
    http_replyCleanup(&call->draft);
    wipe(call->password);
    delete call;
}

bool onBusDone(request_t* req, dmbus_t*, peer_info_t*, void* data);
void onBusCancel(request_t* req, void* data);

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

// Runs the library's checks; answers unless the bus must be asked first.
void decide(LoginCall* call)
{
    http_request_t* rq = call->rq;
    http_reply_t* rp = call->rp;
    http_reply_t* draft = &call->draft;
    http_replyReset(draft);
    if (isLoginPath(http_requestPath(rq))) {
        http_authSession_t* s = http_authCookieAuthenticate(&area, rq, draft, call);
        if (call->asked && ask(call))
            return;
        keepDraft(call);
        if (s)
            replyText(rp, HTTP_SC_OK, std::string("logged in as ") + http_authSessionUsername(s) + "\n");
        else
            replyText(rp, HTTP_SC_UNAUTHORIZED, "login refused\n");
        return;
    }
    bool basic = http_requestAuthenticate(rq, verifier, nullptr, call) == 0;
    if (call->asked && ask(call))
        return;
    bool session = !basic && http_authCookieCheckSession(&area, rq, draft);
    keepDraft(call);
    if (basic || session) {
        if (serveFile(rq, rp) != 0)
            http_replyWithDefault(rp, HTTP_SC_SERVER_ERROR);
        return;
    }
    http_replyWithAuthBasicFailed(rp, "tvrhttpd");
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
    if (isLoginPath(path))
        return true;
    size_t n = prefix.size();
    return n && strncmp(path, prefix.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/' || prefix.back() == '/');
}

int loginStart(Exchange* ex, http_request_t* rq, http_reply_t* rp)
{
    auto* call = new (std::nothrow) LoginCall;
    if (!call)
        return -1;
    call->ex = ex;
    call->rq = rq;
    call->rp = rp;
    http_replyInitialize(&call->draft);
    ex->login = call;
    decide(call);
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
        return;
    }
    endCall(call);
}
