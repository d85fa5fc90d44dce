// Data-model changes to the served requests that subscribed to them.
#include <string>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/notification.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "context_notify.h"

namespace dmbus::bus {

static uint32_t bitFor(uint32_t type)
{
    switch (type) {
    case notify_value_changed: return request_notify_value_changed;
    case notify_object_added: return request_notify_object_added;
    case notify_object_deleted: return request_notify_object_deleted;
    default: return request_notify_custom;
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

// Levels of path below base, or -1 when path is not base or below it.
static long levelsBelow(const std::string& base, const std::string& path)
{
    std::string_view rest;
    if (base.empty()) {
        rest = path;
    } else {
        if (path.compare(0, base.size(), base) != 0)
            return -1;
        if (path.size() == base.size())
            return 0;
        if (path[base.size()] != '.')
            return -1;
        rest = std::string_view(path).substr(base.size() + 1);
    }
    if (rest.empty())
        return 0;
    long n = 1;
    for (char c : rest)
        n += c == '.';
    return n;
}

bool subscribe(request_t* req, object_t* obj)
{
    if (req->subscribed || !req->servedCtx)
        return true;
    req->subBase = pathOf(obj, path_attr_index_notation);
    req->servedCtx->subscriptions.push_back(req);
    req->subscribed = true;
    return true;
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
        uint32_t bit = bitFor(notification_type(n));
        std::string path = notification_type(n) == notify_object_deleted
                               ? std::string()
                               : pathOf(obj, path_attr_index_notation);
        if (notification_type(n) == notify_object_deleted) {
            // The instance is on its way out: its template's path and index.
            path = pathOf(object_parent(obj), path_attr_index_notation);
            path += (path.empty() ? "" : ".") + std::to_string(object_index(obj));
        }
        std::vector<request_t*> subs = ctx->subscriptions;
        for (request_t* req : subs) {
            if (!(req->attrs & bit) || req->ended)
                continue;
            long below = levelsBelow(req->subBase, path);
            if (below < 0 || (req->depth != 0xFFFFFFFFu && uint64_t(below) > req->depth))
                continue;
            deliver(req, obj, param, n);
        }
        return true;
    });
}

}  // namespace dmbus::bus
