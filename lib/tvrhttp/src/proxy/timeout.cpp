// The upstream timeout: a target that keeps the proxy waiting for its reply,
// or stops in the middle of the exchange, does not hold the requester for
// ever.
#include "client/client_internal.h"
#include "proxy/proxy_internal.h"
#include "server/server_internal.h"
#include "trace.h"

#include <algorithm>

using namespace tvrhttp;

namespace {

unsigned timeoutOf(const http_proxy_t* proxy)
{
    return proxy->upstreamTimeout ? proxy->upstreamTimeout : HTTP_PROXY_DEFAULT_UPSTREAM_TIMEOUT;
}

bool finished(const http_proxy_t* proxy)
{
    return proxy->state == HTTP_PROXY_FORWARDING_CLIENT_REPLY || proxy->state == HTTP_PROXY_CLIENT_REPLY_FORWARDED ||
           proxy->state == HTTP_PROXY_ERROR || proxy->_abandoned;
}

// The proxy waits on the requester, not on the target: for more of the
// request body while the target has taken all it was given, or for the
// requester to read what the target sent.
bool waitingOnRequester(http_proxy_t* proxy)
{
    if (proxy->_replyHeld)
        return true;
    return proxy->state == HTTP_PROXY_RECEIVING_CLIENT_REQUEST && !proxy->_requestHeld &&
           cl_outputPending(&proxy->client) == 0;
}

void expired(dmbus_timer_t* timer, void* data)
{
    auto* proxy = static_cast<http_proxy_t*>(data);
    if (finished(proxy))
        return;
    unsigned timeout = timeoutOf(proxy);
    uint64_t now = srv_now();
    // A head that grows is a target that answers, if slowly.
    int headRead = proxy->serverReply ? proxy->serverReply->message._headRead : 0;
    if (waitingOnRequester(proxy) || headRead != proxy->_headSeen)
        proxy->_progressAt = now;
    proxy->_headSeen = headRead;
    uint64_t since = now - std::min<uint64_t>(now, proxy->_progressAt);
    if (since < timeout) {
        dmbus_timer_start(timer, static_cast<uint32_t>(timeout - since));
        return;
    }
    const char* host = proxy->client.host ? proxy->client.host : "";
    HT_ERROR(zone::proxy, "target %s did not answer within %u ms", host, timeout);
    http_clientStop(&proxy->client);
    proxy_failTarget(proxy, HTTP_SC_GATEWAY_TIMEOUT);
}

}  // namespace

void proxy_progress(http_proxy_t* proxy)
{
    proxy->_progressAt = srv_now();
}

void proxy_timerStart(http_proxy_t* proxy)
{
    proxy_progress(proxy);
    if (!proxy->_upstreamTimer) {
        proxy->_upstreamTimer = dmbus_timer_create();
        if (!proxy->_upstreamTimer) {
            HT_ERROR(zone::proxy, "unable to create upstream timer");
            return;
        }
        dmbus_timer_setHandler(proxy->_upstreamTimer, expired);
        dmbus_timer_setUserData(proxy->_upstreamTimer, proxy);
    }
    dmbus_timer_start(proxy->_upstreamTimer, timeoutOf(proxy));
}

void proxy_timerStop(http_proxy_t* proxy)
{
    if (proxy->_upstreamTimer) {
        dmbus_timer_destroy(proxy->_upstreamTimer);
        proxy->_upstreamTimer = nullptr;
    }
}
