// Subscriptions per user: a subscription stays open at the router and at
// its host until its client closes it or goes, so the ones open for one
// user, over all its connections, are bounded. Past the bound the
// subscriber gets an error item naming the limit, and a done. What each
// keeps in the router counts in its client's held bytes, so the buffer
// budget bounds them all, root's included; one made on a user's behalf (by
// the D-Bus bridge) counts to that user instead, as its parked requests do.
#include <string>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/utils/error.h>

#include "router.h"
#include "wire_send.h"

namespace sysbus {

namespace {

// A subscription's route and its leg, with their map entries.
constexpr size_t kSubscriptionBytes = sizeof(Route) + sizeof(Leg) + 96;

}  // namespace

bool Router::admitSubscription(Route* route, dmbus_message_t* msg)
{
    if (!route->subscription || privilegedUid(route->uid) || !limits_.userSubscriptions)
        return true;
    auto it = users_.find(route->uid);
    size_t open = it == users_.end() ? 0 : it->second.subscriptions;
    if (open < limits_.userSubscriptions)
        return true;
    PeerState* from = route->client;
    if (refusals_.say(route->uid, Refusal::subscription))
        TRACE_WARNING("Subscription %u of pid %u uid %u refused: uid %u has %zu subscriptions, the most one user may "
                      "have",
                      route->id, from->pid, from->uid, route->uid, open);
    std::string info = "uid " + std::to_string(route->uid) + " has " + std::to_string(open) +
                       " subscriptions, the most one user may have";
    answerError(from, msg, dmbus_error_out_of_range, info.c_str(), true);
    return false;
}

Route* Router::addRoute(PeerState* from, std::unique_ptr<Route> route)
{
    Route* r = route.get();
    from->routes.emplace(r->id, std::move(route));
    from->waiting++;
    if (r->subscription) {
        r->counted = true;
        if (!privilegedUid(r->uid))
            users_[r->uid].subscriptions++;
        loadOf(from).subscriptionBytes += kSubscriptionBytes;
        keepFor(from, r, kSubscriptionBytes, 0);
        holdBytes(from);
    }
    return r;
}

void Router::uncount(Route* route)
{
    if (!route->counted)
        return;
    route->counted = false;
    PeerState* c = route->client;
    c->load->subscriptionBytes -= kSubscriptionBytes + route->heldBytes;  // made when it was counted
    keepFor(c, route, 0, kSubscriptionBytes + route->heldBytes);
    route->heldBytes = 0;
    holdBytes(c);
    rest(c);
    if (privilegedUid(route->uid))
        return;
    auto it = users_.find(route->uid);
    if (it == users_.end())
        return;
    it->second.subscriptions--;
    forgetIfUnused(route->uid);
}

}  // namespace sysbus
