// The proxy record's life and states.
#include "client/client_internal.h"
#include "proxy/proxy_internal.h"
#include "server/server_internal.h"
#include "trace.h"

#include <cstdlib>

using namespace tvrhttp;

extern "C" {

// The table is indexed by a state's value, so its entries must stay in the enum's order;
// HTTP_PROXY_COUNT sizes it, and stateName guards any read past it.
const char* const proxyStateStrings[HTTP_PROXY_COUNT] = {
    "INIT",
    "RECEIVING_CLIENT_REQUEST",
    "CLIENT_REQUEST_RECEIVED",
    "SERVER_REQUEST_FORWARDED",
    "RECEIVING_SERVER_REPLY",
    "SERVER_REPLY_RECEIVED",
    "FORWARDING_CLIENT_REPLY",
    "CLIENT_REPLY_FORWARDED",
    "ERROR",
};

}  // extern "C"

namespace {

const char* stateName(http_proxyState_t state)
{
    // Converting to unsigned turns a negative state into a large index, so it also falls to
    // UNKNOWN instead of reading before the table.
    auto i = static_cast<unsigned>(state);
    return i < HTTP_PROXY_COUNT ? proxyStateStrings[i] : "UNKNOWN";
}

}  // namespace

void proxy_setState(http_proxy_t* proxy, http_proxyState_t state)
{
    const char* path = proxy->serverRequest ? http_requestPath(proxy->serverRequest) : nullptr;
    HT_INFO(zone::proxy, "switch proxy state from %s to %s (http://%s%s)", stateName(proxy->state), stateName(state),
            proxy->client.host ? proxy->client.host : "", path ? path : "unknown");
    proxy->state = state;
}

void proxy_expectState(http_proxy_t* proxy, http_proxyState_t expected)
{
    // A mismatch is only logged: the state is left unchanged and the caller carries on.
    if (proxy->state != expected)
        HT_ERROR(zone::proxy, "wrong proxy state: %s, should be %s", stateName(proxy->state), stateName(expected));
}

size_t proxy_maxBuffered(const http_proxy_t* proxy)
{
    // Zero means unset, so maxBuffered 0 gives HTTP_PROXY_DEFAULT_MAX_BUFFERED and 8192 gives
    // 8192; reply.cpp holds the target's reads once the requester's pending output passes this
    // limit.
    return proxy->maxBuffered ? proxy->maxBuffered : HTTP_PROXY_DEFAULT_MAX_BUFFERED;
}

extern "C" {

TVRHTTP_API void http_proxyInitialize(http_proxy_t* proxy, connection_info_t* conn, char* host, char* port)
{
    if (!proxy)
        return;
    // proxy_setState logs from serverRequest, client.host and the old state, so these must already
    // be readable; http_proxyCreate's calloc makes them zero. Fields not set below, such as
    // serverRequest, clientReply, _waits or the limits, keep whatever they held.
    proxy_setState(proxy, HTTP_PROXY_INIT);
    proxy->connection = conn;
    proxy->client.host = host;
    proxy->client.port = port;
    proxy->client.replyHandler = proxy_handleServerReply;
    proxy->client.replyBodyHandler = proxy_handleServerReplyBody;
    proxy->client.replyDoneHandler = proxy_handleServerReplyDone;
    proxy->client.errorHandler = proxy_handleServerError;
    proxy->_requestHeld = proxy->_replyHeld = proxy->_abandoned = 0;
    proxy->_upstreamTimer = nullptr;
}

TVRHTTP_API http_proxy_t* http_proxyCreate(connection_info_t* conn, char* host, char* port)
{
    auto* proxy = static_cast<http_proxy_t*>(calloc(1, sizeof(http_proxy_t)));
    if (!proxy) {
        HT_ERROR(zone::proxy, "unable to create proxy: %m");
        return nullptr;
    }
    http_proxyInitialize(proxy, conn, host, port);
    return proxy;
}

TVRHTTP_API void http_proxyCleanup(http_proxy_t* proxy)
{
    if (!proxy)
        return;
    // The requester's connection must not call into a proxy that is gone.
    if (proxy->clientReply)
        srv_setDrainHook(proxy->clientReply, nullptr, nullptr);
    // The server's waiting slot is given back and the upstream timer destroyed before the client
    // stops. The target's reply and request are destroyed and set to null, so a second cleanup
    // skips them. clientRequest and clientReply are not destroyed here.
    proxy_waitEnd(proxy);
    proxy_timerStop(proxy);
    http_clientStop(&proxy->client);
    if (proxy->serverReply) {
        http_replyDestroy(proxy->serverReply);
        proxy->serverReply = nullptr;
    }
    if (proxy->serverRequest) {
        http_requestDestroy(proxy->serverRequest);
        proxy->serverRequest = nullptr;
    }
}

TVRHTTP_API void http_proxyDestroy(http_proxy_t* proxy)
{
    HT_INFO(zone::proxy, "destroying proxy instance");
    if (!proxy)
        return;
    http_proxyCleanup(proxy);
    free(proxy);
}

TVRHTTP_API int http_proxyForwardReplyDone(http_proxy_t* proxy)
{
    if (!proxy)
        return 0;
    proxy_expectState(proxy, HTTP_PROXY_FORWARDING_CLIENT_REPLY);
    // timeout.cpp's finished() counts both FORWARDING_CLIENT_REPLY and CLIENT_REPLY_FORWARDED as
    // done. The result is 0 even for a null proxy or an unexpected state.
    proxy_setState(proxy, HTTP_PROXY_CLIENT_REPLY_FORWARDED);
    return 0;
}

}  // extern "C"
