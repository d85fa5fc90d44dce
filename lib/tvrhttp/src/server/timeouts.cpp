// Timeouts of the connections: each context holds the deadline of its
// current wait, and one timer per server ends the connections past theirs.
#include "server/server_internal.h"
#include "static/static_internal.h"
#include "trace.h"

#include <algorithm>
#include <ctime>
#include <vector>

using namespace tvrhttp;

namespace {

// How soon the sweep comes back while newcomers wait for room.
constexpr unsigned soon = 20;

unsigned orDefault(unsigned value, unsigned fallback)
{
    return value ? value : fallback;
}

// Often enough that a connection outlives its deadline by a quarter of the
// shortest timeout at most.
unsigned period(const http_server_t* srv)
{
    unsigned shortest = std::min(
        {srv_headerTimeout(srv), srv_idleTimeout(srv), srv_stopTimeout(srv), srv_writeIdleTimeout(srv)});
    return std::clamp(shortest / 4, 10u, 1000u);
}

void sweep(dmbus_timer_t* timer, void* data)
{
    auto* srv = static_cast<http_server_t*>(data);
    uint64_t now = srv_now();
    bool stopOver = srv->exit && now >= srv->_stopDeadline;
    srv_retryAdmissions(srv, now, true);
    std::vector<peer_info_t*> ending;
    unsigned writeIdle = srv_writeIdleTimeout(srv);
    try {
        llist_for_each(it, &srv->_contexts) {
            srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
            if (ctx->_awaitingRoom)
                continue;  // the admissions above decide
            if (ctx->_writing && !ctx->_closing && !stopOver) {
                // A reply that waits is looked at on every pass: a client
                // that takes nothing of it for the write-idle time goes.
                if (srv_lookAtWriting(ctx, now) && now - ctx->_since >= writeIdle) {
                    HT_NOTICE(zone::server, "client took none of its reply for %u ms, closing connection (%d)",
                              writeIdle, peer_getFd(ctx->_peer));
                    ending.push_back(ctx->_peer);
                }
                continue;
            }
            bool late = ctx->_deadline && now >= ctx->_deadline;
            if (!late && !stopOver)
                continue;
            if (ctx->_closing)
                HT_INFO(zone::server, "client did not close, closing connection (%d)", peer_getFd(ctx->_peer));
            else if (stopOver)
                HT_NOTICE(zone::server, "server stopped, ending busy connection (%d)", peer_getFd(ctx->_peer));
            else if (ctx->state == HTTP_SERVER_ACCEPTED)
                HT_NOTICE(zone::server, "idle connection timed out (%d)", peer_getFd(ctx->_peer));
            else
                HT_NOTICE(zone::server, "request timed out (%d)", peer_getFd(ctx->_peer));
            ending.push_back(ctx->_peer);
        }
    } catch (...) {
    }
    // Destroying runs the close step, which unlinks the context.
    for (peer_info_t* peer : ending)
        peer_destroy(peer);
    bool idle = llist_isEmpty(&srv->_contexts);
    srv_fileCacheExpire(srv, now, idle ? srv_fileIdleKeep : srv_fileTrustedFor);
    if (idle) {
        srv_settleIdle(srv);
        if (srv->_sweepTimer != timer)
            return;
    }
    unsigned next = idle ? srv_fileIdleKeep : period(srv);
    dmbus_timer_start(timer, srv->_awaiting > 0 ? std::min(next, soon) : next);
}

}  // namespace

uint64_t srv_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

unsigned srv_headerTimeout(const http_server_t* srv)
{
    return orDefault(srv->headerTimeout, HTTP_SERVER_DEFAULT_HEADER_TIMEOUT);
}

unsigned srv_idleTimeout(const http_server_t* srv)
{
    return orDefault(srv->idleTimeout, HTTP_SERVER_DEFAULT_IDLE_TIMEOUT);
}

unsigned srv_stopTimeout(const http_server_t* srv)
{
    return orDefault(srv->stopTimeout, HTTP_SERVER_DEFAULT_STOP_TIMEOUT);
}

unsigned srv_writeIdleTimeout(const http_server_t* srv)
{
    return orDefault(srv->writeIdleTimeout, HTTP_SERVER_DEFAULT_WRITE_IDLE_TIMEOUT);
}

void srv_watchWriting(srv_peerContext_t* ctx)
{
    ctx->_writing = 1;
    ctx->_since = srv_now();
    ctx->_outMark = 0;
    ctx->_deadline = 0;
}

void srv_noteWritten(srv_peerContext_t* ctx)
{
    if (ctx->_writing)
        ctx->_since = srv_now();
}

void srv_sweepSoon(http_server_t* srv)
{
    srv_sweepStart(srv);
    if (srv->_sweepTimer)
        dmbus_timer_start(srv->_sweepTimer, soon);
}

void srv_armDeadline(srv_peerContext_t* ctx, unsigned timeout)
{
    ctx->_deadline = timeout ? srv_now() + timeout : 0;
}

void srv_sweepStart(http_server_t* srv)
{
    if (srv->_sweepTimer)
        return;
    dmbus_timer_t* timer = dmbus_timer_create();
    if (!timer) {
        HT_ERROR(zone::server, "unable to create timeout timer");
        return;
    }
    dmbus_timer_setHandler(timer, sweep);
    dmbus_timer_setUserData(timer, srv);
    srv->_sweepTimer = timer;
    dmbus_timer_start(timer, period(srv));
}

void srv_settleIdle(http_server_t* srv)
{
    if (!llist_isEmpty(&srv->_contexts))
        return;
    if (srv->exit)
        srv_fileCacheDrop(srv);
    if (!srv_fileCacheHolds(srv))
        srv_sweepStop(srv);
    else if (srv->_sweepTimer)
        dmbus_timer_start(srv->_sweepTimer, srv_fileIdleKeep);
}

void srv_sweepStop(http_server_t* srv)
{
    if (!srv->_sweepTimer)
        return;
    dmbus_timer_destroy(srv->_sweepTimer);
    srv->_sweepTimer = nullptr;
}
