// Client requests: sending, and the replies, dones and cancels that come back.
#include <dmbus/sl/peer.h>

#include "bus_internal.h"

using namespace dmbus;
using namespace dmbus::bus;

// Shared by every context in the process: ids count on across all of them.
static uint32_t g_nextId = 0;

// Client ids have the top bit set and a 31-bit counter below it that wraps past 0 to 1: after
// 0x7FFFFFFF the next id is 0x80000001, so 0x80000000 is never used.
static uint32_t newId()
{
    g_nextId = (g_nextId + 1) & 0x7FFFFFFFu;
    if (g_nextId == 0)
        g_nextId = 1;
    return 0x80000000u | g_nextId;
}

bool dmbus_sendRequest(dmbus_t* dmbus, peer_info_t* dest, request_t* req)
{
    // Only a client-side request of a valid type that has not been sent or destroyed may go out.
    if (!dmbus || !req || req->side != request_t::Side::client || req->sent || req->destroyed ||
        req->type == request_type_invalid)
        return invalid();
    return guard(false, [&] {
        peer_info_t* to = dest ? dest : dmbus_systemBus(dmbus, true);
        if (!to) {
            dmbus_error = dmbus_error_not_connected;
            return false;
        }
        if (contextOf(to) != dmbus)
            return invalid();
        BusPeer* bp = busPeer(to, true);
        if (!bp)
            return false;
        uint32_t id = newId();
        // After a wrap, ids still open on this peer are skipped.
        while (bp->pending.count(id))
            id = newId();
        wire::Header h;
        h.type = dmbus_msg_request;
        h.id = id;
        // No pid: the router stamps the one the kernel vouches for, and a
        // server asks the kernel about a direct peer.
        if (req->onBehalf) {
            h.flags = DMBUS_WIRE_FLAG_ON_BEHALF;
            h.uid = req->uid;
        }
        wire::Writer w;
        req->id = id;
        encodeRequest(w, req);
        // An encoding too large for the writer sends nothing, and the request stays unsent.
        if (w.overflow()) {
            dmbus_error = dmbus_error_out_of_range;
            return false;
        }
        if (!sendWritten(to, w, h))
            return false;
        // Only once the frame went out is the request marked sent and kept in the peer's pending
        // map under its id.
        req->sent = true;
        req->ctx = dmbus;
        req->sentOn = bp;
        bp->pending[id] = req;
        return true;
    });
}

request_t* dmbus_getPendingRequest(peer_info_t* peer, uint32_t id)
{
    if (!peer) {
        invalid();
        return nullptr;
    }
    BusPeer* bp = busPeer(peer, false);
    if (!bp) {
        dmbus_error = dmbus_error_not_found;
        return nullptr;
    }
    auto it = bp->pending.find(id);
    if (it == bp->pending.end()) {
        dmbus_error = dmbus_error_not_found;
        return nullptr;
    }
    return it->second;
}

namespace dmbus::bus {

static request_t* pending(BusPeer* bp, uint32_t id)
{
    auto it = bp->pending.find(id);
    return it == bp->pending.end() ? nullptr : it->second;
}

bool clientReply(BusPeer* bp, dmbus_message_t* msg)
{
    // A reply to an id no longer pending is dropped without ending the peer.
    request_t* req = pending(bp, msg->h.id);
    if (!req)
        return true;  // late: the request is gone
    reply_t* in = dmbus_message_reply(msg);
    if (!in)
        return false;
    // If no reply can be made, the message's items are dropped but the peer is kept.
    if (!req->reply && !(req->reply = reply_create()))
        return true;
    // Move the message's items over.
    while (reply_item_t* item = in->head) {
        in->head = item->next;
        in->count--;
        req->reply->append(item);
    }
    in->tail = nullptr;
    req->reply->error = in->error;
    if (!req->onReply || reply_isEmpty(req->reply))
        return true;  // they wait for the done handler; nothing new to tell
    // The hold keeps the request alive if the handler destroys it; releaseRequest frees it
    // afterwards.
    req->hold++;
    req->onReply(req, bp->ctx, bp->peer, req->data);
    // Each item reaches a reply handler once.
    if (!req->destroyed && req->reply)
        reply_clear(req->reply);
    releaseRequest(req);
    return true;
}

void clientDone(BusPeer* bp, uint32_t id)
{
    request_t* req = pending(bp, id);
    if (!req)
        return;
    req->doneSeen = true;
    // A request with notify bits stays pending after its done.
    if (!req->notifyBits()) {
        bp->pending.erase(id);
        req->sentOn = nullptr;
    }
    if (!req->onDone)
        return;
    req->hold++;
    req->onDone(req, bp->ctx, bp->peer, req->data);
    releaseRequest(req);
}

void clientCancel(BusPeer* bp, uint32_t id, bool runHandler)
{
    request_t* req = pending(bp, id);
    if (!req)
        return;
    // A cancel always removes the request from pending; its handler runs only when asked.
    bp->pending.erase(id);
    req->sentOn = nullptr;
    if (!runHandler || !req->onCancel)
        return;
    req->hold++;
    req->onCancel(req, req->data);
    releaseRequest(req);
}

}  // namespace dmbus::bus
