// Starting a server and setting up each accepted connection.
#include "server/server_internal.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

using namespace tvrhttp;

extern "C" {

// Indexed by http_serverState_t, so the order must follow the enum: INIT is 0 and ERROR is
// HTTP_SERVER_COUNT - 1.
const char* const serverStateStrings[HTTP_SERVER_COUNT] = {
    "INIT", "ACCEPTED", "RECEIVING_REQUEST", "REQUEST_RECEIVED", "SENDING_REPLY", "REPLY_SENT", "CLOSED", "ERROR",
};

TVRHTTP_API int http_serverStart(http_server_t* srv)
{
    if (!srv || !srv->requestHandler)
        return -1;
    srv->exit = 0;
    srv->_acceptHeld = 0;
    // The list is set up only while it is empty, so restarting a server keeps the contexts of
    // connections it still has.
    if (!llist_first(&srv->_contexts))
        llist_initialize(&srv->_contexts);
    // The listening peer's user data points to the server, which srv_handleAccept reads back. The
    // accept handler is registered last, once that is in place.
    if (!peer_setUserData(srv->peer, srv))
        return -1;
    return peer_setEventHandler(srv->peer, peer_event_accepted, 1, srv_handleAccept) ? 0 : -1;
}

}  // extern "C"

namespace {

const char* stateName(http_serverState_t state)
{
    auto i = static_cast<unsigned>(state);
    // The unsigned cast makes a negative state fall into the "UNKNOWN" branch as well.
    return i < HTTP_SERVER_COUNT ? serverStateStrings[i] : "UNKNOWN";
}

}  // namespace

srv_peerContext_t* srv_context(peer_info_t* peer)
{
    return static_cast<srv_peerContext_t*>(peer_getUserData(peer));
}

srv_peerContext_t* srv_contextOfReply(http_reply_t* rp)
{
    if (!rp || rp->message.ownerType != HTTP_MSG_SERVER || !rp->message.peer)
        return nullptr;
    // The reply is embedded in the context, so subtracting its offset finds the context. The
    // peer's user data must name that same context, otherwise a reply not held by a live
    // connection would be taken for one.
    auto* ctx = reinterpret_cast<srv_peerContext_t*>(reinterpret_cast<char*>(rp) - offsetof(srv_peerContext_t, rp));
    return peer_getUserData(rp->message.peer) == ctx ? ctx : nullptr;
}

srv_peerContext_t* srv_contextOfRequest(http_request_t* rq)
{
    if (!rq || rq->msg.ownerType != HTTP_MSG_SERVER || !rq->msg.peer)
        return nullptr;
    auto* ctx = reinterpret_cast<srv_peerContext_t*>(reinterpret_cast<char*>(rq) - offsetof(srv_peerContext_t, rq));
    return peer_getUserData(rq->msg.peer) == ctx ? ctx : nullptr;
}

void srv_setState(srv_peerContext_t* ctx, http_serverState_t state)
{
    HT_INFO(zone::server, "switch server state from %s to %s", stateName(ctx->state), stateName(state));
    ctx->state = state;
}

void srv_expectState(srv_peerContext_t* ctx, http_serverState_t expected)
{
    if (ctx->state != expected)
        HT_ERROR(zone::server, "wrong server state: %s, should be %s", stateName(ctx->state), stateName(expected));
}

void srv_checkOwnership(srv_peerContext_t* ctx)
{
    // Any mismatch is fatal, not just logged.
    if (ctx->rp.message.owner != ctx->srv || ctx->rp.message.ownerType != HTTP_MSG_SERVER)
        HT_FATAL_NOZONE("reply is not owned by server");
    if (ctx->rq.msg.owner != ctx->srv || ctx->rq.msg.ownerType != HTTP_MSG_SERVER)
        HT_FATAL_NOZONE("request is not owned by server");
}

bool srv_handleAccept(peer_info_t* peer)
{
    HT_INFO(zone::server, "accepting connection (%d)", peer_getFd(peer));
    // At this point the new connection still carries the server as user data. It is replaced by
    // the context below, after which srv_context works.
    auto* srv = static_cast<http_server_t*>(peer_getUserData(peer));
    auto* ctx = static_cast<srv_peerContext_t*>(calloc(1, sizeof(srv_peerContext_t)));
    if (!srv || !ctx) {
        if (!ctx)
            HT_ERROR(zone::server, "unable to allocate resource for peer context: %m");
        free(ctx);
        return false;
    }
    ctx->srv = srv;
    ctx->fileFd = -1;
    ctx->_peer = peer;
    FILE* in = peer_inStream(peer);
    if (!in)
        HT_ERROR(zone::server, "unable to open request stream: %m");
    FILE* out = in ? peer_outStream(peer, false) : nullptr;
    if (in && !out)
        HT_ERROR(zone::server, "unable to open reply stream: %m");
    // Each failure before this point frees only the context, since nothing else has been
    // registered for the peer yet.
    if (!in || !out) {
        free(ctx);
        return false;
    }
    // Joining counts the connection against its client address. A later failure would have to
    // leave that count again.
    if (!srv_addressJoin(ctx)) {
        HT_ERROR(zone::server, "unable to allocate resource for peer context: %m");
        free(ctx);
        return false;
    }
    http_replyInitialize(&ctx->rp);
    http_requestInitialize(&ctx->rq);
    ctx->rp.message.mode = HTTP_MSG_WRITE;
    ctx->rq.msg.mode = HTTP_MSG_READ;
    // Both messages name the server as owner, which srv_checkOwnership and srv_contextOf* require.
    ctx->rp.message.owner = ctx->rq.msg.owner = srv;
    ctx->rp.message.ownerType = ctx->rq.msg.ownerType = HTTP_MSG_SERVER;
    http_msgStreamSet(&ctx->rq.msg, in);
    http_msgStreamSet(&ctx->rp.message, out);
    msg_setPeer(&ctx->rq.msg, peer);
    msg_setPeer(&ctx->rp.message, peer);

    // The user data changes from server to context before the read and close handlers are
    // installed, so every handler finds the context.
    peer_setUserData(peer, ctx);
    srv_setReader(ctx, srv_handleRead);
    peer_setEventHandler(peer, peer_event_write, 2, nullptr);
    peer_setEventHandler(peer, peer_event_close, 0, srv_handleClose);

    srv_checkOwnership(ctx);
    srv->peerCount++;
    llist_append(&srv->_contexts, &ctx->_it);
    srv_setState(ctx, HTTP_SERVER_ACCEPTED);
    ctx->_idleSince = srv_now();
    srv_armDeadline(ctx, srv_idleTimeout(srv));
    srv_sweepStart(srv);
    // The per-address limit is checked first. Only a connection within it is then checked against
    // the overall limit of admitted connections.
    if (srv_addressConnections(ctx) > srv_maxAddressConnections(srv))
        srv_admitOverAddressLimit(ctx);
    else if (srv_admitted(srv) > srv_maxConnections(srv))
        srv_admitOverLimit(ctx);
    // At the cap the accept handler is removed until srv_resumeAccepting puts it back.
    if (srv->peerCount >= srv_acceptCap(srv))
        srv_holdAccepting(srv);
    return true;
}

int srv_maxConnections(const http_server_t* srv)
{
    // Zero or a negative value selects the default.
    return srv->maxConnections > 0 ? srv->maxConnections : HTTP_SERVER_DEFAULT_MAX_CONNECTIONS;
}

int srv_admitted(const http_server_t* srv)
{
    // Connections still awaiting admission are not counted.
    return srv->peerCount - srv->_awaiting;
}

int srv_acceptCap(const http_server_t* srv)
{
    int max = srv_maxConnections(srv);
    // For example, max 100 gives 100 + max(8, 25) = 125, and max 20 gives 20 + 8 = 28.
    return max + std::max(8, max / 4);
}

void srv_holdAccepting(http_server_t* srv)
{
    if (srv->_acceptHeld || !srv->peer)
        return;
    HT_WARNING(zone::server, "connection limit far exceeded (%d), not accepting for now", srv->peerCount);
    // The flag is set only when removing the handler succeeded, so a failed attempt is tried again
    // on the next accept.
    if (peer_setEventHandler(srv->peer, peer_event_accepted, 1, nullptr))
        srv->_acceptHeld = 1;
}

void srv_resumeAccepting(http_server_t* srv)
{
    // Resumes only if accepting was held, the server is not exiting, it still has its peer, and
    // the count is back under the cap.
    if (!srv->_acceptHeld || srv->exit || !srv->peer || srv->peerCount >= srv_acceptCap(srv))
        return;
    HT_INFO(zone::server, "accepting connections again");
    if (peer_setEventHandler(srv->peer, peer_event_accepted, 1, srv_handleAccept))
        srv->_acceptHeld = 0;
}
