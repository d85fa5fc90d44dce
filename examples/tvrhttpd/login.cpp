// Logins: POST /login with a form (username, password) opens a cookie
// session, POST /logout ends it, and paths under the protected prefix need
// that session or Basic credentials. The account plug-in decides
// (UserManagement.authenticate on the system bus): the library begins each
// check with the verifier below, which asks the bus and ends the check with
// its answer, and keeps the failure records; the exchange is answered from
// the check's end. A client that must wait after its failures is answered
// 429 at once, never held; one whose check the bus would not carry, 503.
#include "app.h"
#include "exchange.h"

#include <dmbus/dmbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

struct LoginCall {
    http_authCheck_t* check = nullptr;  // under way
    std::string form;                   // the login form's body
    bool formRead = false;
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

// Every login of a server the bus will not answer fails alike: the
// operator is told once a minute at most, with how many were not told.
void warnUnchecked(const char* what, const char* reason)
{
    static uint64_t saidAt = 0;
    static unsigned unsaid = 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    if (saidAt && now - saidAt < 60000) {
        ++unsaid;
        return;
    }
    auto uid = static_cast<unsigned>(geteuid());
    if (unsaid)
        tvrTrace(TRACE_LEVEL_WARNING, "login check of uid %u %s: %s (%u more since the last line)", uid, what, reason,
                 unsaid);
    else
        tvrTrace(TRACE_LEVEL_WARNING, "login check of uid %u %s: %s", uid, what, reason);
    saidAt = now;
    unsaid = 0;
}

// The bus itself refused to carry the check, rather than the account
// plug-in answering it: no right to call it, no plug-in, no route.
bool refusedByBus(uint32_t code)
{
    switch (code) {
    case dmbus_error_access_denied:
    case dmbus_error_not_found:
    case dmbus_error_no_route:
    case dmbus_error_not_implemented:
    case dmbus_error_no_memory:
    case dmbus_error_request_cancelled: return true;
    default: return (code & 0xffff0000u) == dmbus_error_communication;
    }
}

// The bus's answer ends the check. A check the bus refused to carry is
// none: the client is told to come back (503) and nothing counts against
// it.
bool onBusDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    auto* check = static_cast<http_authCheck_t*>(data);
    bool accepted = false;
    uint32_t error = 0;
    std::string reason;
    for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
        if (reply_item_type(it) == reply_type_error && !error) {
            error = reply_item_error(it);
            const char* text = reply_item_errorDescription(it);
            reason = text && *text ? text : error_string(static_cast<dmbus_error_t>(error));
        } else if (reply_item_type(it) == reply_type_function_return) {
            const variant_t* r = reply_item_returnValue(it);
            accepted = r && variant_type(r) == variant_type_bool && variant_bool(r);
        }
    }
    request_destroy(req);
    if (error && refusedByBus(error)) {
        warnUnchecked("refused by the system bus", reason.c_str());
        http_authCheckFail(check);
        return true;
    }
    http_authCheckEnd(check, accepted && !error ? 0 : -1);
    return true;
}

void onBusCancel(request_t* req, void* data)
{
    request_destroy(req);
    warnUnchecked("cancelled by the system bus", error_string(dmbus_error_request_cancelled));
    http_authCheckFail(static_cast<http_authCheck_t*>(data));
}

// The library's asynchronous verifier: asks the bus. A bus that cannot be
// asked checks nothing.
int verifier(http_authCheck_t* check, const char* user, const char* pw, void*)
{
    request_t* req = request_create_executeFunction("UserManagement", "authenticate", request_function_named_args);
    if (!req) {
        http_authCheckFail(check);
        return 0;
    }
    variant_t v{};
    variant_setChar(&v, user);
    request_addParameter(req, "name", &v);
    variant_setChar(&v, pw);
    request_addParameter(req, "password", &v);
    variant_cleanup(&v);
    request_setData(req, check);
    request_setDoneHandler(req, onBusDone);
    request_setCancelHandler(req, onBusCancel);
    if (dmbus_sendRequest(bus, nullptr, req))
        return 0;
    warnUnchecked("not sent on the system bus", error_string(dmbus_error));
    request_destroy(req);
    http_authCheckFail(check);
    return 0;
}

void onChecked(http_request_t* rq, http_reply_t* rp, const http_authResult_t* r, void* data)
{
    auto* ex = static_cast<Exchange*>(data);
    if (ex->login)
        ex->login->check = nullptr;
    bool login = isLoginPath(http_requestPath(rq));
    switch (r->outcome) {
    case HTTP_AUTH_ACCEPTED:
        if (login)
            replyText(rp, HTTP_SC_OK, std::string("logged in as ") + r->username + "\n");
        else if (serveFile(rq, rp) != 0)
            http_replyWithDefault(rp, HTTP_SC_SERVER_ERROR);
        break;
    case HTTP_AUTH_THROTTLED:
    case HTTP_AUTH_BUSY:
        http_replyWithRetryAfter(rp, r->outcome == HTTP_AUTH_BUSY ? HTTP_SC_SERVICE_UNAVAILABLE
                                                                 : static_cast<http_statusCode_t>(429),
                                 r->retryAfter);
        break;
    case HTTP_AUTH_FAILED: http_replyWithDefault(rp, HTTP_SC_SERVER_ERROR); break;
    case HTTP_AUTH_REFUSED:
        if (login)
            replyText(rp, HTTP_SC_UNAUTHORIZED, "login refused\n");
        else
            http_replyWithAuthBasicFailed(rp, "tvrhttpd");
        break;
    }
}

void begin(Exchange* ex, http_request_t* rq, http_reply_t* rp)
{
    LoginCall* call = ex->login;
    if (isLoginPath(http_requestPath(rq))) {
        call->check = http_authCookieLoginBegin(&area, rq, rp, call->form.data(), call->form.size(), nullptr,
                                                onChecked, ex);
        return;
    }
    if (http_authCookieCheckSession(&area, rq, rp)) {
        if (serveFile(rq, rp) != 0)
            http_replyWithDefault(rp, HTTP_SC_SERVER_ERROR);
        return;
    }
    call->check = http_authCookieBasicBegin(&area, rq, rp, nullptr, onChecked, ex);
}

}  // namespace

bool loginSetUp()
{
    bus = dmbus_create("tvrhttpd", 0, nullptr);
    if (!bus)
        return false;
    http_authCookieInit(&area, "/", 0);
    area.cookieName = "TVRSESSION";
    // A browser that logged in is let in again whoever guesses at the name.
    area.deviceCookieName = "TVRDEVICE";
    area.verifierAsync = verifier;
    // Checks under way take their place among the exchanges that wait.
    area.holdWait = http_serverWaitForCheck;
    area.releaseWait = http_serverWaitEnd;
    area.loginDelay = app.options.loginDelay;
    area.loginDelayMax = app.options.loginDelayMax;
    area.loginRecords = app.options.loginRecords;
    return true;
}

namespace {

// The real path of a directory, or of the directory it would be made in
// with its own name after it; empty when neither is there.
std::string realDirectory(const std::string& dir)
{
    char* real = realpath(dir.c_str(), nullptr);
    if (real) {
        std::string out = real;
        free(real);
        return out;
    }
    size_t slash = dir.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0)
        return {};
    std::string parent = realDirectory(dir.substr(0, slash));
    return parent.empty() ? parent : parent + dir.substr(slash);
}

std::string directoryOf(const std::string& file)
{
    size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

bool loginKeySetUp()
{
    const Options& o = app.options;
    // Served as a file, or replaced by an upload of its name, the key would
    // let anyone make tokens.
    std::string dir = realDirectory(directoryOf(o.deviceKey));
    auto within = [&dir](const std::string& root, bool below) {
        std::string r = root.empty() ? root : realDirectory(root);
        return !r.empty() && (dir == r || (below && (r == "/" || dir.compare(0, r.size() + 1, r + "/") == 0)));
    };
    if (within(o.docRoot, true) || within(o.uploadDir, false)) {
        fprintf(stderr, "tvrhttpd: the device key %s must not lie under the document root or in the upload directory\n",
                o.deviceKey.c_str());
        return false;
    }
    area.deviceKeyFile = o.deviceKey.c_str();
    char why[256];
    if (http_authCookieDeviceKeyLoad(&area, why, sizeof why) != 0) {
        fprintf(stderr, "tvrhttpd: cannot use the device key %s: %s\n", o.deviceKey.c_str(), why);
        return false;
    }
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
    ex->login = new (std::nothrow) LoginCall;
    if (!ex->login)
        return -1;
    // A login waits for its form.
    if (form && http_requestState(rq) == HTTP_MSG_BODY)
        return 0;
    ex->login->formRead = true;
    begin(ex, rq, rp);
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
            explicit_bzero(call->form.data(), call->form.size());
            call->form.clear();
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
        begin(ex, rq, rp);
    }
    return 0;
}

void loginEnd(Exchange* ex)
{
    LoginCall* call = ex->login;
    if (!call)
        return;
    ex->login = nullptr;
    // A check still under way is not answered (its result still counts).
    http_authCheckCancel(call->check);
    explicit_bzero(call->form.data(), call->form.size());
    delete call;
}
