// The bus protocol on the peers of a context's connection: frames in,
// messages dispatched, state dropped when a peer goes.
#include <algorithm>

#include <dmbus/dm/notification.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <tvrtrace/tvrtrace.h>

#include "bus_internal.h"

namespace dmbus::bus {

dmbus_t* contextOf(peer_info_t* peer)
{
    connection_info_t* con = peer ? peer_connection(peer) : nullptr;
    return con ? static_cast<dmbus_t*>(connection_protocolContext(con)) : nullptr;
}

bool peerUsable(peer_info_t* peer)
{
    if (!peer || peer_type(peer) != peer_type_connection || peer_isRaw(peer)) {
        dmbus_error = dmbus_error_not_connected;
        return false;
    }
    return true;
}

bool outputRoom(peer_info_t* peer, size_t len)
{
    if (peer_outputPending(peer) + len <= DMBUS_WIRE_MAX_QUEUED)
        return true;
    TRACE_ERROR("Bus peer %d does not read its output, closing it", peer_getFd(peer));
    peer_close(peer);
    dmbus_error = dmbus_error_connection_closed;
    return false;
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
    bp = new BusPeer;
    bp->ctx = ctx;
    bp->peer = peer;
    bp->client = peer_isClient(peer);
    if (!peer_setProtocolData(peer, bp)) {
        delete bp;
        return nullptr;
    }
    ctx->peers.push_back(bp);
    return bp;
}

bool sendFrame(peer_info_t* peer, const std::string& frame)
{
    if (!peerUsable(peer))
        return false;
    if (frame.size() > DMBUS_WIRE_MAX_FRAME) {
        dmbus_error = dmbus_error_out_of_range;
        return false;
    }
    if (!busPeer(peer, true))
        return false;
    return outputRoom(peer, frame.size()) && peer_write(peer, frame.data(), frame.size());
}

bool sendEmpty(peer_info_t* peer, int type, uint32_t id)
{
    wire::Header h;
    h.type = uint8_t(type);
    h.id = id;
    std::string frame(DMBUS_WIRE_HEADER_SIZE, '\0');
    wire::putHeader(frame, h);
    return sendFrame(peer, frame);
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
    if (ctx->msgHandler && ctx->msgHandler(ctx, bp->peer, msg, ctx->msgData))
        return true;
    if (bp->gone)
        return true;
    switch (msg->h.type) {
    case dmbus_msg_request:
        serveRequest(bp, msg);
        break;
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
    case dmbus_msg_notification:
        if (ctx->handlers.notify) {
            notification_t* n = dmbus_message_notification(msg);
            if (!n)
                return false;
            ctx->handlers.notify(ctx, bp->peer, n);
        }
        break;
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

static bool onReadable(peer_info_t* peer, void*)
{
    return guard(false, [&] {
        BusPeer* bp = busPeer(peer, true);
        if (!bp)
            return false;
        bool ok = true;
        g_dispatching++;
        while (!bp->gone) {
            size_t len = 0;
            const void* data = peer_inputData(peer, &len);
            if (!data || len == 0)
                break;
            dmbus_message_t* raw = nullptr;
            long n = parseFrame(static_cast<const uint8_t*>(data), len, &raw);
            if (n < 0) {
                // A malformed or hostile frame ends this peer and nothing else.
                ok = false;
                break;
            }
            if (n == 0)
                break;
            std::unique_ptr<dmbus_message_t> msg(raw);
            peer_consumeInput(peer, size_t(n));
            if (!handleMessage(bp, msg.get())) {
                ok = false;
                break;
            }
            int t = peer_type(peer);
            if (t == peer_type_deleted || t == peer_type_closed)
                break;
        }
        g_dispatching--;
        reap();
        return ok;
    });
}

// Accepted and connected peers start the same way.
static bool onOpened(peer_info_t* peer, void*)
{
    return guard(false, [&] {
        BusPeer* bp = busPeer(peer, true);
        if (!bp)
            return false;
        announce(bp);
        return true;
    });
}

static void onClosed(peer_info_t* peer, void*)
{
    guard(0, [&] {
        auto* bp = static_cast<BusPeer*>(peer_getProtocolData(peer));
        if (!bp)
            return 0;
        peer_setProtocolData(peer, nullptr);
        bp->gone = true;
        g_dispatching++;
        peerGone(bp);
        dmbus_t* ctx = bp->ctx;
        if (ctx->peerClosed && !ctx->destroying)
            ctx->peerClosed(ctx, peer, ctx->peerData);
        g_dispatching--;
        g_doomed.push_back(bp);
        reap();
        return 0;
    });
}

static const connection_protocol_t kOps = {
    onOpened, onOpened, onReadable, onClosed, nullptr,
};

const connection_protocol_t* protocolOps()
{
    return &kOps;
}

}  // namespace dmbus::bus
