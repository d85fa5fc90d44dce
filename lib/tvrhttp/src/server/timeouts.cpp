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
// shortest timeout at most, and a rate window ends within a quarter of it.
unsigned period(const http_server_t* srv)
{
    unsigned shortest = std::min({srv_headerTimeout(srv), srv_idleTimeout(srv), srv_stopTimeout(srv),
                                  srv_writeIdleTimeout(srv), srv_bodyTimeout(srv), srv_rateWindow(srv)});
    return std::clamp(shortest / 4, 10u, 1000u);
}

enum class BodyCheck { fine, stalled, slow };

// A body whose client sent nothing for the body timeout, or less than the
// minimum rate over its last window, is too slow to go on.
BodyCheck lookAtBody(srv_peerContext_t* ctx, uint64_t now)
{
    if (now - ctx->_bodyAt >= srv_bodyTimeout(ctx->srv))
        return BodyCheck::stalled;
    bool slow = srv_bodyBelowRate(ctx, now, srv_rateWindow(ctx->srv));
    srv_meterLook(ctx, now);
    return slow ? BodyCheck::slow : BodyCheck::fine;
}

// A request that is too slow: answered 408 (behind nothing, as no reply
// has begun) and closed; one whose reply has begun just ends.
void timedOut(srv_peerContext_t* ctx, std::vector<peer_info_t*>& ending)
{
    ctx->rq.msg._state = HTTP_MSG_ERROR;  // nothing more of it is read
    if (!srv_refuse(ctx, HTTP_SC_REQUEST_TIMEOUT))
        ending.push_back(ctx->_peer);
}

void sweep(dmbus_timer_t* timer, void* data)
{
    auto* srv = static_cast<http_server_t*>(data);
    uint64_t now = srv_now();
    bool stopOver = srv->exit && now >= srv->_stopDeadline;
    srv_retryAdmissions(srv, now, true);
    std::vector<peer_info_t*> ending;
    std::vector<srv_peerContext_t*> tooSlow;
    unsigned writeIdle = srv_writeIdleTimeout(srv);
    try {
        llist_for_each(it, &srv->_contexts) {
            srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
            if (ctx->_awaitingRoom)
                continue;  // the admissions above decide
            if ((ctx->_writing || ctx->_closing) && !stopOver)
                srv_meterLook(ctx, now);  // for the eviction's choice
            if (ctx->_writing && !ctx->_closing && !stopOver) {
                // A reply that waits is looked at on every pass: a client
                // that takes nothing of it for the write-idle time goes.
                if (srv_lookAtWriting(ctx, now) && now - ctx->_tookAt >= writeIdle) {
                    HT_NOTICE(zone::server, "client took none of its reply for %u ms, closing connection (%d)",
                              writeIdle, peer_getFd(ctx->_peer));
                    ending.push_back(ctx->_peer);
                }
                continue;
            }
            if (ctx->_closing && !stopOver)
                srv_lookAtWriting(ctx, now);  // for the eviction's choice
            if (srv_receivingBody(ctx) && !stopOver) {
                BodyCheck body = lookAtBody(ctx, now);
                if (body != BodyCheck::fine) {
                    HT_NOTICE(zone::server, "request body %s, answering 408 (%d)",
                              body == BodyCheck::stalled ? "stalled" : "too slow", peer_getFd(ctx->_peer));
                    tooSlow.push_back(ctx);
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
                HT_INFO(zone::server, "idle connection timed out (%d)", peer_getFd(ctx->_peer));
            else
                HT_NOTICE(zone::server, "request timed out (%d)", peer_getFd(ctx->_peer));
            ending.push_back(ctx->_peer);
        }
    } catch (...) {
    }
    // Answering and destroying run after the walk: the close step unlinks
    // the context.
    for (srv_peerContext_t* ctx : tooSlow)
        timedOut(ctx, ending);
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

unsigned srv_bodyTimeout(const http_server_t* srv)
{
    return orDefault(srv->bodyTimeout, HTTP_SERVER_DEFAULT_BODY_TIMEOUT);
}

void srv_bodyBegins(srv_peerContext_t* ctx)
{
    uint64_t now = srv_now();
    ctx->_bodyAt = now;
    srv_meterStart(ctx, now, false);
}

void srv_watchWriting(srv_peerContext_t* ctx)
{
    ctx->_writing = 1;
    ctx->_tookAt = srv_now();
    ctx->_outSeen = 0;
    ctx->_deadline = 0;
    srv_meterStart(ctx, ctx->_tookAt, true);
}

void srv_noteWritten(srv_peerContext_t* ctx)
{
    if (ctx->_writing)
        ctx->_tookAt = srv_now();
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
    srv_addressesDrop(srv);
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
