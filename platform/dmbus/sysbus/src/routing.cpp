// Requests go to the server of their first path element under an id of the
// router's; replies, done and cancel come back under the caller's id.
#include <string>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/utils/error.h>

#include "group.h"
#include "route_key.h"
#include "router.h"
#include "wire_send.h"

namespace sysbus {

namespace wire = dmbus::wire;

void Router::request(PeerState* from, dmbus_message_t* msg)
{
    wire::RequestHead view;
    if (!wire::requestHead(msg, view))
        return;
    uint32_t id = dmbus_message_id(msg);
    if (from->routes.count(id)) {
        // As a server does: the first keeps the id, the newcomer is refused.
        answerError(from, msg, dmbus_error_invalid_request, "request id in use", false);
        return;
    }
    uint32_t type = view.type;
    if (type == wire::kRequestOpenSession) {
        openSession(from, view, id);
        return;
    }
    // Whatever the caller wrote, the servers see who it is; only a process
    // of root or of our own user (the D-Bus bridge) may ask for another.
    bool behalf = (dmbus_message_flags(msg) & DMBUS_WIRE_FLAG_ON_BEHALF) && privileged(from);
    uint32_t uid = behalf ? dmbus_message_uid(msg) : from->uid;
    dmbus_message_setIdentity(msg, uid, from->pid);
    dmbus_message_setFlags(msg, behalf ? DMBUS_WIRE_FLAG_ON_BEHALF : 0);
    if (behalf) {
        TRACE_INFO("Request %u of pid %u made for uid %u", id, from->pid, uid);
        if (refusedPastShare(from, msg, uid))
            return;
    }

    uint32_t attrs = view.attrs;
    TRACE_INFO("Request %u of pid %u: type %u, path \"%.*s\", attributes 0x%x", id, from->pid, type,
               int(view.path.size()), view.path.data(), attrs);
    bool slash = (attrs & wire::kAttrSlashSeparator) != 0;
    RouteKey key = type == wire::kRequestFind ? keyOfFind(view.path, view.pattern, slash) : keyOfPath(view.path, slash);

    auto route = std::make_unique<Route>();
    route->client = from;
    route->id = id;
    route->subscription = (attrs & wire::kNotifyAll) != 0;
    route->uid = uid;
    if (!admitSubscription(route.get(), msg))
        return;

    switch (key.target) {
    case Target::root:
        if (type == wire::kRequestGet && view.depth == 0 && !route->subscription)
            answerRoot(from, msg, attrs);
        else if (type == wire::kRequestGet)
            fanOut(from, msg, std::move(route));
        else
            answerError(from, msg, dmbus_error_not_found, "no object at the root", true);
        return;
    case Target::fanout:
        fanOut(from, msg, std::move(route));
        return;
    case Target::name:
        break;
    }

    PeerState* server = registry_.find(key.name, key.alt);
    if (!server) {
        std::string name(key.name);
        TRACE_INFO("No server for %s (request %u of pid %u)", name.c_str(), id, from->pid);
        answerError(from, msg, dmbus_error_not_found, name.c_str(), true);
        return;
    }
    Route* r = addRoute(from, std::move(route));
    // Identical subscriptions of one user share one at the host.
    bool sent = r->subscription && (type == wire::kRequestGet || type == wire::kRequestFind)
                    ? joinGroup(r, server, msg)
                    : toServer(r, server, msg, false);
    if (!sent) {
        dropRoute(r);
        dmbus_message_setId(msg, id);
        answerError(from, msg, dmbus_error_not_connected, std::string(key.name).c_str(), true);
    }
}

uint32_t Router::newId(PeerState* server)
{
    // Below bit 31, which marks the ids a process gives its own requests.
    for (;;) {
        uint32_t id = server->nextId++;
        if (server->nextId >= 0x80000000u)
            server->nextId = 1;
        if (!server->legs.count(id))
            return id;
    }
}

bool Router::forward(Route* route, PeerState* server, dmbus_message_t* msg)
{
    auto leg = std::make_unique<Leg>();
    leg->route = route;
    route->legs.reserve(route->legs.size() + 1);
    if (!sendLeg(leg.get(), server, msg))
        return false;
    route->legs.push_back(std::move(leg));
    return true;
}

bool Router::sendLeg(Leg* leg, PeerState* server, dmbus_message_t* msg)
{
    uint32_t id = newId(server);
    // Room for the entry before the send, so that it cannot fail after.
    if (float(server->legs.size() + 1) > server->legs.max_load_factor() * float(server->legs.bucket_count()))
        server->legs.reserve(server->legs.size() + 1);
    if (!dmbus_message_setId(msg, id) || !dmbus_message_send(server->peer, msg))
        return false;
    leg->id = id;
    leg->server = server;
    server->legs.emplace(id, leg);
    return true;
}

void Router::reply(PeerState* server, dmbus_message_t* msg)
{
    auto it = server->legs.find(dmbus_message_id(msg));
    if (it == server->legs.end())
        return;  // late: the caller gave the request up
    Leg* leg = it->second;
    Route* route = leg->route;
    if (!route) {
        // An open group's subscription: its routes get it in turn.
        groupNotify(leg->group, msg);
        return;
    }
    PeerState* client = route->client;
    dmbus_message_setId(msg, route->id);
    size_t len = 0;
    dmbus_message_frame(msg, &len);
    if (!roomFor(client, len))
        return;
    if (route->subscription && route->doneSent) {
        // A notification: a subscriber that lags gets the newest values.
        bool stored = false;
        if (!held(client, route, msg, stored))
            return;
        if (stored) {
            watchOutput(client);
            return;
        }
    }
    // The answer goes on in the buffer it came in.
    peer_info_t* to = direct(client);
    outputFor(client, route->uid, len);
    wire::relay(to, msg);
    // Answers count against their user's share until they have left.
    if (leg->underWay)
        charge(client, leg->share, len);
    watchOutput(client);
}

void Router::legDone(PeerState* server, uint32_t id)
{
    auto it = server->legs.find(id);
    if (it == server->legs.end())
        return;
    Leg* leg = it->second;
    leg->done = true;
    settleLeg(leg);
    Route* route = leg->route;
    if (!route)
        return;  // an open group's subscription: done long ago
    // A plain request is over at its server; a subscription stays open there.
    if (!route->subscription) {
        server->legs.erase(it);
        leg->server = nullptr;
    } else if (leg->group) {
        // The group's subscription opened, or a joining route's get is over.
        if (leg->group->founder == route)
            groupOpened(leg);
        else
            groupJoined(leg);
        return;
    }
    finishIfComplete(route);
}

void Router::finishIfComplete(Route* route)
{
    if (route->doneSent || route->pending() > 0)
        return;
    route->doneSent = true;
    route->client->waiting--;
    sendEmpty(direct(route->client), dmbus_msg_done, route->id);
    if (!route->subscription)
        dropRoute(route);
}

void Router::legCancelled(Leg* leg, bool serverGone)
{
    if (leg->group && groupCancelled(leg, serverGone))
        return;
    Route* route = leg->route;
    PeerState* server = leg->server ? leg->server : leg->target;
    if (leg->server) {
        leg->server->legs.erase(leg->id);
        leg->server = nullptr;
    }
    settleLeg(leg);
    if (!route->fanout) {
        // The caller's request ends as its server ended it.
        sendEmpty(direct(route->client), dmbus_msg_cancel, route->id);
        dropRoute(route);
        return;
    }
    // Fan-out: the others go on; the caller learns which one failed.
    if (!leg->done) {
        std::string info = server && !server->app().empty() ? server->app() : std::string("server");
        info += serverGone ? " went away" : " cancelled the request";
        writeErrorItem(direct(route->client), route->id, dmbus_error_request_cancelled, info.c_str());
    }
    std::erase_if(route->legs, [leg](const std::unique_ptr<Leg>& l) { return l.get() == leg; });
    if (route->legs.empty() && route->subscription) {
        if (!route->doneSent)
            sendEmpty(direct(route->client), dmbus_msg_done, route->id);
        sendEmpty(direct(route->client), dmbus_msg_cancel, route->id);
        dropRoute(route);
        return;
    }
    finishIfComplete(route);
}

void Router::clientClose(PeerState* client, uint32_t id)
{
    auto it = client->routes.find(id);
    if (it != client->routes.end())
        closeRoute(it->second.get());
}

void Router::closeRoute(Route* route)
{
    for (auto& leg : route->legs) {
        PeerState* server = leg->server;
        if (!server)
            continue;
        sendEmpty(server->peer, dmbus_msg_close, leg->id);
        server->legs.erase(leg->id);
        leg->server = nullptr;
    }
    dropRoute(route);
}

void Router::dropRoute(Route* route)
{
    if (route->group)
        leaveGroup(route);
    if (!route->doneSent)
        route->client->waiting--;
    uncount(route);
    for (auto& leg : route->legs) {
        if (leg->server) {
            leg->server->legs.erase(leg->id);
            leg->server = nullptr;
        }
        settleLeg(leg.get());
    }
    route->client->routes.erase(route->id);  // frees the route
}

}  // namespace sysbus
