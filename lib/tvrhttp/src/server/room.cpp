// Which connection gives way to a newcomer at a limit: first those that
// cost nobody anything (idle, slow and non-reading clients cannot keep
// others out), then the transfer that went slowest over its last window,
// so that steady drippers give way before newcomers do. Both limits judge
// a connection by one function in one order; an address's share looks
// only at that address's connections, of any age. The scan only reads;
// the sweep's looks note what it compares.
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

using namespace tvrhttp;

namespace {

// A reply whose client took any of it within this time is not closed as
// stalled (one that stalls longer than the write-idle time ends by that
// timeout).
unsigned replyGrace(const http_server_t* srv)
{
    return std::min(10000u, srv_writeIdleTimeout(srv));
}

// A real request head comes in one packet, a body without pauses: one
// that has been coming this long is a slow client's.
constexpr unsigned slowAfter = 1000;  // ms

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
    return srv_receivingBody(ctx) && (age(now, ctx->_bodyAt) >= slowAfter || srv_bodyBelowRate(ctx, now, slowAfter));
}

// The rest of these look at the reply's bytes without noting anything:
// the scan chooses before it changes anything.
bool delivered(srv_peerContext_t* ctx)
{
    return ctx->_closing && srv_outstanding(ctx) == 0;
}

// Where a reply stands for its client: the bytes it acknowledged, or where
// the socket does not count them, the bytes that wait (a file sent as the
// client reads can keep that number the same for a while).
uint64_t progressMark(srv_peerContext_t* ctx, size_t outstanding)
{
    uint64_t acked = srv_acked(ctx);
    return acked ? acked + 1 : outstanding + 1;
}

bool stalledPastGrace(srv_peerContext_t* ctx, uint64_t now, unsigned grace)
{
    if (!ctx->_writing && !ctx->_closing)
        return false;
    size_t out = srv_outstanding(ctx);
    // Nothing waits: the program's turn, or all is out. Progress since the
    // last look: the client is taking it.
    if (out == 0 || ctx->_outSeen != progressMark(ctx, out))
        return false;
    return age(now, ctx->_tookAt) >= grace;
}

// The rate of a transfer that its client holds up (a body it sends, a
// reply it takes while bytes wait for it), over its last whole window; a
// younger one, when anyAge, over what it has had, as if it had had a
// second at least: a body from its start (all it shows is its client's
// doing), a reply from its first second on (before that it shows more of
// the server's start than of its client). False for a connection that is
// no such transfer or is not metered.
bool transferRate(srv_peerContext_t* ctx, uint64_t now, bool anyAge, uint64_t* rate)
{
    const srv_rateMeter_t& m = ctx->_rate;
    if (!m.since)
        return false;
    bool bound = m.reply ? (ctx->_writing || ctx->_closing) && srv_outstanding(ctx) > 0 : srv_receivingBody(ctx);
    if (!bound)
        return false;
    if (m.rated) {
        *rate = m.rate;
        return true;
    }
    uint64_t span = age(now, m.since);
    if (!anyAge || (m.reply && span < slowAfter))
        return false;
    uint64_t bytes = m.reply ? srv_acked(ctx) : srv_received(ctx);
    *rate = (bytes - std::min<uint64_t>(bytes, m.bytes)) * 1000 / std::max<uint64_t>(span, slowAfter);
    return true;
}

// Whether a connection never read yet has input waiting: in the loop's
// buffer or the socket.
bool pendingInput(const srv_peerContext_t* ctx)
{
    size_t held = 0;
    peer_inputData(ctx->_peer, &held);
    return held > 0 || unread(ctx) > 0;
}

// A connection that has had no time yet to show what it is and no meter
// to say it: waiting for its first request (one that sent nothing ranks
// first, one whose request waits to be read next: it is answered 503), a
// head or an unmetered body begun within a second. Its rate counts as
// none; rank is 0 or 1.
bool unproven(srv_peerContext_t* ctx, uint64_t now, uint64_t* rank)
{
    *rank = 0;
    if (ctx->_closing)
        return false;
    if (ctx->state == HTTP_SERVER_ACCEPTED) {
        if (ctx->_kept || ctx->rq.msg._state != HTTP_MSG_INIT || ctx->rq.msg._headRead != 0 ||
            age(now, ctx->_idleSince) >= slowAfter)
            return false;
        *rank = pendingInput(ctx) ? 1 : 0;
        return true;
    }
    if (ctx->state == HTTP_SERVER_RECEIVING_REQUEST && ctx->rq.msg._state <= HTTP_MSG_HEADER)
        return age(now, ctx->_headSince) < slowAfter;
    return srv_receivingBody(ctx) && !ctx->_rate.since && age(now, ctx->_bodyAt) < slowAfter;
}

// How the connection stands for a newcomer: the kind it would give way as
// and its rank there (the lowest goes first), or false when it may not go.
// At an address's share (anyAge) the address's own newcomer may take the
// place of one of any age: a transfer by the rate it had so far, and one
// that has shown nothing yet as the slowest of all, so that a steady
// transfer never goes before a young body that has sent next to nothing.
// At the total a transfer goes only once a whole window rated it, and
// none of another's bodies or transfers for a newcomer whose address had
// one closed so lately (transfers false).
bool judge(srv_peerContext_t* ctx, uint64_t now, unsigned grace, bool anyAge, bool transfers, SrvRoom::Kind& kind,
           uint64_t& rank)
{
    if (idle(ctx, now)) {
        kind = SrvRoom::idle;
        rank = ctx->_idleSince;
    } else if (slowHead(ctx, now)) {
        kind = SrvRoom::slowHead;
        rank = ctx->_headSince;
    } else if (transfers && slowBody(ctx, now)) {
        kind = SrvRoom::slowBody;
        rank = ctx->_bodyAt;
    } else if (delivered(ctx)) {
        kind = SrvRoom::delivered;
        rank = ctx->_tookAt;
    } else if (stalledPastGrace(ctx, now, grace)) {
        kind = SrvRoom::stalled;
        rank = ctx->_tookAt;
    } else if (transfers && transferRate(ctx, now, anyAge, &rank)) {
        kind = SrvRoom::slowest;
    } else if (anyAge && unproven(ctx, now, &rank)) {
        kind = SrvRoom::slowest;
    } else {
        return false;
    }
    return true;
}

// The answer of a request that gives way, sent as far as the socket takes
// it now: the place is needed at once. A slow one is told 408; one not
// read yet, 503 (its address has no room).
void answerGoing(srv_peerContext_t* ctx, bool unread)
{
    static const char timeout[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    static const char busy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";
    if (http_replyState(&ctx->rp) != HTTP_MSG_INIT || peer_outputPending(ctx->_peer) != 0)
        return;
    int fd = peer_getFd(ctx->_peer);
    const char* text = unread ? busy : timeout;
    size_t len = unread ? sizeof busy - 1 : sizeof timeout - 1;
    if (send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
        return;
    shutdown(fd, SHUT_WR);
    // A close with unread bytes would reset the connection, and the
    // client could lose the answer: what has come is dropped first.
    char drop[4096];
    for (int i = 0; i < 64 && recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
    }
}

const char* const reasons[] = {"idle connection", "slow request head", "slow request body",
                               "finished connection", "stalled reply",   "slow transfer"};

// What the trace calls the connection that goes: one that gave way as the
// slowest without a transfer under way is a new one.
const char* reason(const SrvRoom& room)
{
    const srv_peerContext_t* ctx = room.ctx;
    if (room.kind == SrvRoom::slowest && !ctx->_writing && !ctx->_closing && !srv_receivingBody(ctx))
        return "new connection";
    return reasons[room.kind];
}

}  // namespace

SrvRoom srv_findRoom(http_server_t* srv, srv_peerContext_t* newcomer, uint64_t now, bool ownAddress,
                     const std::vector<SrvRoom>* chosen)
{
    SrvRoom pick[SrvRoom::kinds] = {};
    uint64_t rank[SrvRoom::kinds] = {};
    unsigned grace = replyGrace(srv);
    // A newcomer whose address had a transfer closed for another's lately
    // takes no transfer's place in turn: drippers that come back do not
    // close each other's connections, only newcomers do.
    const ClientAddress* from = srv_addressOf(newcomer);
    bool transfers = ownAddress || !from || !srv_addressClosedLately(srv, *from, now);
    // Ties go to the one found first: the oldest connection.
    llist_for_each(it, &srv->_contexts) {
        srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
        if (ctx == newcomer || ctx->_awaitingRoom || (ownAddress && !srv_sameAddress(ctx, newcomer)))
            continue;
        if (chosen && std::any_of(chosen->begin(), chosen->end(), [ctx](const SrvRoom& r) { return r.ctx == ctx; }))
            continue;
        SrvRoom::Kind k;
        uint64_t at;
        if (judge(ctx, now, grace, ownAddress, transfers, k, at) && (!pick[k].ctx || at < rank[k])) {
            pick[k] = {ctx, k};
            rank[k] = at;
        }
    }
    for (const SrvRoom& p : pick)
        if (p.ctx)
            return p;
    return {};
}

void srv_giveWay(SrvRoom room, srv_peerContext_t* newcomer, uint64_t now, bool addressLimit)
{
    srv_peerContext_t* ctx = room.ctx;
    if (addressLimit)
        HT_NOTICE(zone::server, "address connection limit reached (%d), closing %s (%d)",
                  srv_maxAddressConnections(ctx->srv), reason(room), peer_getFd(ctx->_peer));
    else
        HT_NOTICE(zone::server, "connection limit reached (%d), closing %s (%d)", srv_maxConnections(ctx->srv),
                  reason(room), peer_getFd(ctx->_peer));
    // A request under way, or one not read yet, is told why it ends.
    if (ctx->state == HTTP_SERVER_RECEIVING_REQUEST)
        answerGoing(ctx, false);
    else if (ctx->state == HTTP_SERVER_ACCEPTED && !ctx->_kept && pendingInput(ctx))
        answerGoing(ctx, true);
    const ClientAddress* address = srv_addressOf(ctx);
    if ((room.kind == SrvRoom::slowBody || room.kind == SrvRoom::slowest) && address &&
        !srv_sameAddress(ctx, newcomer))
        srv_addressMarkClosed(ctx->srv, *address, now);
    peer_destroy(ctx->_peer);
}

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
        ctx->_tookAt = now;  // nothing waits for the client: the program's turn
        ctx->_outSeen = 0;
        return false;
    }
    uint64_t mark = progressMark(ctx, out);
    if (ctx->_outSeen != mark) {
        ctx->_outSeen = mark;
        ctx->_tookAt = now;  // moved since the last look, or first look
    }
    return true;
}

bool srv_receivingBody(const srv_peerContext_t* ctx)
{
    return !ctx->_closing && !ctx->_awaitingRoom && ctx->state == HTTP_SERVER_RECEIVING_REQUEST &&
           ctx->rq.msg._state == HTTP_MSG_BODY && ctx->rq.msg.paused == HTTP_MSG_RESUME;
}
