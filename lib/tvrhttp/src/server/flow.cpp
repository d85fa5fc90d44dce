// Pausing, resuming and temporizing a request, and the kick that takes a
// request up again from the loop.
#include "server/server_internal.h"
#include "trace.h"
#include "utils/kick.h"

using namespace tvrhttp;

namespace {

// A request that waits for its reply has nothing more to read until the
// connection is ready for the next one.
bool reading(const srv_peerContext_t* ctx)
{
    return !ctx->_closing && ctx->state <= HTTP_SERVER_REQUEST_RECEIVED;
}

void kicked(dmbus_timer_t*, void* data)
{
    auto* ctx = static_cast<srv_peerContext_t*>(data);
    if (!reading(ctx) || ctx->rq.msg.paused != HTTP_MSG_RESUME)
        return;
    peer_info_t* peer = ctx->_peer;
    if (!srv_handleRead(peer) && peer_type(peer) != peer_type_deleted)
        peer_destroy(peer);
}

peer_info_t* processed(http_request_t* rq)
{
    peer_info_t* peer = http_requestPeer(rq);
    if (!peer || !srv_contextOfRequest(rq)) {
        HT_ERROR(zone::server, "request is not being processed");
        return nullptr;
    }
    return peer;
}

}  // namespace

void srv_kick(srv_peerContext_t* ctx)
{
    tvrhttp::kickSoon(ctx->_kick, kicked, ctx);
}

extern "C" {

TVRHTTP_API int http_serverPauseRequest(http_request_t* rq)
{
    HT_INFO(zone::server, "pausing request");
    peer_info_t* peer = processed(rq);
    if (!peer)
        return -1;
    if (!peer_setEventHandler(peer, peer_event_read, 1, nullptr)) {
        HT_ERROR(zone::server, "unable to pause request");
        return -1;
    }
    srv_contextOfRequest(rq)->_watching = 0;
    rq->msg.paused = HTTP_MSG_PAUSE;
    return 0;
}

TVRHTTP_API int http_serverResumeRequest(http_request_t* rq)
{
    HT_INFO(zone::server, "resuming request");
    peer_info_t* peer = processed(rq);
    if (!peer)
        return -1;
    srv_peerContext_t* ctx = srv_contextOfRequest(rq);
    if (reading(ctx)) {
        if (!peer_setEventHandler(peer, peer_event_read, 1, srv_handleRead)) {
            HT_ERROR(zone::server, "unable to resume request");
            return -1;
        }
        ctx->_watching = 0;
    }
    rq->msg.paused = HTTP_MSG_RESUME;
    // What has arrived already raises no new event: the request is taken
    // up from the loop.
    if (reading(ctx))
        srv_kick(ctx);
    return 0;
}

TVRHTTP_API int http_serverTemporizeRequest(http_request_t* rq)
{
    HT_INFO(zone::server, "pausing request");
    if (!processed(rq))
        return -1;
    rq->msg.paused = HTTP_MSG_TEMPORIZE;
    return 0;
}

}  // extern "C"
