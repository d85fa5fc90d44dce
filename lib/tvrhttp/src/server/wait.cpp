// The room that exchanges waiting on something else than their client (a
// proxied target, a login check) may hold: a share of the connection
// limit, a quarter of it for login checks and the rest for proxied
// exchanges, so that neither kind takes the other's room, and of each a
// part per client address, so that no address takes everybody's; of the
// checks' room, the same part per user name (counted by the login area),
// so that one name's logins from many addresses take nobody else's. While an
// exchange waits, its client's leaving ends it at once: its place, its
// connection and what it waited on go.
#include "server/server_internal.h"
#include "trace.h"

#include <algorithm>
#include <poll.h>

using namespace tvrhttp;

namespace {

const char* const kindNames[] = {"proxied exchanges", "login checks"};

int shareOf(const http_server_t* srv)
{
    unsigned share = srv->waitShare ? std::min(srv->waitShare, 100u) : HTTP_SERVER_DEFAULT_WAIT_SHARE;
    return std::max(1, static_cast<int>(static_cast<long long>(srv_maxConnections(srv)) * share / 100));
}

int roomOf(const http_server_t* srv, SrvWait kind)
{
    int share = shareOf(srv);
    int checks = std::max(1, share / 4);
    return kind == SrvWait::check ? checks : std::max(1, share - checks);
}

int addressPartOf(const http_server_t* srv, SrvWait kind)
{
    unsigned part = srv->waitAddressShare ? std::min(srv->waitAddressShare, 100u) : HTTP_SERVER_DEFAULT_WAIT_ADDRESS_SHARE;
    return std::max(1, static_cast<int>(static_cast<long long>(roomOf(srv, kind)) * part / 100));
}

// The client hung up (or the connection failed) with nothing more sent.
bool hungUp(peer_info_t* peer)
{
    pollfd p{peer_getFd(peer), POLLRDHUP, 0};
    return p.fd < 0 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

// The read handler while an exchange waits with its request read whole.
bool handleLeaving(peer_info_t* peer)
{
    srv_peerContext_t* ctx = srv_context(peer);
    if (!ctx)
        return true;
    if (srv_inputPending(peer, http_requestStream(&ctx->rq))) {
        // Bytes came instead (a pipelined request): they wait unread for
        // their turn, and the client is not watched any more.
        srv_setReader(ctx, nullptr);
        return true;
    }
    if (hungUp(peer)) {
        HT_INFO(zone::server, "client left while its exchange waited, closing connection (%d)", peer_getFd(peer));
        peer_destroy(peer);
    }
    return true;
}

}  // namespace

bool srv_waitBegin(http_request_t* rq, SrvWait kind)
{
    srv_peerContext_t* ctx = srv_contextOfRequest(rq);
    if (!ctx || ctx->_waits)
        return true;
    http_server_t* srv = ctx->srv;
    int k = static_cast<int>(kind);
    int* mine = srv_addressWaits(ctx, k);
    if (srv->_waiting[k] >= roomOf(srv, kind)) {
        HT_NOTICE(zone::server, "waiting %s hold their room (%d), refusing another (%d)", kindNames[k],
                  srv->_waiting[k], peer_getFd(ctx->_peer));
        return false;
    }
    if (mine && *mine >= addressPartOf(srv, kind)) {
        HT_NOTICE(zone::server, "waiting %s of one address hold its part (%d), refusing another (%d)", kindNames[k],
                  *mine, peer_getFd(ctx->_peer));
        return false;
    }
    srv->_waiting[k]++;
    if (mine)
        ++*mine;
    ctx->_waits = k + 1;
    // A request read whole already: its client's leaving is watched now.
    if (ctx->state == HTTP_SERVER_SENDING_REPLY && !ctx->_closing && !ctx->_cut)
        srv_watchLeaving(ctx);
    return true;
}

void srv_waitEnd(http_request_t* rq)
{
    if (srv_peerContext_t* ctx = srv_contextOfRequest(rq))
        srv_waitRelease(ctx);
}

void srv_waitRelease(srv_peerContext_t* ctx)
{
    if (!ctx->_waits)
        return;
    int k = ctx->_waits - 1;
    ctx->_waits = 0;
    ctx->srv->_waiting[k]--;
    if (int* mine = srv_addressWaits(ctx, k))
        --*mine;
    if (ctx->_watching)
        srv_setReader(ctx, nullptr);
}

int srv_waitNamePart(http_request_t* rq)
{
    srv_peerContext_t* ctx = srv_contextOfRequest(rq);
    return ctx ? addressPartOf(ctx->srv, SrvWait::check) : 0;
}

void srv_watchLeaving(srv_peerContext_t* ctx)
{
    if (ctx->_waits)
        srv_setReader(ctx, handleLeaving);
}

void srv_setReader(srv_peerContext_t* ctx, bool (*handler)(peer_info_t*))
{
    peer_setEventHandler(ctx->_peer, peer_event_read, 1, handler);
    ctx->_watching = handler == handleLeaving;
}

extern "C" {

TVRHTTP_API int http_serverWaitForCheck(http_request_t* rq)
{
    return srv_waitBegin(rq, SrvWait::check) ? 0 : -1;
}

TVRHTTP_API void http_serverWaitEnd(http_request_t* rq)
{
    srv_waitEnd(rq);
}

}  // extern "C"
