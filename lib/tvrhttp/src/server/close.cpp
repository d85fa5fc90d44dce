// The close step: the program hears how the exchange ended, and the
// connection context goes.
#include "server/server_internal.h"
#include "static/static_internal.h"
#include "trace.h"

#include <cstdlib>
#include <unistd.h>

using namespace tvrhttp;

bool srv_handleClose(peer_info_t* peer)
{
    srv_peerContext_t* ctx = srv_context(peer);
    if (!ctx)
        return true;
    srv_checkOwnership(ctx);
    http_server_t* srv = ctx->srv;
    http_request_t* rq = &ctx->rq;
    http_reply_t* rp = &ctx->rp;
    HT_INFO(zone::server, "connection closed (%d)", peer_getFd(peer));
    // The program is told whatever the server's state: a program that
    // answers later (a proxy) must let go of rq and rp now, stopping or not.
    switch (ctx->state) {
    case HTTP_SERVER_INIT:
    case HTTP_SERVER_ACCEPTED:
        HT_INFO(zone::server, "closing kept-alive connection");
        break;
    case HTTP_SERVER_RECEIVING_REQUEST:
        HT_NOTICE(zone::server, "client closed connection while reading request");
        if (srv->errorHandler)
            srv->errorHandler(rq, rp);
        break;
    case HTTP_SERVER_SENDING_REPLY:
        HT_INFO(zone::server, "client closed connection while sending reply");
        rp->message._state = HTTP_MSG_SENT;
        peer_setEventHandler(peer, peer_event_write_done, 2, nullptr);
        srv_setState(ctx, HTTP_SERVER_REPLY_SENT);
        if (srv->replyDoneHandler)
            srv->replyDoneHandler(rp, rq);
        break;
    case HTTP_SERVER_CLOSE:
        HT_INFO(zone::server, "server was already closed");
        break;
    default:
        HT_NOTICE(zone::server, "closed while in state %s", serverStateStrings[ctx->state]);
        if (srv->errorHandler) {
            HT_NOTICE(zone::server, "calling error handler");
            srv->errorHandler(rq, rp);
        }
        break;
    }
    if (ctx->fileFd >= 0) {
        HT_INFO(zone::server, "cleanup static file descriptor");
        srv_releaseFile(ctx);
    }
    if (ctx->_kick) {
        dmbus_timer_destroy(ctx->_kick);
        ctx->_kick = nullptr;
    }
    http_requestCleanup(rq);
    http_replyCleanup(rp);
    peer_setUserData(peer, nullptr);
    llist_iterator_take(&ctx->_it);
    srv_waitRelease(ctx);
    srv_addressLeave(ctx);
    srv->peerCount--;
    if (ctx->_awaitingRoom)
        srv->_awaiting--;
    free(ctx);
    // The slot goes to a newcomer that waits for one.
    if (srv->_awaiting > 0)
        srv_retryAdmissions(srv, srv_now(), false);
    srv_settleIdle(srv);
    srv_resumeAccepting(srv);
    srv_hasStopped(srv);
    return true;
}
