// Data-model changes to the served requests that subscribed to them.
#include <memory>
#include <string>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/notification.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>
#include <dmbus/sl/protocol.h>

#include "context_notify.h"
#include "heap_trim.h"

namespace dmbus::bus {

// The kind of change (SubIndex) a notification type is.
static int kindOf(uint32_t type)
{
    switch (type) {
    case notify_value_changed: return 0;
    case notify_object_added: return 1;
    case notify_object_deleted: return 2;
    default: return 3;
    }
}

static std::string pathOf(const object_t* obj, uint32_t flags)
{
    std::string out;
    if (char* p = object_pathChar(obj, flags)) {
        out = p;
        free(p);
    }
    return out;
}

// What a served subscription keeps: the request, its index entries, its
// texts, with their map and list nodes.
static size_t keptBy(const request_t* req)
{
    return sizeof(_request_t) + sizeof(Subscription) + req->path.capacity() + 64;
}

// Its peer holds it, for the buffer budget: a peer that makes more than
// the budget allows is the one closed.
static void account(request_t* req, bool add)
{
    BusPeer* bp = req->from;
    if (!bp || bp->gone)
        return;
    size_t bytes = keptBy(req);
    bp->subscriptionBytes = add ? bp->subscriptionBytes + bytes : bp->subscriptionBytes - bytes;
    bp->subscriptions = add ? bp->subscriptions + 1 : bp->subscriptions - 1;
    peer_holdBytes(bp->peer, bp->subscriptionBytes);
}

bool subscribe(request_t* req, object_t* obj)
{
    if (req->sub || !req->servedCtx)
        return true;
    auto sub = std::make_unique<Subscription>();
    sub->req = req;
    sub->depth = req->depth;
    req->servedCtx->subscriptions.add(sub.get(), pathOf(obj, path_attr_index_notation), req->attrs);
    req->sub = sub.release();
    account(req, true);
    return true;
}

void unsubscribe(request_t* req)
{
    if (!req->sub)
        return;
    account(req, false);
    if (req->servedCtx)
        req->servedCtx->subscriptions.remove(req->sub);
    delete req->sub;
    req->sub = nullptr;
    if (!req->servedCtx)
        return;
    // Many subscribers gone (a router restart, users that left): what
    // they held goes back to the system, not only to the heap.
    static wire::HeapRelease heap;
    heap.afterPass(req->servedCtx->subscriptions.size());
}

static void deliver(request_t* req, object_t* obj, parameter_t* param, notification_t* n)
{
    uint32_t type = notification_type(n);
    uint32_t uid = req->uid;
    // Only what the subscriber may read reaches it.
    if (type == notify_object_deleted) {
        if (!object_canRead(object_parent(obj), uid))
            return;
    } else if (!object_canRead(obj, uid)) {
        return;
    }
    if (param && !parameter_canReadValue(param, uid))
        return;
    peer_info_t* peer = req->peer;
    if (dmbus_replyBegin(peer, req, 0)) {
        dmbus_writeNotification(peer, req, n);
        bool update = !(req->attrs & request_notify_no_object_updates) &&
                      (type == notify_value_changed || type == notify_object_added);
        if (update)
            dmbus_writeObject(peer, req, obj, 0, req->attrs & ~request_get_hierarchical);
        dmbus_replyEnd(peer, req);
    }
}

bool subscriptionNotify(datamodel_t* dm, object_t* obj, parameter_t* param, notification_t* n)
{
    auto* ctx = static_cast<dmbus_t*>(datamodel_userData(dm));
    if (!ctx || !obj || !n || ctx->subscriptions.empty())
        return true;
    return guard(true, [&] {
        std::string path = notification_type(n) == notify_object_deleted
                               ? std::string()
                               : pathOf(obj, path_attr_index_notation);
        if (notification_type(n) == notify_object_deleted) {
            // The instance is on its way out: its template's path and index.
            path = pathOf(object_parent(obj), path_attr_index_notation);
            if (!path.empty())
                path += '.';
            path += std::to_string(object_index(obj));
        }
        std::vector<request_t*> subs;
        ctx->subscriptions.match(path, kindOf(notification_type(n)), subs);
        // Held: a delivery may end another subscription.
        for (request_t* req : subs)
            req->hold++;
        for (request_t* req : subs) {
            if (!req->ended)
                deliver(req, obj, param, n);
            releaseRequest(req);
        }
        return true;
    });
}

}  // namespace dmbus::bus
