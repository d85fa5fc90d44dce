// Each user's share of each server. What one user has under way at one
// server is bounded, summed over all the user's connections: a few
// requests forwarded and not answered yet, and the bytes of their answers
// that wait unread at the user's clients. Past either, the user's further
// requests for that server are parked here, and its clients take turns
// when room comes back; other users' requests are forwarded at once, so
// nobody waits behind another user's queue, only behind the few requests
// of each that the server has. A server's output queue is the server's
// (its bytes are reserved, as its user's): users' requests go into it only
// while it is short, the users whose next request waits for room taking
// turns, so that what waits for a server stays parked here, in its user's
// bytes. Servers are never held back: their answers are read as they come.
// Root and the bus's own user are the system itself and have no share
// (their requests may wait on each other, and go straight to the queue).
#include <algorithm>
#include <new>
#include <string>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>

#include "message.h"
#include "router.h"
#include "wire_send.h"

namespace sysbus {

namespace {

// Requests of one user under way at one server.
constexpr size_t kShareRequests = 2;
// Answer bytes of one user from one server waiting at its clients.
constexpr size_t kShareBytes = size_t(4) << 20;
// Emptied shares kept for reuse.
constexpr size_t kSpareShares = 64;

bool empty(const Share* sh)
{
    return sh->underWay == 0 && sh->buffered == 0 && sh->turn.empty();
}

// Gets, finds and sessions change no model: they add nothing to a fan-out.
bool changesModel(const dmbus::wire::RequestHead& head)
{
    return head.type != dmbus::wire::kRequestGet && head.type != dmbus::wire::kRequestFind &&
           head.type != dmbus::wire::kRequestOpenSession;
}

bool changesModel(const dmbus_message_t* msg)
{
    dmbus::wire::RequestHead head;
    return !dmbus::wire::requestHead(msg, head) || changesModel(head);
}


}  // namespace

Share* Router::findShare(PeerState* server, uint32_t uid)
{
    if (privilegedUid(uid))
        return nullptr;
    auto key = std::make_pair(static_cast<const PeerState*>(server), uid);
    auto it = shares_.find(key);
    if (it != shares_.end())
        return lastShare_ = it->second.get();
    if (spareShares_.empty()) {
        it = shares_.emplace(key, std::make_unique<Share>()).first;
    } else {
        ShareMap::node_type node = std::move(spareShares_.back());
        spareShares_.pop_back();
        node.key() = key;
        it = shares_.insert(std::move(node)).position;
    }
    Share* sh = it->second.get();
    sh->uid = uid;
    sh->server = server;
    // A request made for a user with no connection of its own (on its
    // behalf) leaves no share behind once nothing comes of it.
    auto u = users_.find(uid);
    sh->kept = u != users_.end() && u->second.connections > 0;
    if (!sh->kept)
        markDue(sh);  // dropped after the pass if nothing comes of it
    return lastShare_ = sh;
}

bool Router::hasRoom(const Share* sh) const
{
    return sh->underWay < kShareRequests && sh->buffered < kShareBytes;
}

bool Router::reservedWaits(const PeerState* server, const dmbus_message_t* msg) const
{
    if (!fanBehind(server))
        return false;
    dmbus::wire::RequestHead head;
    if (!dmbus::wire::requestHead(msg, head))
        return reservedBehind(server, false);
    return changesModel(head) && reservedBehind(server, head.type == dmbus::wire::kRequestSet);
}

bool Router::waitsForFanout(const PeerState* server, const dmbus_message_t* msg) const
{
    return fanBehind(server) && changesModel(msg);
}

bool Router::roomIn(Share* sh)
{
    if (hasRoom(sh))
        return true;
    if (sh->buffered < kShareBytes)
        return false;
    settleAll();
    if (hasRoom(sh))
        return true;
    if (sh->buffered >= kShareBytes && !chargesWatched_) {
        // Until the bytes leave: their clients' drained outputs settle them.
        TRACE_INFO("uid %u has %zu bytes of answers from %s unread: its requests there wait until they are read",
                   sh->uid, sh->buffered, sh->server ? sh->server->app().c_str() : "a server gone");
        chargesWatched_ = true;
        for (PeerState* c : charged_)
            peer_notifyDrained(c->peer, true);
    }
    return false;
}

void Router::settleAll()
{
    for (size_t i = 0; i < charged_.size();) {
        PeerState* c = charged_[i];
        settleCharges(c);
        if (!c->load || c->load->charges.empty()) {
            charged_.erase(charged_.begin() + long(i));
            rest(c);
        } else {
            i++;
        }
    }
    if (charged_.empty())
        chargesWatched_ = false;
}

bool Router::toServer(Route* route, PeerState* server, dmbus_message_t* msg, bool fanout)
{
    if (privilegedUid(route->uid)) {
        if (reservedWaits(server, msg)) {
            waitForFanout(route, server, msg, fanout);
            return true;
        }
        return forward(route, server, msg);
    }
    Share* sh = shareOf(server, route->uid);
    if (!sh || (sh->turn.empty() && roomIn(sh) && !waitsForFanout(server, msg) && serverTakes(server))) {
        if (!forward(route, server, msg))
            return false;
        if (sh) {
            Leg* leg = route->legs.back().get();
            leg->share = sh;
            leg->underWay = true;
            sh->underWay++;
        }
        return true;
    }
    if (route->uid != route->client->uid && refusedOnBehalf(route, server, fanout))
        return true;
    // A fan-out's request goes on to the other servers: this one keeps a copy.
    MessagePtr kept(fanout ? dmbus_message_copy(msg) : dmbus::wire::takeMessage(msg));
    if (!kept)
        throw std::bad_alloc();
    park(route, server, sh, std::move(kept));
    return true;
}

bool Router::refusedOnBehalf(Route* route, PeerState* server, bool fanout)
{
    auto u = users_.find(route->uid);
    if (u == users_.end() || u->second.parkedBytes < kUserParked)
        return false;
    // Its sender serves every caller it speaks for: holding its connection
    // back for this user would hold all the others, so the request is
    // refused instead, and the sender tells its caller why.
    PeerState* c = route->client;
    if (refusals_.say(route->uid, Refusal::parked))
        TRACE_WARNING("Request %u of pid %u uid %u made for uid %u refused: uid %u has %zu bytes of requests waiting, "
                      "the most one user may have (%zu)",
                      route->id, c->pid, c->uid, route->uid, route->uid, u->second.parkedBytes, kUserParked);
    std::string info = "uid " + std::to_string(route->uid) + " has " + std::to_string(u->second.parkedBytes) +
                       " bytes of requests waiting in the router, the most one user may have (" +
                       std::to_string(kUserParked) + ", fixed)";
    if (fanout) {
        // The others are asked: the caller learns which one was not.
        info += "; not sent to " + (server->app().empty() ? std::string("a server") : server->app());
        writeErrorItem(direct(c), route->id, dmbus_error_out_of_range, info.c_str());
        return true;
    }
    writeErrorItem(direct(c), route->id, dmbus_error_out_of_range, info.c_str());
    sendEmpty(direct(c), dmbus_msg_done, route->id);
    refused_ = route;  // gone: its caller must not touch it
    dropRoute(route);
    return true;
}

bool Router::refusedPastShare(PeerState* from, dmbus_message_t* msg, uint32_t uid)
{
    if (uid == from->uid || privilegedUid(uid))
        return false;
    peer_principal_t who{peer_principal_uid, 0, uid};
    size_t held = 0, share = 0;
    if (!peer_principalShare(from->peer, &who, &held, &share) || !share || held < share)
        return false;
    size_t budget = connection_bufferBudget(con_);
    if (refusals_.say(uid, Refusal::share))
        TRACE_WARNING("Request %u of pid %u uid %u made for uid %u refused: uid %u holds %zu bytes in the router, "
                      "past its share (%zu) of the buffer budget (%zu)",
                      dmbus_message_id(msg), from->pid, from->uid, uid, uid, held, share, budget);
    std::string info = "uid " + std::to_string(uid) + " holds " + std::to_string(held) +
                       " bytes in the router, past its share (" + std::to_string(share) +
                       ") of the buffer budget (" + std::to_string(budget) + ", dmbus_sysbus -b)";
    answerError(from, msg, dmbus_error_out_of_range, info.c_str(), true);
    return true;
}

void Router::holdOutputFor(PeerState* c, uint32_t uid, size_t len)
{
    peer_principal_t who{peer_principal_uid, 0, uid};
    peer_holdOutputFor(c->peer, &who, len);
}

std::unique_ptr<Leg> Router::parkedLeg(Route* route, PeerState* server, Share* sh, MessagePtr msg)
{
    auto leg = std::make_unique<Leg>();
    leg->route = route;
    leg->target = server;
    leg->share = sh;
    leg->parkedBytes = sizeof(dmbus_message_t) + msg->cap;
    leg->parked = std::move(msg);
    route->legs.reserve(route->legs.size() + 1);
    return leg;
}

void Router::holdParked(Route* route, std::unique_ptr<Leg> leg)
{
    PeerState* c = route->client;
    PeerLoad& l = *c->load;  // made when it parked
    l.parkedBytes += leg->parkedBytes;
    parkedAll_ += leg->parkedBytes;
    if (route->uid != c->uid)
        keepFor(c, route->uid, leg->parkedBytes, 0);
    // Charged to the user it is made for, whoever sent it.
    if (!privilegedUid(route->uid))
        users_[route->uid].parkedBytes += leg->parkedBytes;
    route->legs.push_back(std::move(leg));
    holdBytes(c);
}

void Router::park(Route* route, PeerState* server, Share* sh, MessagePtr msg)
{
    PeerState* c = route->client;
    PeerLoad& l = loadOf(c);
    std::unique_ptr<Leg> leg = parkedLeg(route, server, sh, std::move(msg));
    l.waitsIn.reserve(l.waitsIn.size() + 1);
    l.parked.push_back(leg.get());
    if (std::find(l.waitsIn.begin(), l.waitsIn.end(), sh) == l.waitsIn.end()) {
        try {
            sh->turn.push_back(c);
        } catch (...) {
            l.parked.pop_back();
            throw;
        }
        l.waitsIn.push_back(sh);
    }
    TRACE_INFO("Request %u of pid %u waits: uid %u has %zu requests and %zu bytes of answers under way at %s",
               route->id, c->pid, sh->uid, sh->underWay, sh->buffered, server->app().c_str());
    holdParked(route, std::move(leg));
    // It may wait only for the server's queue: then it takes its turn there.
    markDue(sh);
}

void Router::waitForFanout(Route* route, PeerState* server, dmbus_message_t* msg, bool fanout)
{
    MessagePtr kept(fanout ? dmbus_message_copy(msg) : dmbus::wire::takeMessage(msg));
    if (!kept)
        throw std::bad_alloc();
    PeerState* c = route->client;
    PeerLoad& l = loadOf(c);
    std::unique_ptr<Leg> leg = parkedLeg(route, server, nullptr, std::move(kept));
    l.parked.reserve(l.parked.size() + 1);
    fanWaits_.push_back(leg.get());
    l.parked.push_back(leg.get());
    TRACE_INFO("Request %u of pid %u waits: notifications pending near their total, %s behind", route->id, c->pid,
               server->app().c_str());
    holdParked(route, std::move(leg));
}

void Router::releaseFanWaits()
{
    fanWaitsDue_ = false;
    // In order: one to a host still past waits, and so do the later ones
    // to that host.
    std::vector<const PeerState*> full;
    for (size_t i = 0; i < fanWaits_.size();) {
        Leg* leg = fanWaits_[i];
        PeerState* server = leg->target;
        bool waits = std::find(full.begin(), full.end(), server) != full.end();
        if (!waits && reservedWaits(server, leg->parked.get())) {
            full.push_back(server);
            waits = true;
        }
        if (waits) {
            i++;
            continue;
        }
        MessagePtr msg = std::move(leg->parked);
        unpark(leg, msg.get());  // leaves fanWaits_
        if (!sendLeg(leg, server, msg.get()))
            legCancelled(leg, true);  // its server is on its way out
    }
}

void Router::unpark(Leg* leg, const dmbus_message_t* sent)
{
    Route* route = leg->route;
    PeerState* c = route->client;
    PeerLoad& l = *c->load;  // made when it parked
    // A founder's request that held its group's key: the group copies it
    // now, counted to the route as a sent founder's key is.
    size_t key = leg->holdsKey ? ownKey(leg, leg->parked ? leg->parked.get() : sent) : 0;
    if (key && route->counted) {
        route->heldBytes += key;
        l.subscriptionBytes += key;
        keepFor(c, route, key, 0);
    }
    std::erase(l.parked, leg);
    if (!leg->share)
        std::erase(fanWaits_, leg);
    l.parkedBytes -= leg->parkedBytes;
    parkedAll_ -= leg->parkedBytes;
    uint32_t uid = leg->route->uid;
    if (uid != c->uid)
        keepFor(c, uid, 0, leg->parkedBytes);
    if (!privilegedUid(uid)) {
        auto u = users_.find(uid);
        if (u != users_.end()) {
            u->second.parkedBytes -= leg->parkedBytes;
            u->second.unread = u->second.unread && u->second.parkedBytes >= kUserParked;
            if (u->second.unused())
                users_.erase(u);  // made for a user with no connection of its own
        }
    }
    leg->parkedBytes = 0;
    leg->parked.reset();
    leg->target = nullptr;
    holdBytes(c);
}

void Router::releaseLeg(Leg* leg)
{
    if (leg->parked)
        unpark(leg);
    if (leg->underWay) {
        leg->underWay = false;
        leg->share->underWay--;
        touched(leg->share);
    }
}

void Router::markDue(Share* sh)
{
    if (sh->due)
        return;
    due_.push_back(sh);
    sh->due = true;
}

bool Router::pumpOne(Share* sh, bool fed)
{
    if (sh->turn.empty() || !sh->server || !roomIn(sh))
        return false;
    PeerState* c = sh->turn.front();
    auto mine = [sh](const Leg* l) { return l->share == sh; };
    // A client in a turn has its load (its place in the turn is on it).
    std::vector<Leg*>& parked = c->load->parked;
    auto it = std::find_if(parked.begin(), parked.end(), mine);
    if (it != parked.end()) {
        // The user's turn stops at a change while the host's fan-out is
        // behind: logResized marks the share due once it caught up.
        if (waitsForFanout(sh->server, (*it)->parked.get()))
            return false;
        if (fed ? peer_outputPending(sh->server->peer) >= kServerFeed : !serverTakes(sh->server)) {
            waitForServer(sh);
            return false;
        }
    }
    sh->turn.pop_front();
    if (it != parked.end()) {
        Leg* leg = *it;
        PeerState* server = sh->server;
        MessagePtr msg = std::move(leg->parked);
        unpark(leg, msg.get());
        if (sendLeg(leg, server, msg.get())) {
            leg->underWay = true;
            sh->underWay++;
        } else {
            legCancelled(leg, true);  // its server is on its way out
        }
    }
    if (std::find_if(parked.begin(), parked.end(), mine) != parked.end()) {
        sh->turn.push_back(c);
    } else {
        std::erase(c->load->waitsIn, sh);
        rest(c);
    }
    return true;
}

void Router::waitForServer(Share* sh)
{
    if (sh->feeding)
        return;
    PeerState* server = sh->server;
    if (!server->feedTurn)
        server->feedTurn = std::make_unique<std::deque<Share*>>();
    server->feedTurn->push_back(sh);
    sh->feeding = true;
    // Its queue is not short, so it goes empty some time: then the next.
    peer_notifyDrained(server->peer, true);
}

void Router::feedServer(PeerState* server)
{
    while (server->feedTurn && peer_outputPending(server->peer) < kServerFeed) {
        std::deque<Share*>& turn = *server->feedTurn;
        Share* sh = turn.front();
        turn.pop_front();
        sh->feeding = false;
        if (turn.empty())
            server->feedTurn.reset();
        // One request each, then the next user's; a share that has no room
        // now or waits for the fan-out comes back when it is due.
        if (pumpOne(sh, true) && !sh->turn.empty())
            waitForServer(sh);
        else if (!sh->turn.empty())
            markDue(sh);
    }
}

void Router::leaveFeedTurn(Share* sh)
{
    if (!sh->feeding)
        return;
    sh->feeding = false;
    PeerState* server = sh->server;
    if (!server || !server->feedTurn)
        return;
    std::erase(*server->feedTurn, sh);
    if (server->feedTurn->empty())
        server->feedTurn.reset();
}

void Router::pumpDue()
{
    while (!due_.empty()) {
        pumping_.swap(due_);
        for (Share* sh : pumping_) {
            sh->due = false;
            pump(sh);
        }
        for (Share* sh : pumping_) {
            if (sh->due || sh->kept || !empty(sh))
                continue;
            if (!sh->server) {
                std::erase_if(retired_, [sh](const std::unique_ptr<Share>& r) { return r.get() == sh; });
                continue;
            }
            if (lastShare_ == sh)
                lastShare_ = nullptr;
            leaveFeedTurn(sh);
            ShareMap::node_type node = shares_.extract({sh->server, sh->uid});
            if (spareShares_.size() < kSpareShares) {
                node.mapped()->turn.clear();
                spareShares_.push_back(std::move(node));
            }
        }
        pumping_.clear();
    }
}

void Router::charge(PeerState* c, Share* sh, size_t bytes)
{
    uint64_t sent = peer_outputSent(c->peer);
    uint64_t end = sent + peer_outputPending(c->peer);
    std::vector<PeerState::Charge>& charges = loadOf(c).charges;
    if (charges.size() == 1 && charges[0].end <= sent) {
        // The usual case: the one answer before has left; its charge
        // becomes this one's.
        PeerState::Charge& ch = charges[0];
        Share* was = ch.share;
        was->buffered -= ch.bytes;
        sh->buffered += bytes;
        touched(was);  // it may have room for a request that waits
        ch = {sh, end, bytes};
        return;
    }
    if (charges.empty()) {
        charged_.push_back(c);
        if (chargesWatched_)
            peer_notifyDrained(c->peer, true);
    } else if (charges.front().end <= sent) {
        // Earlier answers that left since: they give their room back now,
        // and c stays listed for the new one.
        settleCharges(c, sent);
    }
    if (!charges.empty() && charges.back().share == sh) {
        charges.back().end = end;
        charges.back().bytes += bytes;
    } else {
        charges.push_back({sh, end, bytes});
    }
    sh->buffered += bytes;
}

void Router::settleCharges(PeerState* c, uint64_t sent)
{
    if (!c->load)
        return;
    std::vector<PeerState::Charge>& charges = c->load->charges;
    size_t settled = 0;
    for (; settled < charges.size() && charges[settled].end <= sent; settled++) {
        PeerState::Charge& ch = charges[settled];
        ch.share->buffered -= ch.bytes;
        touched(ch.share);
    }
    charges.erase(charges.begin(), charges.begin() + long(settled));
}

void Router::serverGone(PeerState* server)
{
    auto first = shares_.lower_bound({server, 0});
    std::vector<Leg*> waiting;
    for (auto it = first; it != shares_.end() && it->first.first == server;) {
        Share* sh = it->second.get();
        for (PeerState* c : sh->turn) {
            for (Leg* leg : c->load->parked)
                if (leg->share == sh)
                    waiting.push_back(leg);
            std::erase(c->load->waitsIn, sh);
        }
        sh->turn.clear();
        sh->feeding = false;
        sh->server = nullptr;
        sh->kept = false;
        if (lastShare_ == sh)
            lastShare_ = nullptr;
        retired_.push_back(std::move(it->second));
        markDue(sh);
        it = shares_.erase(it);
    }
    server->feedTurn.reset();
    for (Leg* leg : fanWaits_)
        if (leg->target == server)
            waiting.push_back(leg);
    // Their callers learn that the server went, as for requests it had.
    for (Leg* leg : waiting)
        legCancelled(leg, true);
}

void Router::clientGone(PeerState* c)
{
    if (PeerLoad* l = c->load.get()) {
        for (const PeerState::Charge& ch : l->charges) {
            ch.share->buffered -= ch.bytes;
            touched(ch.share);
        }
        l->charges.clear();
        for (Share* sh : l->waitsIn) {
            std::erase(sh->turn, c);
            markDue(sh);
        }
        l->waitsIn.clear();
    }
    std::erase(charged_, c);
    std::erase(lagging_, c);
    leave(c);
}

void Router::releaseShares(uint32_t uid)
{
    for (auto& [key, sh] : shares_) {
        if (key.second == uid && sh->kept) {
            sh->kept = false;
            markDue(sh.get());
        }
    }
}

void Router::holdBytes(PeerState* c)
{
    const PeerLoad* l = c->load.get();
    peer_holdBytes(c->peer, l ? l->parkedBytes - l->behalfBytes + storeBytes(c) + l->subscriptionBytes : 0);
}

void Router::keepFor(PeerState* c, uint32_t uid, size_t add, size_t sub)
{
    PeerLoad& l = loadOf(c);
    auto it = std::find_if(l.behalf.begin(), l.behalf.end(), [uid](const auto& e) { return e.first == uid; });
    if (it == l.behalf.end())
        it = l.behalf.insert(it, {uid, 0});
    it->second = it->second + add - sub;
    l.behalfBytes = l.behalfBytes + add - sub;
    // Its user's bytes in the buffer budget, wherever they wait.
    peer_principal_t who{peer_principal_uid, privilegedUid(uid) ? PEER_PRINCIPAL_RESERVED : 0u, uid};
    peer_holdBytesFor(c->peer, &who, it->second);
    if (!it->second)
        l.behalf.erase(it);
}

}  // namespace sysbus
