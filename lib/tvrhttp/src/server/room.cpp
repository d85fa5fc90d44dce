// The connection limit without lock-out: a client that comes when the
// server is full takes the place of a connection that costs nobody
// anything, so idle, slow and non-reading clients cannot keep others out,
// and a reply whose client is taking it is never cut for a newcomer.
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <algorithm>
#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

using namespace tvrhttp;

namespace {

// A reply whose client took any of it within this time is never closed
// for a newcomer (one that stalls longer than the write-idle time ends by
// that timeout).
unsigned replyGrace(const http_server_t* srv)
{
    return std::min(10000u, srv_writeIdleTimeout(srv));
}

// A real request head comes in one packet, a body without pauses: one
// that has been coming this long is a slow client's.
constexpr unsigned slowAfter = 1000;  // ms

// How long a newcomer waits for a connection to give way before its 503.
constexpr unsigned roomWait = 2000;  // ms

// How long ago t was: none when t came after now (a connection admitted
// during the scan that took now).
uint64_t age(uint64_t now, uint64_t t)
{
    return now > t ? now - t : 0;
}

// Bytes the connection's socket holds unread.
int unread(const srv_peerContext_t* ctx)
{
    int n = 0;
    return ioctl(peer_getFd(ctx->_peer), FIONREAD, &n) == 0 ? n : 0;
}

// Waiting for a request: one that had its turn already (kept after a
// reply), or one that sent nothing for a moment (a connection just accepted
// or admitted may hold a request not read yet). One whose next request is
// in, not read yet, would be cut without an answer.
bool idle(const srv_peerContext_t* ctx, uint64_t now)
{
    return ctx->state == HTTP_SERVER_ACCEPTED && !ctx->_closing && !ctx->_awaitingRoom &&
           ctx->rq.msg._state == HTTP_MSG_INIT && ctx->rq.msg._headRead == 0 &&
           (ctx->_kept || age(now, ctx->_idleSince) >= slowAfter) && unread(ctx) == 0;
}

bool slowHead(const srv_peerContext_t* ctx, uint64_t now)
{
    return !ctx->_closing && ctx->state == HTTP_SERVER_RECEIVING_REQUEST && ctx->rq.msg._state <= HTTP_MSG_HEADER &&
           age(now, ctx->_headSince) >= slowAfter;
}

// A body whose client sent nothing for a moment, or that comes below the
// minimum rate in its current window.
bool slowBody(srv_peerContext_t* ctx, uint64_t now)
{
    if (!srv_receivingBody(ctx))
        return false;
    if (age(now, ctx->_bodyAt) >= slowAfter)
        return true;
    uint64_t elapsed = age(now, ctx->_rateSince);
    if (elapsed < slowAfter)
        return false;
    uint64_t received = srv_received(ctx);
    unsigned rate = ctx->srv->bodyMinRate ? ctx->srv->bodyMinRate : HTTP_SERVER_DEFAULT_BODY_MIN_RATE;
    return received != 0 && received - ctx->_rateBytes < rate * elapsed / 1000;
}

// The rest of these look at the reply's bytes without noting anything:
// the scan chooses before it changes anything.
bool delivered(srv_peerContext_t* ctx)
{
    return ctx->_closing && srv_outstanding(ctx) == 0;
}

bool stalledPastGrace(srv_peerContext_t* ctx, uint64_t now, unsigned grace)
{
    if (!ctx->_writing && !ctx->_closing)
        return false;
    size_t out = srv_outstanding(ctx);
    // Nothing waits: the program's turn, or all is out. Bytes that moved
    // since the last look: the client is taking them.
    if (out == 0 || ctx->_outSeen != out + 1)
        return false;
    return age(now, ctx->_tookAt) >= grace;
}

// The 408 of a slow request that gives way, sent as far as the socket
// takes it now: the place is needed at once.
void answerTimeout(srv_peerContext_t* ctx)
{
    static const char text[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    if (http_replyState(&ctx->rp) != HTTP_MSG_INIT || peer_outputPending(ctx->_peer) != 0)
        return;
    int fd = peer_getFd(ctx->_peer);
    if (send(fd, text, sizeof text - 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
        shutdown(fd, SHUT_WR);
}

enum Kind { idleConn, slowHeadConn, slowBodyConn, deliveredConn, stalledConn, kinds };

const char* const reasons[kinds] = {"idle connection", "slow request head", "slow request body",
                                    "finished connection", "stalled reply"};

// Closes one connection for newcomer; false when none may go.
bool makeRoom(http_server_t* srv, srv_peerContext_t* newcomer, uint64_t now)
{
    srv_peerContext_t* pick[kinds] = {};
    uint64_t since[kinds] = {};
    unsigned grace = replyGrace(srv);
    auto consider = [&](Kind k, srv_peerContext_t* ctx, uint64_t at) {
        if (!pick[k] || at < since[k]) {
            pick[k] = ctx;
            since[k] = at;
        }
    };
    llist_for_each(it, &srv->_contexts) {
        srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
        if (ctx == newcomer || ctx->_awaitingRoom)
            continue;
        if (idle(ctx, now))
            consider(idleConn, ctx, ctx->_idleSince);
        else if (slowHead(ctx, now))
            consider(slowHeadConn, ctx, ctx->_headSince);
        else if (slowBody(ctx, now))
            consider(slowBodyConn, ctx, ctx->_bodyAt);
        else if (delivered(ctx))
            consider(deliveredConn, ctx, ctx->_tookAt);
        else if (stalledPastGrace(ctx, now, grace))
            consider(stalledConn, ctx, ctx->_tookAt);
    }
    for (int k = 0; k < kinds; ++k) {
        if (!pick[k])
            continue;
        HT_NOTICE(zone::server, "connection limit reached (%d), closing %s (%d)", srv_maxConnections(srv), reasons[k],
                  peer_getFd(pick[k]->_peer));
        if (k == slowHeadConn || k == slowBodyConn)
            answerTimeout(pick[k]);
        peer_destroy(pick[k]->_peer);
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
    ctx->_idleSince = srv_now();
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

uint64_t srv_received(srv_peerContext_t* ctx)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(peer_getFd(ctx->_peer), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

bool srv_lookAtWriting(srv_peerContext_t* ctx, uint64_t now)
{
    size_t out = srv_outstanding(ctx);
    if (out == 0) {
        ctx->_tookAt = now;  // nothing waits for the client: the program's turn
        ctx->_outSeen = 0;
        return false;
    }
    if (ctx->_outSeen != out + 1) {
        ctx->_outSeen = out + 1;
        ctx->_tookAt = now;  // moved since the last look, or first look
    }
    return true;
}

bool srv_receivingBody(const srv_peerContext_t* ctx)
{
    return !ctx->_closing && !ctx->_awaitingRoom && ctx->state == HTTP_SERVER_RECEIVING_REQUEST &&
           ctx->rq.msg._state == HTTP_MSG_BODY && ctx->rq.msg.paused == HTTP_MSG_RESUME;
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
    srv_armDeadline(ctx, roomWait);
    srv_sweepSoon(srv);
}

void srv_retryAdmissions(http_server_t* srv, uint64_t now, bool mayClose)
{
    for (;;) {
        srv_peerContext_t* first = srv->_awaiting > 0 ? firstAwaiting(srv) : nullptr;
        if (!first)
            return;
        if (srv_admitted(srv) < srv_maxConnections(srv) || srv->exit) {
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
