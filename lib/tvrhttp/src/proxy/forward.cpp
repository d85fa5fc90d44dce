// Forwarding a received request to the target: its head, then its body as
// it arrives.
#include "client/client_internal.h"
#include "proxy/proxy_internal.h"
#include "server/server_internal.h"
#include "trace.h"
#include "uri/uri_internal.h"

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>

#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// What the static files would serve, in one spelling: a control byte
// would reach a target that parses less carefully than we write as another
// request line or header, an overlong UTF-8 form (%c0%ae) or an escape
// left after decoding (%252e) as another name than the one checked here.
bool forwardable(const char* path)
{
    return uri_pathNamesOneFile(path) && !uri_pathDecodesAgain(path);
}

// The proxy answers the requester itself; the exchange goes on as one whose
// reply is that answer.
int answer(http_proxy_t* proxy, http_statusCode_t code)
{
    HT_NOTICE(zone::proxy, "refusing to forward request: %d", static_cast<int>(code));
    if (code == HTTP_SC_SERVICE_UNAVAILABLE)
        http_replyWithRetryAfter(proxy->clientReply, code, 1);
    else
        http_replyWithDefault(proxy->clientReply, code);
    proxy_setState(proxy, HTTP_PROXY_FORWARDING_CLIENT_REPLY);
    return 0;
}

int failForwarding(http_proxy_t* proxy, char* uri, bool clientStarted)
{
    free(uri);
    proxy_waitEnd(proxy);
    if (clientStarted)
        http_clientStop(&proxy->client);
    http_replyDestroy(proxy->serverReply);
    proxy->serverReply = nullptr;
    http_requestDestroy(proxy->serverRequest);
    proxy->serverRequest = nullptr;
    proxy_setState(proxy, HTTP_PROXY_ERROR);
    return -1;
}

}  // namespace

extern "C" {

TVRHTTP_API int http_proxyForwardRequest(http_proxy_t* proxy, http_request_t* clientRequest, http_reply_t* clientReply)
{
    HT_INFO(zone::proxy, "forwarding request");
    if (!proxy || !clientRequest || !clientReply)
        return -1;
    if (proxy->state != HTTP_PROXY_INIT) {
        HT_ERROR(zone::proxy, "wrong proxy state, should be INIT: %d", static_cast<int>(proxy->state));
        return -1;
    }
    proxy_setState(proxy, HTTP_PROXY_CLIENT_REQUEST_RECEIVED);
    proxy->server = static_cast<http_server_t*>(http_requestOwner(clientRequest));
    proxy->clientRequest = clientRequest;
    proxy->clientReply = clientReply;

    const char* path = http_requestPath(clientRequest);
    if (!path || !forwardable(path) || http_requestBodyType(clientRequest) == HTTP_BODY_UNKNOWN)
        return answer(proxy, HTTP_SC_BAD_REQUEST);
    // Exchanges that wait on targets never hold every connection.
    if (!srv_waitBegin(clientRequest, SrvWait::proxy))
        return answer(proxy, HTTP_SC_SERVICE_UNAVAILABLE);
    proxy->_waits = 1;

    proxy->serverRequest = http_requestCreate();
    if (!proxy->serverRequest) {
        HT_ERROR(zone::proxy, "unable to allocate ws request: %m");
        return failForwarding(proxy, nullptr, false);
    }
    proxy->serverReply = http_replyCreate();
    if (!proxy->serverReply) {
        HT_ERROR(zone::proxy, "unable to allocate ws reply: %m");
        return failForwarding(proxy, nullptr, false);
    }
    http_requestUserDataSet(proxy->serverRequest, proxy);
    http_replyUserDataSet(proxy->serverReply, proxy);

    const char* host = proxy->client.host ? proxy->client.host : "";
    const char* port = proxy->client.port ? proxy->client.port : "";
    HT_INFO(zone::proxy, "connecting using dmbus://%s:[%s]", host, port);
    peer_info_t* peer = strcmp(host, "ipc") == 0 ? connection_connectToIPC(proxy->connection, port)
                                                  : connection_connectToTCP(proxy->connection, host, port, 0);
    if (!peer) {
        HT_ERROR(zone::proxy, "unable to connect to %s:%s", host, port);
        return failForwarding(proxy, nullptr, false);
    }
    if (http_clientStart(&proxy->client, peer) < 0) {
        HT_ERROR(zone::proxy, "unable to connect to client");
        peer_destroy(peer);
        proxy->client.peer = nullptr;
        return failForwarding(proxy, nullptr, false);
    }
    if (!http_clientRequest(&proxy->client, proxy->serverRequest, proxy->serverReply)) {
        HT_ERROR(zone::proxy, "unable to forward request to client");
        return failForwarding(proxy, nullptr, true);
    }
    char* uri = http_uriSerialize(http_requestURI(clientRequest));
    if (!uri) {
        HT_ERROR(zone::proxy, "unable to forward request: %m");
        return failForwarding(proxy, nullptr, true);
    }
    http_requestVersionSet(proxy->serverRequest, 1, 1);
    HT_INFO(zone::proxy, "forwarding request for %s", path);
    const char* failed = nullptr;
    if (http_requestMethodSet(proxy->serverRequest, http_requestMethod(clientRequest), uri) != 0 ||
        http_requestHeaderValueSet(proxy->serverRequest, "Host", "%s", host) != 0 ||
        proxy_copyHeaders(&clientRequest->msg, &proxy->serverRequest->msg, true, &failed) != 0) {
        HT_ERROR(zone::proxy, "unable to forward request: %m");
        return failForwarding(proxy, uri, true);
    }
    if (http_requestSend(proxy->serverRequest) < 0) {
        HT_ERROR(zone::http, "unable to send request");
        return failForwarding(proxy, uri, true);
    }
    free(uri);
    proxy_timerStart(proxy);
    // Each side's output is bounded by the other side's reading.
    srv_setDrainHook(clientReply, proxy_requesterDrained, proxy);
    cl_setDrainHook(&proxy->client, proxy_targetDrained, proxy);
    if (http_requestHasBody(clientRequest)) {
        proxy_setState(proxy, HTTP_PROXY_RECEIVING_CLIENT_REQUEST);
        return 0;
    }
    http_requestDone(proxy->serverRequest);
    proxy_setState(proxy, HTTP_PROXY_SERVER_REQUEST_FORWARDED);
    return 0;
}

TVRHTTP_API int http_proxyForwardRequestBody(http_proxy_t* proxy)
{
    if (!proxy)
        return -1;
    const char* path = proxy->serverRequest ? http_requestPath(proxy->serverRequest) : nullptr;
    HT_INFO(zone::proxy, "handling request body for request %s", path ? path : "unknown");
    if (proxy->state == HTTP_PROXY_ERROR)
        return -1;
    proxy_progress(proxy);
    if (proxy->state != HTTP_PROXY_RECEIVING_CLIENT_REQUEST) {
        // Answered already (a refusal, the target's early failure): what
        // the requester still sends is dropped.
        return http_requestBodyDiscard(proxy->clientRequest) < 0 &&
                       http_requestState(proxy->clientRequest) == HTTP_MSG_ERROR
                   ? -1
                   : 0;
    }
    FILE* out = http_requestBody(proxy->serverRequest);
    FILE* in = http_requestBody(proxy->clientRequest);
    int rc = proxy_copyBody(proxy, in, out);
    if (rc == 0 && http_requestState(proxy->clientRequest) == HTTP_MSG_DONE) {
        HT_INFO(zone::proxy, "request have been forwared");
        proxy_setState(proxy, HTTP_PROXY_SERVER_REQUEST_FORWARDED);
        // Closes the body (the last chunk) and pushes out what the
        // request's stream still holds.
        if (http_requestDone(proxy->serverRequest) != 0)
            rc = -1;
    } else if (rc == 0 && !proxy->_requestHeld && cl_outputPending(&proxy->client) > proxy_maxBuffered(proxy)) {
        // The target reads slower than the requester sends.
        if (http_serverPauseRequest(proxy->clientRequest) == 0)
            proxy->_requestHeld = 1;
    }
    if (rc < 0) {
        // The request broke (its framing, a side's connection): the server
        // answers the requester, and the target's reply, cut short or not,
        // must not reach it.
        proxy_setState(proxy, HTTP_PROXY_ERROR);
        proxy_timerStop(proxy);
        http_clientStop(&proxy->client);
    }
    return rc;
}

}  // extern "C"
