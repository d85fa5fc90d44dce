// The bus protocol on the peers of a context's connection: messages
// dispatched, state dropped when a peer goes.
#include <algorithm>

#include <dmbus/dm/notification.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <tvrtrace/tvrtrace.h>

#include "bus_internal.h"
#include "listen_bounds.h"
#include "loopback_owner.h"

namespace dmbus::bus {

dmbus_t* contextOf(peer_info_t* peer)
{
    connection_info_t* con = peer ? peer_connection(peer) : nullptr;
    auto* link = dynamic_cast<ContextLink*>(wire::Link::of(con));
    return link ? link->ctx : nullptr;
}

static void announce(BusPeer* bp)
{
    dmbus_t* ctx = bp->ctx;
    if (ctx->peerOpened)
        ctx->peerOpened(ctx, bp->peer, ctx->peerData);
}

BusPeer* busPeer(peer_info_t* peer, bool create)
{
    if (!peer)
        return nullptr;
    auto* bp = static_cast<BusPeer*>(peer_getProtocolData(peer));
    if (bp || !create || !peerUsable(peer))
        return bp;
    dmbus_t* ctx = contextOf(peer);
    if (!ctx)
        return nullptr;
    bool client = peer_isClient(peer);
    if (client && !trustedPeer(peer)) {
        peer_close(peer);
        return nullptr;
    }
    bp = new BusPeer;
    bp->ctx = ctx;
    bp->peer = peer;
    bp->client = client;
    if (!peer_setProtocolData(peer, bp)) {
        delete bp;
        return nullptr;
    }
    ctx->peers.push_back(bp);
    return bp;
}

bool sendFrame(peer_info_t* peer, std::string_view frame)
{
    if (!peerUsable(peer) || !busPeer(peer, true))
        return false;
    return wire::sendFrame(peer, frame);
}

bool sendWritten(peer_info_t* peer, wire::Writer& w, const wire::Header& h)
{
    if (!peerUsable(peer) || !busPeer(peer, true))
        return false;
    return wire::sendFrame(peer, w, h);
}

bool sendEmpty(peer_info_t* peer, int type, uint32_t id)
{
    if (!peerUsable(peer) || !busPeer(peer, true))
        return false;
    return wire::sendEmpty(peer, type, id);
}

static void dropPeer(BusPeer* bp)
{
    dmbus_t* ctx = bp->ctx;
    std::erase(ctx->peers, bp);
    delete bp;
}

// False for a message whose body passed the frame check but does not
// decode (a value that does not fit its declared type): a hostile or broken
// peer, ended like one that sends a malformed frame.
static bool handleMessage(BusPeer* bp, dmbus_message_t* msg)
{
    dmbus_t* ctx = bp->ctx;
    // A request's body is checked as it is decoded to be served, a reply's
    // as it is decoded for its request; one that goes elsewhere is checked
    // first, as the link would have.
    if (msg->unchecked && (ctx->msgHandler || bp->gone || (msg->h.type == dmbus_msg_reply && !bp->pending.count(msg->h.id))) &&
        !wire::checkLeft(msg))
        return false;
    if (ctx->msgHandler && ctx->msgHandler(ctx, bp->peer, msg, ctx->msgData))
        return true;
    if (bp->gone)
        return true;
    switch (msg->h.type) {
    case dmbus_msg_request:
        return serveRequest(bp, msg);
    case dmbus_msg_reply:
        return clientReply(bp, msg);
    case dmbus_msg_done:
        clientDone(bp, msg->h.id);
        break;
    case dmbus_msg_cancel:
        clientCancel(bp, msg->h.id, true);
        break;
    case dmbus_msg_close:
        serveClose(bp, msg->h.id);
        break;
    case dmbus_msg_notification: {
        bool verdict = awaitsVerdict(ctx, bp->peer);
        if (ctx->handlers.notify || verdict) {
            notification_t* n = dmbus_message_notification(msg);
            if (!n)
                return false;
            if (verdict && notification_type(n) == notify_application_verdict)
                noteVerdict(ctx, n);
            if (ctx->handlers.notify)
                ctx->handlers.notify(ctx, bp->peer, n);
        }
        break;
    }
    default:
        break;
    }
    return true;
}

// BusPeers are freed only when no dispatch of theirs is running.
static int g_dispatching = 0;
static std::vector<BusPeer*> g_doomed;

static void reap()
{
    if (g_dispatching)
        return;
    std::vector<BusPeer*> doomed;
    doomed.swap(g_doomed);
    for (BusPeer* bp : doomed)
        dropPeer(bp);
}

}  // namespace dmbus::bus

using namespace dmbus::bus;

bool ContextLink::message(peer_info_t* peer, dmbus_message_t* msg)
{
    BusPeer* bp = busPeer(peer, true);
    if (!bp || bp->gone)
        return false;
    g_dispatching++;
    bool ok = guard(false, [&] { return handleMessage(bp, msg); });
    g_dispatching--;
    reap();
    return ok;
}

// A TCP peer on a loopback address is a local user, charged as the owner of
// its socket as one at the local socket is (root and our own user
// reserved), not as an address every local user shares; one whose owner
// cannot be found shares one principal with the others of its kind.
void ContextLink::chargePeer(peer_info_t* peer)
{
    Link::chargePeer(peer);
    peer_principal_t who{};
    if (peer_isClient(peer) || !peer_getPrincipal(peer, &who) ||
        (who.kind != peer_principal_ipv4 && who.kind != peer_principal_ipv6))
        return;
    uint32_t uid = 0;
    switch (loopbackOwner(peer_getFd(peer), &uid)) {
    case Loopback::remote:
        return;
    case Loopback::owned:
        who = {peer_principal_uid, dmbus::wire::reservedUser(uid) ? PEER_PRINCIPAL_RESERVED : 0u, uid};
        break;
    case Loopback::unknown:
        who = kUnknownLoopback;
        break;
    }
    peer_setPrincipal(peer, &who);
}

// Accepted and connected peers start the same way.
bool ContextLink::opened(peer_info_t* peer)
{
    // One that came to a listen socket takes a place there first; refused,
    // it is closed before anybody hears of it.
    if (!peer_isClient(peer) && !listenBounds(ctx).admit(peer))
        return false;
    BusPeer* bp = busPeer(peer, true);
    if (!bp)
        return false;
    announce(bp);
    return true;
}

bool ContextLink::accepting(peer_info_t* peer)
{
    auto* bp = static_cast<BusPeer*>(peer_getProtocolData(peer));
    if (bp && !bp->client && bp->served.size() >= bp->subscriptions + kServedPerPeer)
        return false;
    return Link::accepting(peer);
}

void ContextLink::closed(peer_info_t* peer)
{
    if (ctx->listen)
        ctx->listen->leave(peer);
    auto* bp = static_cast<BusPeer*>(peer_getProtocolData(peer));
    if (!bp)
        return;
    peer_setProtocolData(peer, nullptr);
    bp->gone = true;
    g_dispatching++;
    peerGone(bp);
    dmbus_t* ctx = bp->ctx;
    if (!ctx->destroying)
        systemBusLost(ctx, peer);
    if (ctx->peerClosed && !ctx->destroying)
        ctx->peerClosed(ctx, peer, ctx->peerData);
    g_dispatching--;
    g_doomed.push_back(bp);
    reap();
}
