// The share of the connection limit that waiting exchanges may hold: those
// that wait on something else than their client (a proxied target, a
// login check) cannot take every connection, whoever sends them.
#include "server/server_internal.h"
#include "trace.h"

#include <algorithm>

using namespace tvrhttp;

namespace {

int waitLimit(const http_server_t* srv)
{
    unsigned share = srv->waitShare ? std::min(srv->waitShare, 100u) : HTTP_SERVER_DEFAULT_WAIT_SHARE;
    return std::max(1, static_cast<int>(static_cast<long long>(srv_maxConnections(srv)) * share / 100));
}

}  // namespace

bool srv_waitBegin(http_request_t* rq)
{
    srv_peerContext_t* ctx = srv_contextOfRequest(rq);
    if (!ctx || ctx->_waits)
        return true;
    http_server_t* srv = ctx->srv;
    if (srv->_waiting >= waitLimit(srv)) {
        HT_NOTICE(zone::server, "waiting exchanges hold their share (%d), refusing another (%d)", srv->_waiting,
                  peer_getFd(ctx->_peer));
        return false;
    }
    srv->_waiting++;
    ctx->_waits = 1;
    return true;
}

void srv_waitEnd(http_request_t* rq)
{
    if (srv_peerContext_t* ctx = srv_contextOfRequest(rq))
        srv_waitRelease(ctx);
}

extern "C" {

TVRHTTP_API int http_serverWaitForCheck(http_request_t* rq)
{
    return srv_waitBegin(rq) ? 0 : -1;
}

TVRHTTP_API void http_serverWaitEnd(http_request_t* rq)
{
    srv_waitEnd(rq);
}

}  // extern "C"

void srv_waitRelease(srv_peerContext_t* ctx)
{
    if (!ctx->_waits)
        return;
    ctx->_waits = 0;
    ctx->srv->_waiting--;
}
