// Identical subscriptions of one user to one host share one subscription
// there: the same request body for the same user gives the same initial
// answer and the same notifications, the host checking the same rights.
// The first route's request opens the host's subscription and gets its
// initial answer; a route that comes later gets its own initial answer
// from a get of the same body without the notification bits, sent once
// the host's subscription is open (so the host made it before), and is
// attached when that answer is complete: it gets only the notifications
// that came after it. Routes that come while it opens wait for it. When
// the first route goes before it is open, the next one waiting opens it
// again; when the last route goes, the host's subscription is closed.
// A host's work per change is thus one notification per distinct
// subscription, whatever the number of subscribers; fanout_turns.cpp
// sends them on. Distinct ones (another depth, other attributes) cost the
// host each: once users other than root and the bus's own hold
// kHostGroups distinct subscriptions at one host, a user holding its share
// of them (kHostGroups over the users holding any there) gets no more.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/utils/error.h>

#include "group.h"
#include "message.h"
#include "router.h"
#include "wire_send.h"

namespace sysbus {

namespace wire = dmbus::wire;

namespace {

// Distinct subscriptions of users at one host past which a user over its
// share gets no more.
constexpr size_t kHostGroups = 512;

std::string_view bodyOf(const dmbus_message_t* msg)
{
    return {msg->frame() + DMBUS_WIRE_HEADER_SIZE, msg->len - DMBUS_WIRE_HEADER_SIZE};
}

// The group of a request: its server, user, flags and body (a view of msg).
GroupKey groupKey(const PeerState* server, uint32_t uid, const dmbus_message_t* msg)
{
    return {server, uid, msg->h.flags, bodyOf(msg)};
}

// The subscription request msg as a plain get (or find) of the same body:
// the initial answer of a route joining an open group. NULL when the body
// does not read.
MessagePtr initialGet(const dmbus_message_t* msg)
{
    wire::Reader r = wire::bodyReader(msg);
    const uint8_t* base = r.at();
    uint32_t n = 0, type = 0, depth = 0, attrs = 0;
    std::string_view path;
    if (!r.arr(n) || !r.u32(type) || !r.str(path) || !r.u32(depth))
        return nullptr;
    size_t at = size_t(r.at() - base);
    if (!r.u32(attrs))
        return nullptr;
    size_t after = size_t(r.at() - base);
    const char* body = msg->frame() + DMBUS_WIRE_HEADER_SIZE;
    size_t bodyLen = msg->len - DMBUS_WIRE_HEADER_SIZE;
    wire::Writer w;
    w.u(attrs & ~wire::kNotifyAll);
    std::string_view packed = w.buffer().substr(DMBUS_WIRE_HEADER_SIZE);
    std::string frame;
    frame.reserve(msg->len + packed.size());
    frame.append(DMBUS_WIRE_HEADER_SIZE, '\0');
    frame.append(body, at);
    frame.append(packed);
    frame.append(body + after, bodyLen - after);
    wire::putHeader(reinterpret_cast<uint8_t*>(frame.data()), uint32_t(frame.size() - 4), msg->h);
    dmbus_message_t* out = nullptr;
    if (wire::parseFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &out) <= 0 || !out)
        return nullptr;
    return MessagePtr(out);
}

}  // namespace

bool Router::joinGroup(Route* r, PeerState* server, dmbus_message_t* msg)
{
    GroupKey key = groupKey(server, r->uid, msg);
    size_t body = key.body.size();
    auto it = groups_.find(key);
    if (it == groups_.end()) {
        if (!privilegedUid(r->uid) && !hostRoom(r, server))
            return true;  // refused, and answered
        auto made = std::make_unique<Group>();
        made->body.assign(key.body);
        key.body = made->body;
        it = groups_.emplace(key, std::move(made)).first;
        Group* g = it->second.get();
        g->self = it;
        g->server = server;
        g->uid = r->uid;
        if (!privilegedUid(r->uid)) {
            HostGroups& h = hostGroups_[server];
            h.total++;
            h.byUser[r->uid]++;
            g->counted = true;
        }
        g->founder = r;
        r->group = g;
        refused_ = nullptr;
        if (!toServer(r, server, msg, false))
            return false;  // the caller drops the route, and the group with it
        if (refused_ == r)
            return true;  // refused for its user, answered and dropped with the group
        Leg* leg = r->legs.back().get();
        leg->group = g;
        if (leg->parked) {
            // Parked, its request holds the key's bytes, in its user's
            // parked bytes: the group keeps no copy of them meanwhile.
            keyBody(g, leg->parked.get());
            leg->holdsKey = true;
            g->keyIn = leg;
            return true;
        }
        // What the route keeps: its part of the group's key.
        r->heldBytes += body;
        loadOf(r->client).subscriptionBytes += body;
        keepFor(r->client, r, body, 0);
        holdBytes(r->client);
        return true;
    }
    // What the route keeps: its request while it waits, then its part of
    // the group's key.
    r->heldBytes += body;
    loadOf(r->client).subscriptionBytes += body;
    keepFor(r->client, r, body, 0);
    holdBytes(r->client);
    Group* g = it->second.get();
    r->group = g;
    if (!g->open) {
        MessagePtr kept(wire::takeMessage(msg));
        if (!kept)
            throw std::bad_alloc();
        g->waiting.emplace_back(r, std::move(kept));
        return true;
    }
    sendJoin(r, MessagePtr(dmbus_message_copy(msg)));
    return true;
}

void Router::keyBody(Group* g, const dmbus_message_t* msg)
{
    auto node = groups_.extract(g->self);
    node.key().body = msg ? bodyOf(msg) : std::string_view(g->body);
    g->self = groups_.insert(std::move(node)).position;
    if (msg)
        std::string().swap(g->body);
}

size_t Router::ownKey(Leg* leg, const dmbus_message_t* msg)
{
    Group* g = leg->group;
    leg->holdsKey = false;
    g->keyIn = nullptr;
    g->body.assign(bodyOf(msg));
    keyBody(g, nullptr);
    return g->body.size();
}

bool Router::hostRoom(Route* r, PeerState* server)
{
    auto h = hostGroups_.find(server);
    if (h == hostGroups_.end() || h->second.total < kHostGroups)
        return true;
    auto mine = h->second.byUser.find(r->uid);
    size_t held = mine == h->second.byUser.end() ? 0 : mine->second;
    size_t share = std::max<size_t>(1, kHostGroups / std::max<size_t>(1, h->second.byUser.size()));
    if (held < share)
        return true;
    const std::string& app = server->app();
    if (refusals_.say(r->uid, Refusal::subscription))
        TRACE_WARNING("Subscription %u of pid %u uid %u refused: uid %u has %zu distinct subscriptions at %s, its "
                      "share while users hold %zu there",
                      r->id, r->client->pid, r->client->uid, r->uid, held, app.c_str(), h->second.total);
    std::string info = "uid " + std::to_string(r->uid) + " has " + std::to_string(held) +
                       " distinct subscriptions at " + (app.empty() ? std::string("its host") : app) +
                       ", its share while users hold " + std::to_string(h->second.total) + " there";
    writeErrorItem(direct(r->client), r->id, dmbus_error_out_of_range, info.c_str());
    sendEmpty(direct(r->client), dmbus_msg_done, r->id);
    dropRoute(r);
    return false;
}

void Router::sendJoin(Route* r, MessagePtr msg)
{
    Group* g = r->group;
    MessagePtr get = msg ? initialGet(msg.get()) : nullptr;
    refused_ = nullptr;
    if (get && toServer(r, g->server, get.get(), false)) {
        if (refused_ == r)
            return;  // refused for its user, answered and dropped
        r->legs.back()->group = g;
        g->joiners.push_back(r);
        return;
    }
    std::string info = g->server->app().empty() ? std::string("server") : g->server->app();
    writeErrorItem(direct(r->client), r->id, dmbus_error_not_connected, info.c_str());
    sendEmpty(direct(r->client), dmbus_msg_done, r->id);
    dropRoute(r);
}

void Router::groupOpened(Leg* leg)
{
    Group* g = leg->group;
    Route* f = leg->route;
    auto it = std::find_if(f->legs.begin(), f->legs.end(), [leg](const auto& l) { return l.get() == leg; });
    g->leg = std::move(*it);
    f->legs.erase(it);
    leg->route = nullptr;
    g->founder = nullptr;
    g->open = true;
    f->cursor = g->end();
    g->maxCursor = std::max(g->maxCursor, f->cursor);
    g->routes.push_back(f);
    finishIfComplete(f);
    // Those that came meanwhile get their initial answers now that the
    // host has the subscription.
    while (!g->waiting.empty() && !g->dead) {
        auto [r, msg] = std::move(g->waiting.front());
        g->waiting.pop_front();
        sendJoin(r, std::move(msg));
    }
}

void Router::groupJoined(Leg* leg)
{
    Group* g = leg->group;
    Route* r = leg->route;
    if (leg->server) {
        leg->server->legs.erase(leg->id);
        leg->server = nullptr;
    }
    std::erase_if(r->legs, [leg](const auto& l) { return l.get() == leg; });
    std::erase(g->joiners, r);
    r->cursor = g->end();
    g->maxCursor = std::max(g->maxCursor, r->cursor);
    g->routes.push_back(r);
    finishIfComplete(r);
}

bool Router::groupCancelled(Leg* leg, bool serverGone)
{
    Group* g = leg->group;
    if (leg != g->leg.get() && !(leg->route && leg->route == g->founder))
        return false;  // a joining route's get: that route alone ends
    // The host ended the subscription: every route of the group ends as a
    // single subscriber's would, after what is pending for it.
    if (leg->server) {
        leg->server->legs.erase(leg->id);
        leg->server = nullptr;
    }
    settleLeg(leg);
    std::vector<Route*> all;
    if (g->founder)
        all.push_back(g->founder);
    for (auto& [r, msg] : g->waiting)
        all.push_back(r);
    g->founder = nullptr;
    g->waiting.clear();
    g->busy++;
    for (Route* r : g->routes)
        deliverTo(g, r, SIZE_MAX);
    all.insert(all.end(), g->routes.begin(), g->routes.end());
    all.insert(all.end(), g->joiners.begin(), g->joiners.end());
    g->routes.clear();
    g->pos = 0;
    g->joiners.clear();
    for (Route* r : all) {
        r->group = nullptr;
        sendEmpty(direct(r->client), dmbus_msg_cancel, r->id);
        if (serverGone)
            dropRoute(r);
        else
            closeRoute(r);
    }
    g->busy--;
    g->dead = true;
    closeGroup(g);
    return true;
}

void Router::leaveGroup(Route* r)
{
    Group* g = r->group;
    r->group = nullptr;
    if (g->founder == r) {
        // Its request goes with it (closed, or ended by the host): the
        // next one waiting opens the host's subscription instead, and its
        // bytes counted while it waited stand for the key now.
        if (Leg* leg = g->keyIn; leg && !g->waiting.empty())
            ownKey(leg, leg->parked.get());
        g->founder = nullptr;
        while (!g->waiting.empty() && !g->founder) {
            auto [next, msg] = std::move(g->waiting.front());
            g->waiting.pop_front();
            g->founder = next;
            refused_ = nullptr;
            if (toServer(next, g->server, msg.get(), false)) {
                if (refused_ == next)
                    return;  // refused for its user: dropped, its leaving saw to the rest
                next->legs.back()->group = g;
                break;
            }
            g->founder = nullptr;
            next->group = nullptr;
            std::string info = g->server->app().empty() ? std::string("server") : g->server->app();
            writeErrorItem(direct(next->client), next->id, dmbus_error_not_connected, info.c_str());
            sendEmpty(direct(next->client), dmbus_msg_done, next->id);
            dropRoute(next);
        }
    } else if (r->doneSent) {
        auto it = std::find(g->routes.begin(), g->routes.end(), r);
        if (it != g->routes.end()) {
            size_t at = size_t(it - g->routes.begin());
            g->routes.erase(it);
            if (at < g->pos)
                g->pos--;
        }
    } else {
        auto w = std::find_if(g->waiting.begin(), g->waiting.end(), [r](const auto& e) { return e.first == r; });
        if (w != g->waiting.end())
            g->waiting.erase(w);
        else
            std::erase(g->joiners, r);
    }
    if (g->empty())
        closeGroup(g);
}

void Router::closeGroup(Group* g)
{
    if (g->busy) {
        g->dead = true;
        return;
    }
    if (Leg* leg = g->leg.get(); leg && leg->server) {
        sendEmpty(leg->server->peer, dmbus_msg_close, leg->id);
        leg->server->legs.erase(leg->id);
        leg->server = nullptr;
    }
    unqueueGroup(g);
    if (g->keyIn)
        g->keyIn->holdsKey = false;  // its request goes on alone, or goes
    for (Route* r : g->routes)
        r->group = nullptr;
    g->log.clear();
    g->latest.clear();
    auto u = fanUsers_.find(g->uid);
    if (g->logBytes)
        logResized(g, u != fanUsers_.end() ? &u->second : nullptr, 0, g->logBytes);
    if (u != fanUsers_.end() && u->second.due.empty() && !u->second.logBytes && !fanning_)
        fanUsers_.erase(u);
    if (g->counted) {
        auto h = hostGroups_.find(g->server);
        if (h != hostGroups_.end()) {
            h->second.total--;
            auto u = h->second.byUser.find(g->uid);
            if (u != h->second.byUser.end() && --u->second == 0)
                h->second.byUser.erase(u);
            if (!h->second.total)
                hostGroups_.erase(h);
        }
    }
    groups_.erase(g->self);
}

}  // namespace sysbus
