// Stopping a server: the listening peer and the idle connections go at
// once, busy connections finish, and the program hears once the last one
// is gone.
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/utils/error.h>

#include <vector>

using namespace tvrhttp;

namespace {

void srv_stoppedTimerHandler(dmbus_timer_t* timer, void* data)
{
    auto* srv = static_cast<http_server_t*>(data);
    srv->_stopTimer = nullptr;
    // The handler may release srv: nothing of it is touched afterwards.
    if (srv->stoppedHandler)
        srv->stoppedHandler(srv);
    dmbus_timer_destroy(timer);
}

}  // namespace

void srv_hasStopped(http_server_t* srv)
{
    if (!srv->exit || srv->peerCount != 0 || !srv->stoppedHandler || srv->_stopTimer)
        return;
    dmbus_timer_t* timer = dmbus_timer_create();
    if (!timer) {
        HT_ERROR_NOZONE("unable to create timer: %s", error_string(dmbus_error));
        return;
    }
    dmbus_timer_setUserData(timer, srv);
    dmbus_timer_setHandler(timer, srv_stoppedTimerHandler);
    srv->_stopTimer = timer;
    dmbus_timer_start(timer, 0);
}

extern "C" TVRHTTP_API void http_serverStop(http_server_t* srv)
{
    if (!srv)
        return;
    if (srv->peer) {
        peer_close(srv->peer);
        std::vector<peer_info_t*> idle;
        try {
            llist_for_each(it, &srv->_contexts) {
                srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
                if ((ctx->state == HTTP_SERVER_INIT || ctx->state == HTTP_SERVER_ACCEPTED) && !ctx->_closing)
                    idle.push_back(ctx->_peer);
            }
        } catch (...) {
        }
        for (peer_info_t* peer : idle) {
            HT_INFO(zone::server, "closing client connection %i", peer_getFd(peer));
            peer_close(peer);
        }
        peer_destroy(srv->peer);
    }
    srv->peer = nullptr;
    srv->exit = 1;
    srv->_acceptHeld = 0;
    srv->_stopDeadline = srv_now() + srv_stopTimeout(srv);
    if (!llist_isEmpty(&srv->_contexts))
        srv_sweepStart(srv);
    srv_settleIdle(srv);
    srv_hasStopped(srv);
}
