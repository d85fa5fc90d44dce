// The proxied prefixes: the request goes on to the route's target.
#include "app.h"
#include "exchange.h"

int proxyStart(Exchange* ex, const ProxyRoute& route, http_request_t* rq, http_reply_t* rp)
{
    ex->proxy = http_proxyCreate(app.con, const_cast<char*>(route.host.c_str()), const_cast<char*>(route.port.c_str()));
    if (!ex->proxy) {
        http_replyWithDefault(rp, HTTP_SC_SERVICE_UNAVAILABLE);
        return 0;
    }
    ex->proxy->maxBuffered = app.options.proxyBuffer;
    ex->proxy->upstreamTimeout = app.options.proxyTimeout;
    if (http_proxyForwardRequest(ex->proxy, rq, rp) != 0) {
        // Not forwarded: the proxy goes, and a body is dropped as it comes.
        http_proxyDestroy(ex->proxy);
        ex->proxy = nullptr;
        if (http_replyState(rp) == HTTP_MSG_INIT)
            http_replyWithDefault(rp, HTTP_SC_BAD_GATEWAY);
    }
    return 0;
}
