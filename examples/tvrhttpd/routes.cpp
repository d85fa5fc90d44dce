// The example server's routes: proxied prefixes, the upload, static files.
#include "app.h"
#include "exchange.h"

#include <cstring>

namespace {

// The first route in command-line order whose prefix covers path wins, so when one prefix lies
// under another, whichever was given first takes the request.
const ProxyRoute* proxyRouteFor(const char* path)
{
    for (const ProxyRoute& r : app.options.proxies)
        if (underPrefix(path, r.prefix))
            return &r;
    return nullptr;
}

// Frees the request's exchange record whatever its route. The user data is cleared first, so a
// later call for the same request finds null and returns. uploadEnd and loginEnd are called for
// every record.
void release(http_request_t* rq)
{
    auto* ex = static_cast<Exchange*>(http_requestUserData(rq));
    if (!ex)
        return;
    http_requestUserDataSet(rq, nullptr);
    if (ex->proxy)
        http_proxyDestroy(ex->proxy);
    uploadEnd(ex);
    loginEnd(ex);
    delete ex;
}

}  // namespace

// Sends a complete plain-text reply: status, headers with the exact length, then the body. Nothing
// more is done if the head cannot be sent; a null body stream skips the write, but the reply is
// still marked done.
void replyText(http_reply_t* rp, http_statusCode_t code, const std::string& text)
{
    http_replyStatusCodeSet(rp, code, nullptr);
    http_replyHeaderValueSet(rp, "Content-Type", "text/plain; charset=utf-8");
    http_replyHeaderValueSet(rp, "Content-Length", "%zu", text.size());
    if (http_replySend(rp) != 0)
        return;
    if (FILE* body = http_replyBody(rp)) {
        fwrite(text.data(), 1, text.size(), body);
        fclose(body);
    }
    http_replyDone(rp);
}

namespace {

// The exchange record of a route that keeps state until its reply is done.
Exchange* exchangeFor(http_request_t* rq, Exchange::Route route)
{
    // With nothrow, a failed allocation yields null, and onRequest then returns -1.
    auto* ex = new (std::nothrow) Exchange;
    if (!ex)
        return nullptr;
    ex->route = route;
    http_requestUserDataSet(rq, ex);
    return ex;
}

}  // namespace

// The order of checks decides the route: proxy prefixes first, then login paths, then /upload
// (only with an upload directory), and files last. A proxy prefix covering /upload therefore takes
// it over.
int onRequest(http_request_t* rq, http_reply_t* rp)
{
    const char* path = http_requestPath(rq);
    http_methodCode_t method = http_requestMethod(rq);
    if (const ProxyRoute* route = proxyRouteFor(path)) {
        Exchange* ex = exchangeFor(rq, Exchange::Route::proxy);
        return ex ? proxyStart(ex, *route, rq, rp) : -1;
    }
    if (loginRoute(path)) {
        Exchange* ex = exchangeFor(rq, Exchange::Route::login);
        return ex ? loginStart(ex, rq, rp) : -1;
    }
    if (strcmp(path, "/upload") == 0 && !app.options.uploadDir.empty()) {
        if (method != HTTP_METHOD_POST) {
            replyText(rp, HTTP_SC_METHOD_NOT_ALLOWED, "POST a multipart body here\n");
            return 0;
        }
        Exchange* ex = exchangeFor(rq, Exchange::Route::upload);
        return ex ? uploadStart(ex, rq, rp) : -1;
    }
    // A file needs no record: its body, if any, is dropped as it comes.
    return serveFile(rq, rp);
}

// Without a document root, every file path gets 404.
int serveFile(http_request_t* rq, http_reply_t* rp)
{
    if (app.options.docRoot.empty()) {
        http_replyWithDefault(rp, HTTP_SC_NOT_FOUND);
        return 0;
    }
    http_methodCode_t method = http_requestMethod(rq);
    if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
        http_replyHeaderValueSet(rp, "Allow", "GET, HEAD");
        http_replyWithDefault(rp, HTTP_SC_METHOD_NOT_ALLOWED);
        return 0;
    }
    // A failure has answered already (400, 404) or left nothing to save.
    if (http_serverRequestSendFile(rq, rp, app.options.docRoot.c_str()) != 0 && http_replyState(rp) == HTTP_MSG_INIT)
        return -1;
    return 0;
}

// The record's route picks the body reader. A proxy record whose proxy was dropped in proxyStart
// falls through to discarding. Returns -1 only when discarding fails and the request is in error.
int onRequestBody(http_request_t* rq, http_reply_t* rp, FILE* body)
{
    auto* ex = static_cast<Exchange*>(http_requestUserData(rq));
    if (ex && ex->route == Exchange::Route::proxy && ex->proxy)
        return http_proxyForwardRequestBody(ex->proxy);
    if (ex && ex->route == Exchange::Route::upload)
        return uploadBody(ex, rq, rp);
    if (ex && ex->route == Exchange::Route::login)
        return loginBody(ex, rq, rp, body);
    // Nobody reads this body: it is dropped as it comes.
    return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
}

// The proxy learns the reply is done before release destroys it.
void onReplyDone(http_reply_t*, http_request_t* rq)
{
    auto* ex = static_cast<Exchange*>(http_requestUserData(rq));
    if (ex && ex->proxy)
        http_proxyForwardReplyDone(ex->proxy);
    release(rq);
}

// A failed exchange frees its record the same way a finished reply does.
void onError(http_request_t* rq, http_reply_t*)
{
    release(rq);
}
