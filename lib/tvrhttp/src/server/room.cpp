// The connection limit without lock-out: a client that comes when the
// server is full takes the place of a connection that holds its slot for
// nothing, so idle, slow and non-reading clients cannot keep others out.
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>

using namespace tvrhttp;

namespace {

// A reply is taken as stalled once its client has taken nothing of it for
// this long (a client that reads takes some well within it).
unsigned writeGrace(const http_server_t* srv)
{
    return std::min(1000u, srv_writeIdleTimeout(srv) / 8);
}

// How long a newcomer waits for a connection to give way before its 503.
unsigned roomWait(const http_server_t* srv)
{
    return writeGrace(srv) + 1000;
}

bool idle(const srv_peerContext_t* ctx)
{
    return ctx->state == HTTP_SERVER_ACCEPTED && !ctx->_closing && !ctx->_awaitingRoom &&
           ctx->rq.msg._state == HTTP_MSG_INIT && ctx->rq.msg._headRead == 0;
}

bool headComing(const srv_peerContext_t* ctx)
{
    return !ctx->_closing && ctx->state == HTTP_SERVER_RECEIVING_REQUEST && ctx->rq.msg._state <= HTTP_MSG_HEADER;
}

// Whether the client has taken nothing of its reply for the grace. A file
// being sent notes each write event that moved bytes; a queued reply moves
// unseen, so the bytes still waiting are compared with the last look's.
bool stalled(srv_peerContext_t* ctx, uint64_t now, unsigned grace)
{
    if (!ctx->_writing || ctx->_closing)
        return false;
    if (!srv_lookAtWriting(ctx, now))
        return false;
    return now - ctx->_since >= grace;
}

// Older first: the one that has held its slot for nothing the longest.
srv_peerContext_t* older(srv_peerContext_t* a, srv_peerContext_t* b)
{
    return !a || b->_since < a->_since ? b : a;
}

const char* const reasons[] = {"idle connection", "slow request head", "finished connection", "stalled reply"};

// Closes one connection for newcomer; false when none may go.
bool makeRoom(http_server_t* srv, srv_peerContext_t* newcomer, uint64_t now)
{
    srv_peerContext_t* pick[4] = {};
    unsigned grace = writeGrace(srv);
    llist_for_each(it, &srv->_contexts) {
        srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
        if (ctx == newcomer || ctx->_awaitingRoom)
            continue;
        if (idle(ctx))
            pick[0] = older(pick[0], ctx);
        else if (headComing(ctx))
            pick[1] = older(pick[1], ctx);
        else if (ctx->_closing)
            pick[2] = older(pick[2], ctx);
        else if (stalled(ctx, now, grace))
            pick[3] = older(pick[3], ctx);
    }
    for (int i = 0; i < 4; ++i) {
        if (!pick[i])
            continue;
        HT_NOTICE(zone::server, "connection limit reached (%d), closing %s (%d)", srv_maxConnections(srv), reasons[i],
                  peer_getFd(pick[i]->_peer));
        peer_destroy(pick[i]->_peer);
        return true;
    }
    return false;
}

void unawait(srv_peerContext_t* ctx)
{
    ctx->_awaitingRoom = 0;
    ctx->srv->_awaiting--;
}

void admit(srv_peerContext_t* ctx)
{
    unawait(ctx);
    peer_setEventHandler(ctx->_peer, peer_event_read, 1, srv_handleRead);
    ctx->_since = srv_now();
    srv_armDeadline(ctx, srv_idleTimeout(ctx->srv));
    // What it sent meanwhile raises no new event.
    srv_kick(ctx);
}

srv_peerContext_t* firstAwaiting(http_server_t* srv)
{
    llist_for_each(it, &srv->_contexts) {
        srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
        if (ctx->_awaitingRoom)
            return ctx;
    }
    return nullptr;
}

}  // namespace

size_t srv_outstanding(srv_peerContext_t* ctx)
{
    int unsent = 0;
    if (ioctl(peer_getFd(ctx->_peer), SIOCOUTQ, &unsent) != 0 || unsent < 0)
        unsent = 0;
    return peer_outputPending(ctx->_peer) + static_cast<size_t>(unsent);
}

bool srv_lookAtWriting(srv_peerContext_t* ctx, uint64_t now)
{
    size_t out = srv_outstanding(ctx);
    if (out == 0) {
        ctx->_since = now;  // nothing waits for the client: the program's turn
        ctx->_outMark = 0;
        return false;
    }
    if (ctx->fileFd < 0 && ctx->_outMark != out + 1) {
        ctx->_outMark = out + 1;
        ctx->_since = now;  // moved since the last look, or first look
    }
    return true;
}

void srv_admitOverLimit(srv_peerContext_t* ctx)
{
    http_server_t* srv = ctx->srv;
    if (makeRoom(srv, ctx, srv_now()))
        return;
    // Nothing may go yet: the newcomer waits unread for a moment.
    HT_INFO(zone::server, "connection limit reached (%d), connection waits for room (%d)", srv_maxConnections(srv),
            peer_getFd(ctx->_peer));
    ctx->_awaitingRoom = 1;
    srv->_awaiting++;
    peer_setEventHandler(ctx->_peer, peer_event_read, 1, nullptr);
    srv_armDeadline(ctx, roomWait(srv));
    srv_sweepSoon(srv);
}

void srv_retryAdmissions(http_server_t* srv, uint64_t now, bool mayClose)
{
    for (;;) {
        srv_peerContext_t* first = srv->_awaiting > 0 ? firstAwaiting(srv) : nullptr;
        if (!first)
            return;
        if (srv->peerCount <= srv_maxConnections(srv) || srv->exit) {
            admit(first);
            continue;
        }
        if (!mayClose)
            return;
        // A close admits the newcomer from the close step.
        if (makeRoom(srv, first, now))
            continue;
        if (now < first->_deadline)
            return;
        unawait(first);
        HT_WARNING(zone::server, "connection limit reached (%d), answering 503 (%d)", srv_maxConnections(srv),
                   peer_getFd(first->_peer));
        if (!srv_refuse(first, HTTP_SC_SERVICE_UNAVAILABLE))
            peer_destroy(first->_peer);
    }
}
