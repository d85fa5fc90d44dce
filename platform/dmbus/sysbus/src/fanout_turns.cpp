// A group's notifications go to its routes. A small group with nothing
// pending gets each at once; otherwise it goes to the group's log and the
// routes get it in slices: each pass of the loop sends at most kPassSends
// notifications, the users with groups pending taking turns of kTurnSends,
// so that one user's thousands of subscribers cost another user's request
// or notification at most a slice, never the whole fan-out. What counts is
// what is sent: a route owed more than its turn has left gets that much,
// and the rest at its group's next turn. A value change that comes while
// the one before for the same parameter was sent to no route yet replaces
// it in the log, as a lagging subscriber's store does (newest value, oldest
// old value, "merged" with their count); any other notification is kept in
// order; a route that is owed several entries for one parameter within a
// run of value changes gets the newest with their count and the oldest old
// value. Each entry is linked to its parameter's entries before and after
// it in its run as it comes, so a route decides what it skips and merges
// by those links, without looking anything up, and a route's cost is that
// of what it is sent. Every route thus ends with the last value and sees
// every change of the tree's shape in order, and a log holds about one
// entry per parameter and slice of its fan-out, however fast the changes
// come. A log past kGroupLogBytes, or the logs of the user holding most
// when all of them pass kFanBytes, go out at once (the subscribers' own
// caps and stores then bound them).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/timer.h>

#include "group.h"
#include "message.h"
#include "router.h"
#include "value_change.h"

namespace sysbus {

namespace wire = dmbus::wire;

namespace {

// A group of at most this many routes with nothing pending sends at once.
constexpr size_t kDirectRoutes = 4;
// Notifications sent per pass of the loop, and per user's turn in it.
constexpr size_t kPassSends = 512;
constexpr size_t kTurnSends = 32;
// A group's log, and all logs together, past which they go out at once.
constexpr size_t kGroupLogBytes = size_t(256) << 10;
constexpr size_t kFanBytes = size_t(8) << 20;
// All logs past which root's and the bus's own changes to a host behind
// wait too, below the total (see kHostBehind): sets past the second.
constexpr size_t kFanReserved = kFanBytes / 4 * 3;
constexpr size_t kFanReservedSets = kFanBytes / 8 * 7;
// A host's logs past which users' requests that may change its model
// wait: they would only add to what its subscribers are owed, so whoever
// floods changes waits for the fan-out. Root's and the bus's own go on
// until all logs pass kFanReserved; then their changes other than sets
// (additions, deletions, calls) wait too, or a root adding as fast as it
// can would take the logs to the total, where a user's logs go out at
// once. Their sets wait only past kFanReservedSets: a value change not yet
// sent merges in place, so a set of a parameter already pending costs
// nothing more, and root's own notifications go on meanwhile. Gets and
// finds add nothing and go on.
constexpr size_t kHostBehind = size_t(64) << 10;

}  // namespace

bool Router::noteTo(Route* r, dmbus_message_t* msg, const Merged* m, bool last)
{
    PeerState* c = r->client;
    dmbus_message_t* out = m && m->msg ? m->msg : msg;
    dmbus_message_setId(out, r->id);
    if (!roomFor(c, out->len))
        return false;
    // A subscriber that lags gets the newest values, merged in its store.
    dmbus_message_setId(msg, r->id);
    bool stored = false;
    if (!held(c, r, msg, stored, m ? m->count : 1, m ? m->firstOld : nullptr, !last))
        return false;
    if (!stored) {
        outputFor(c, r->uid, out->len);
        if (last)
            wire::relay(c->peer, out);
        else
            dmbus_message_send(c->peer, out);
    }
    watchOutput(c);
    return true;
}

void Router::groupNotify(Group* g, dmbus_message_t* msg)
{
    if (!g->queued && g->routes.size() <= kDirectRoutes) {
        g->busy++;
        for (size_t i = 0; i < g->routes.size(); i++)
            noteTo(g->routes[i], msg, nullptr, i + 1 == g->routes.size());
        g->busy--;
        if (g->dead)
            closeGroup(g);
        return;
    }
    ValueChange vc;
    bool change = readValueChange(msg, 0, vc);
    FanUser& u = fanUsers_[g->uid];
    auto it = change ? g->latest.find(vc.key) : g->latest.end();
    if (it != g->latest.end() && it->second >= g->maxCursor) {
        // Sent to no route yet: the newest value takes its place.
        LogEntry& e = g->log[size_t(it->second - g->front)];
        MessagePtr kept(wire::takeMessage(msg));
        if (!kept)
            throw std::bad_alloc();
        size_t was = e.bytes;
        e.bytes = sizeof(LogEntry) + sizeof(dmbus_message_t) + kept->cap + e.key.size() + e.firstOld.size();
        e.msg = std::move(kept);
        e.merged++;
        e.mergedMsg.reset();
        e.carriedMsg.reset();
        e.carriedFrom = kNoEntry;
        logResized(g, &u, e.bytes, was);
    } else {
        LogEntry e;
        if (change) {
            e.firstOld = oldValueOf(msg, vc);
            e.key = std::move(vc.key);
        }
        e.msg.reset(wire::takeMessage(msg));
        if (!e.msg)
            throw std::bad_alloc();
        e.bytes = sizeof(LogEntry) + sizeof(dmbus_message_t) + e.msg->cap + e.key.size() + e.firstOld.size();
        uint64_t number = g->end();
        if (!change) {
            g->latest.clear();  // what follows is not merged across it
        } else if (it != g->latest.end()) {
            // Some route had the one before: both stay, linked.
            LogEntry& p = g->log[size_t(it->second - g->front)];
            p.next = number;
            e.prev = it->second;
            e.before = p.before + p.merged;
            it->second = number;
        } else {
            g->latest.emplace(e.key, number);
        }
        logResized(g, &u, e.bytes, 0);
        g->log.push_back(std::move(e));
        queueGroup(g);
    }
    // The caps count the entry just made or grown: a larger value merged
    // in takes room as a new entry does.
    if (g->logBytes > kGroupLogBytes) {
        TRACE_INFO("Notifications pending for uid %u in one subscription at %s hold %zu bytes, past %zu: sent at once",
                   g->uid, g->server->app().c_str(), g->logBytes, kGroupLogBytes);
        flushGroup(g);
    } else if (fanBytes_ > kFanBytes) {
        // The user holding most pays: its groups go out now.
        auto most = std::max_element(fanUsers_.begin(), fanUsers_.end(), [](const auto& a, const auto& b) {
            return a.second.logBytes < b.second.logBytes;
        });
        if (!g->dead && most != fanUsers_.end()) {
            TRACE_INFO("Notifications pending for uid %u hold %zu bytes of %zu: sent at once", most->first,
                       most->second.logBytes, fanBytes_);
            std::deque<Group*> due = most->second.due;
            for (Group* d : due)
                flushGroup(d);
        }
    }
}

namespace {

// The frame of msg standing for `count` changes from firstOld on, as a
// message (NULL when it cannot be made: msg then goes as it is).
MessagePtr mergedMessage(const dmbus_message_t* msg, uint32_t count, const std::string& firstOld)
{
    std::string frame = mergedFrame(msg, count, firstOld);
    dmbus_message_t* m = nullptr;
    if (frame.empty() || wire::parseFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &m) <= 0)
        return nullptr;
    return MessagePtr(m);
}

}  // namespace

size_t Router::deliverTo(Group* g, Route* r, size_t limit)
{
    size_t sent = 0;
    while (sent < limit) {
        if (r->cursor >= r->walkEnd) {
            // A walk of what the log holds now: what r skips and merges in
            // it stays so over the turns it takes, whatever comes meanwhile.
            if (r->cursor >= g->end())
                break;
            r->walkFrom = r->cursor;
            r->walkEnd = g->end();
        }
        uint64_t n = r->cursor++;
        LogEntry& e = g->log[size_t(n - g->front)];
        // A value change that a newer one of its parameter follows in the
        // walk is not sent on its own: the newer one goes with their count
        // and the oldest old value, as r's store would merge them.
        if (e.next < r->walkEnd)
            continue;
        uint64_t first = n;
        while (g->log[size_t(first - g->front)].prev != kNoEntry &&
               g->log[size_t(first - g->front)].prev >= r->walkFrom)
            first = g->log[size_t(first - g->front)].prev;
        Merged m{e.merged, &e.firstOld, nullptr};
        if (first != n) {
            const LogEntry& f = g->log[size_t(first - g->front)];
            m.count = uint32_t(std::min<uint64_t>(e.before + e.merged - f.before, std::numeric_limits<uint32_t>::max()));
            m.firstOld = &f.firstOld;
            if (e.carriedFrom != first) {
                e.carriedMsg = mergedMessage(e.msg.get(), m.count, f.firstOld);
                e.carriedFrom = first;
            }
            m.msg = e.carriedMsg.get();
        }
        if (m.count > 1 && !m.msg) {
            if (!e.mergedMsg)
                e.mergedMsg = mergedMessage(e.msg.get(), e.merged, e.firstOld);
            m.msg = e.mergedMsg.get();
        }
        if (!noteTo(r, e.msg.get(), &m, false)) {
            r->cursor = r->walkEnd = g->end();  // closed: nothing more for it
            return sent;
        }
        sent++;
    }
    g->maxCursor = std::max(g->maxCursor, r->cursor);
    return sent;
}

void Router::trimLog(Group* g)
{
    // A route amid a walk merges from where the walk began.
    uint64_t least = g->end();
    for (const Route* r : g->routes)
        least = std::min(least, r->cursor < r->walkEnd ? r->walkFrom : r->cursor);
    FanUser* u = nullptr;
    if (auto it = fanUsers_.find(g->uid); it != fanUsers_.end())
        u = &it->second;
    while (g->front < least) {
        LogEntry& e = g->log.front();
        if (!e.key.empty()) {
            auto it = g->latest.find(e.key);
            if (it != g->latest.end() && it->second == g->front)
                g->latest.erase(it);
        }
        logResized(g, u, 0, e.bytes);
        g->log.pop_front();
        g->front++;
    }
    if (g->log.empty())
        unqueueGroup(g);
}

void Router::flushGroup(Group* g)
{
    g->busy++;
    for (size_t i = 0; i < g->routes.size(); i++)
        deliverTo(g, g->routes[i], SIZE_MAX);
    g->busy--;
    g->pos = 0;
    trimLog(g);
    if (g->dead)
        closeGroup(g);
}

void Router::queueGroup(Group* g)
{
    if (g->queued)
        return;
    FanUser& u = fanUsers_[g->uid];
    bool idle = fanTurn_.empty() && !fanning_;
    if (u.due.empty())
        fanTurn_.push_back(g->uid);
    u.due.push_back(g);
    g->queued = true;
    g->pos = 0;
    if (idle)
        armFanout();
}

void Router::unqueueGroup(Group* g)
{
    if (!g->queued)
        return;
    g->queued = false;
    auto it = fanUsers_.find(g->uid);
    if (it == fanUsers_.end())
        return;
    std::erase(it->second.due, g);
    if (it->second.due.empty() && !fanning_) {
        std::erase(fanTurn_, g->uid);
        if (!it->second.logBytes)
            fanUsers_.erase(it);
    }
}

void Router::fanoutPass()
{
    // One pass of the fan-out per pass of the loop: its timer's, when it
    // has one armed (the catch-up after a pass calls too).
    if (fanArmed_)
        return;
    // Users are dropped from the turn and the table here only.
    fanning_ = true;
    size_t budget = kPassSends;
    size_t sent = 0;
    while (budget && !fanTurn_.empty()) {
        uint32_t uid = fanTurn_.front();
        fanTurn_.pop_front();
        auto it = fanUsers_.find(uid);
        if (it == fanUsers_.end())
            continue;
        FanUser& u = it->second;
        size_t turn = std::min(kTurnSends, budget);
        while (turn && !u.due.empty()) {
            Group* g = u.due.front();
            g->busy++;
            while (turn && g->pos < g->routes.size()) {
                Route* r = g->routes[g->pos];
                size_t n = deliverTo(g, r, turn);
                // A route owed more than the turn had left stays next.
                if (r->cursor >= g->end())
                    g->pos++;
                // A route with nothing owed costs a send: the pass's walk
                // of routes is bounded too.
                size_t cost = std::max<size_t>(1, n);
                turn -= std::min(turn, cost);
                budget -= std::min(budget, cost);
                sent += n;
            }
            g->busy--;
            if (g->dead) {
                closeGroup(g);  // leaves u.due
                continue;
            }
            if (g->pos < g->routes.size())
                break;  // its turn is over mid-round
            // A round is over: what every route had goes; another round
            // for what came meanwhile.
            g->pos = 0;
            trimLog(g);
            if (g->queued && u.due.size() > 1) {
                u.due.pop_front();
                u.due.push_back(g);
            }
        }
        if (!u.due.empty())
            fanTurn_.push_back(uid);
        else if (!u.logBytes)
            fanUsers_.erase(it);
    }
    fanning_ = false;
    if (sent > fanPassMost_) {
        fanPassMost_ = sent;
        TRACE_INFO("Most notifications sent in one pass of the fan-out: %zu", sent);
    }
    // Users whose groups left the turn meanwhile.
    std::erase_if(fanTurn_, [this](uint32_t uid) {
        auto it = fanUsers_.find(uid);
        if (it == fanUsers_.end())
            return true;
        if (!it->second.due.empty())
            return false;
        if (!it->second.logBytes)
            fanUsers_.erase(it);
        return true;
    });
    // More to send: the loop comes back at once, after what waits.
    if (!fanTurn_.empty())
        armFanout();
}

void Router::armFanout()
{
    if (!fanTimer_) {
        fanTimer_ = dmbus_timer_create();
        if (!fanTimer_)
            return;  // the next catch-up after a pass sends it
        dmbus_timer_setHandler(fanTimer_, onFanoutTimer);
        dmbus_timer_setUserData(fanTimer_, this);
    }
    fanArmed_ = dmbus_timer_start(fanTimer_, 0);
}

void Router::logResized(Group* g, FanUser* u, size_t add, size_t sub)
{
    g->logBytes = g->logBytes + add - sub;
    if (u)
        u->logBytes = u->logBytes + add - sub;
    size_t before = fanBytes_;
    fanBytes_ = fanBytes_ + add - sub;
    auto below = [&](size_t mark) { return before > mark && fanBytes_ <= mark; };
    if (!fanWaits_.empty() && (below(kFanReserved) || below(kFanReservedSets)))
        fanWaitsDue_ = true;
    const PeerState* server = g->server;
    auto it = hostLogs_.try_emplace(server, 0).first;
    bool was = it->second > kHostBehind;
    it->second = it->second + add - sub;
    bool now = it->second > kHostBehind;
    if (!it->second)
        hostLogs_.erase(it);
    if (was == now)
        return;
    if (now) {
        behindHosts_++;
        TRACE_INFO("Notifications pending at %s hold more than %zu bytes: users' changes to it wait",
                   server->app().c_str(), kHostBehind);
        return;
    }
    behindHosts_--;
    // Caught up: the changes that waited go on, root's in order, the
    // users' in turn.
    if (!fanWaits_.empty())
        fanWaitsDue_ = true;
    for (auto s = shares_.lower_bound({server, 0u}); s != shares_.end() && s->first.first == server; ++s)
        if (!s->second->turn.empty())
            markDue(s->second.get());
}

bool Router::reservedBehind(const PeerState* server, bool set) const
{
    return fanBytes_ > (set ? kFanReservedSets : kFanReserved) && fanBehind(server);
}

bool Router::hostBehind(const PeerState* server) const
{
    auto it = hostLogs_.find(server);
    return it != hostLogs_.end() && it->second > kHostBehind;
}

void Router::onFanoutTimer(dmbus_timer_t*, void* self)
{
    auto* router = static_cast<Router*>(self);
    router->fanArmed_ = false;
    try {
        router->fanoutPass();
    } catch (const std::exception&) {
        TRACE_ERROR("Out of memory while sending notifications");
    }
}

}  // namespace sysbus
