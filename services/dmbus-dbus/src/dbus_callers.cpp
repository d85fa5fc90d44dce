/* The D-Bus callers' bounds and turns (dbus_callers.h). A call taken in is
 * charged to its caller (and its user, once known) until libdbus frees the
 * message: the bridge holds a call exactly while it is not done with it,
 * whichever road the call took (answered, refused, its request closed).
 * Records of callers that left go only at the end of serve(), the one
 * entry that is never called from inside another: nothing walked goes. */
#include "dbus_callers.h"

#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"

#include <dmbus/sl/protocol.h>
#include <dmbus/sl/timer.h>

#include "share.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

/* A message's own share of a call's bytes (its header, libdbus's record
 * and ours), so that a flood of small calls is counted at what it holds. */
constexpr size_t kMessageCost = 1024;
/* One pass converts at most this much (at least one call): a large call
 * ends the pass, and the loop reads and writes before the next. */
constexpr size_t kPassBytes = 1024 * 1024;
constexpr size_t kPassCalls = 64;
/* Replies are handed to libdbus while its queue holds less than this (one
 * larger reply alone): what waits beyond it waits in the callers' own
 * queues, in turn. */
constexpr size_t kFeedBytes = 64 * 1024;
/* A user past its share of replies is asked after again at most this often
 * (its calls wait meanwhile, or are refused once it is known past it). */
constexpr int64_t kRecheckMs = 250;
/* Calls of a user under way before its first reply: what a new user's
 * first calls may add past its share of replies. */
constexpr size_t kFirstCalls = 4;
/* Refusals of a user known past its share of replies are sent to a caller
 * only while the caller's replies not taken stay within this much past it:
 * a caller that reads nothing gets no more of them, only the trace tells,
 * and another caller of its user that reads is told why. */
constexpr size_t kRefusalSlack = 64 * 1024;
/* Pacing: a large call holds the bridge, the router and the host for its
 * copies whatever its turn. A user over its share of the bytes converted
 * lately, while another user calls, gets its next large call only once
 * kPaceFactor times what its last one took has passed (a fifth of the time
 * at most), so the others' calls find the way clear in between. */
constexpr size_t kLargeCall = 64 * 1024;
constexpr int64_t kRecentMs = 1000; /* half-life of the bytes converted; how long a user counts as calling */
constexpr int64_t kPaceFactor = 4;

dbus_int32_t slot = -1;

struct Tally {
    size_t calls = 0;    /* calls not done with */
    size_t waiting = 0;  /* their bytes */
    size_t underWay = 0; /* calls converted, not done with */
    size_t wayBytes = 0; /* their bytes */
};

struct Reply {
    DBusMessage* message = nullptr; /* a reference */
    size_t cost = 0;
};

struct User;

struct Caller {
    std::string name;
    User* user = nullptr; /* once its uid is known */
    Tally t;
    std::deque<DBusMessage*> queue; /* taken in, not converted; a reference each */
    size_t queued = 0;              /* their bytes */
    std::deque<Reply> replies;      /* made, not handed to libdbus */
    size_t replyBytes = 0;          /* their bytes */
    size_t sent = 0;      /* replies handed over that the daemon may still hold */
    uint64_t handed = 0;  /* all reply bytes handed over */
    uint64_t askedAt = 0; /* `handed` when the daemon was last asked */
    int64_t checked = 0;  /* when its answer came */
    bool asking = false;
    bool gone = false;
    bool inTurn = false;
    bool inReplyTurn = false;
    bool held = false;  /* its next call waits for its bounds (said once) */
    bool paced = false; /* its next call waits for its user's pace (said once) */
    size_t notTaken() const { return replyBytes + sent; }
};

struct User {
    uint32_t uid = 0;
    bool reserved = false; /* root and the bridge's own user */
    Tally t;
    size_t notTaken = 0;      /* its callers' replies not yet taken */
    size_t largest = 0;       /* its largest reply: what a call under way may still add */
    size_t awaiting = 0;      /* calls under way that want an answer */
    std::deque<Caller*> turn; /* its callers with queued calls */
    std::deque<Caller*> replyTurn; /* its callers with queued replies */
    size_t callers = 0;
    bool inTurn = false;
    bool inReplyTurn = false;
    bool pastReplies = false; /* the daemon said it holds past its share */
};

/* Per uid, kept apart from the user's record so that leaving the bus and
 * coming back does not shorten a pause. */
struct Pace {
    double recent = 0;  /* bytes converted, halved each kRecentMs */
    int64_t at = 0;     /* when `recent` was last brought up to date */
    int64_t called = 0; /* its last call taken in */
    int64_t until = 0;  /* its next large call not before */
};

std::string uid_text(const Caller* c)
{
    return c->user ? "uid " + std::to_string(c->user->uid) : "uid not known yet";
}

void add(Tally& t, size_t calls, size_t bytes)
{
    t.calls += calls;
    t.waiting += bytes;
}

/* Whether a call of `cost` may go under way beside those of t. */
bool may_go(const Tally& t, size_t cost, const dmbus_bridge_caller_limits_t& l)
{
    return t.underWay == 0 || (t.underWay < l.calls && t.wayBytes + cost <= l.under_way);
}

} // namespace

struct Call {
    DbusCallers::Impl* owner = nullptr; /* null once the callers stopped */
    Caller* caller = nullptr;
    size_t cost = 0;
    bool underWay = false;
    int64_t started = 0; /* its conversion, for a large call */
    bool awaiting = false; /* under way and wants an answer */
};

struct DbusCallers::Impl {
    Impl(const dmbus_bridge_caller_limits_t& l, uint32_t own, Road& r) : limits(l), ownUid(own), road(r) {}

    const dmbus_bridge_caller_limits_t limits;
    const uint32_t ownUid;
    Road& road;
    std::unordered_map<std::string, std::unique_ptr<Caller>> callers;
    std::unordered_map<uint32_t, std::unique_ptr<User>> users;
    std::deque<User*> turn;      /* users with queued calls */
    std::deque<User*> replyTurn; /* users with queued replies */
    size_t total = 0;            /* bytes waiting, all callers */
    std::unordered_set<Call*> live;
    std::vector<std::string> due; /* callers that left and are done: go at the end of serve() */
    std::unordered_map<uint32_t, Pace> paces;

    static Call* call_of(DBusMessage* message)
    {
        return slot >= 0 ? static_cast<Call*>(dbus_message_get_data(message, slot)) : nullptr;
    }

    /* ---- pacing -------------------------------------------------------------- */

    Pace& pace_of(uint32_t uid, int64_t now)
    {
        Pace& p = paces[uid];
        if (p.at && now > p.at) {
            p.recent *= std::exp2(-double(now - p.at) / double(kRecentMs));
        }
        p.at = now;
        return p;
    }

    void note_called(const User* u, int64_t now)
    {
        if (u) {
            pace_of(u->uid, now).called = now;
        }
    }

    bool waits_at_bridge(uint32_t uid)
    {
        auto it = users.find(uid);
        return it != users.end() && it->second->t.calls;
    }

    /* Whether u's next call, of `cost`, waits for its pace; records of uids
     * that neither call nor wait go. */
    bool paced(const User* u, size_t cost, int64_t now)
    {
        if (u->reserved || cost <= kLargeCall) {
            return false;
        }
        auto mine = paces.find(u->uid);
        if (mine == paces.end() || now >= mine->second.until) {
            return false;
        }
        bool others = false;
        double sum = 0;
        size_t calling = 0;
        for (auto it = paces.begin(); it != paces.end();) {
            Pace& p = pace_of(it->first, now);
            bool active = now - p.called < kRecentMs || waits_at_bridge(it->first);
            if (!active && it != mine && now >= p.until && p.recent < 1) {
                it = paces.erase(it);
                continue;
            }
            if (active || it == mine) {
                others = others || it != mine;
                sum += p.recent;
                calling++;
            }
            ++it;
        }
        return others && mine->second.recent * double(calling) > sum;
    }

    /* A large call of u converted at `started` is done: its next waits
     * kPaceFactor times as long. */
    void paced_after(const User* u, int64_t started)
    {
        int64_t now = road.now();
        Pace& p = pace_of(u->uid, now);
        int64_t took = std::max<int64_t>(now - started, 0);
        p.until = std::max(p.until, now + std::min<int64_t>(took, INT32_MAX) * kPaceFactor);
    }

    /* ---- records ------------------------------------------------------------- */

    void leave_turn(Caller* c)
    {
        if (c->inTurn && c->user) {
            std::erase(c->user->turn, c);
        }
        c->inTurn = false;
    }

    void drop_replies(Caller* c)
    {
        for (Reply& r : c->replies) {
            dbus_message_unref(r.message);
        }
        c->replies.clear();
        if (c->user) {
            c->user->notTaken -= c->replyBytes;
            if (c->inReplyTurn) {
                std::erase(c->user->replyTurn, c);
            }
        }
        c->replyBytes = 0;
        c->inReplyTurn = false;
    }

    /* A caller that left goes with its last call, at the end of serve(). */
    void forget_if_done(Caller* c)
    {
        if (c->gone && c->t.calls == 0) {
            due.push_back(c->name);
        }
    }

    void reap()
    {
        std::vector<std::string> now;
        now.swap(due);
        for (const std::string& name : now) {
            auto it = callers.find(name);
            if (it == callers.end() || !it->second->gone || it->second->t.calls) {
                continue;
            }
            Caller* c = it->second.get();
            leave_turn(c);
            drop_replies(c);
            if (User* u = c->user) {
                u->notTaken -= c->sent;
                if (--u->callers == 0) {
                    std::erase(turn, u);
                    std::erase(replyTurn, u);
                    users.erase(u->uid);
                }
            }
            callers.erase(it);
        }
    }

    DBusMessage* pop_front(Caller* c)
    {
        DBusMessage* message = c->queue.front();
        c->queue.pop_front();
        c->queued -= call_of(message)->cost;
        return message;
    }

    DBusMessage* pop_back(Caller* c)
    {
        DBusMessage* message = c->queue.back();
        c->queue.pop_back();
        c->queued -= call_of(message)->cost;
        return message;
    }

    void freed(Call* k)
    {
        live.erase(k);
        Caller* c = k->caller;
        if (k->started && c->user && !c->user->reserved) {
            paced_after(c->user, k->started);
        }
        if (k->awaiting) {
            c->user->awaiting--;
        }
        for (Tally* t : {&c->t, c->user ? &c->user->t : nullptr}) {
            if (!t) {
                continue;
            }
            t->calls--;
            t->waiting -= k->cost;
            if (k->underWay) {
                t->underWay--;
                t->wayBytes -= k->cost;
            }
        }
        total -= k->cost;
        forget_if_done(c);
    }

    static void call_freed(void* data)
    {
        auto* k = static_cast<Call*>(data);
        if (k->owner) {
            k->owner->freed(k);
        }
        delete k;
    }

    void enter_turn(Caller* c)
    {
        User* u = c->user;
        if (!u || c->queue.empty()) {
            return;
        }
        if (!c->inTurn) {
            c->inTurn = true;
            u->turn.push_back(c);
        }
        if (!u->inTurn) {
            u->inTurn = true;
            turn.push_back(u);
        }
    }

    /* ---- refusals -------------------------------------------------------------- */

    void refuse(DBusMessage* message, const Caller* c, dbus_refusal kind, const std::string& why)
    {
        uint32_t uid = c->user ? c->user->uid : ACL_EVERYBODY;
        if (road.say(uid, kind)) {
            TRACE_WARNING("D-Bus call %s.%s of %s (%s) refused: %s",
                          dbus_text(dbus_message_get_interface(message)).c_str(),
                          dbus_text(dbus_message_get_member(message)).c_str(), c->name.c_str(), uid_text(c).c_str(),
                          why.c_str());
        }
        /* A call that wants no answer gets none: only the trace tells. */
        road.refuse(message, why);
    }

    /* Takes the newest queued call off its caller's queue and refuses it. */
    void refuse_newest(Caller* c, dbus_refusal kind, const std::string& why)
    {
        DBusMessage* message = pop_back(c);
        if (c->queue.empty()) {
            leave_turn(c);
        }
        refuse(message, c, kind, why);
        dbus_message_unref(message);
    }

    /* Whether a call of `cost` bytes may wait beside those of t. */
    bool may_wait(const Tally& t, size_t cost) const { return t.calls == 0 || t.waiting + cost <= limits.waiting; }

    /* "WHO has N bytes of calls waiting at the bridge`between`the most one
     * PRINCIPAL may have (L, dmbus_bridge -W)`tail`" */
    std::string waiting_text(const std::string& who, const Tally& t, const std::string& between,
                             const char* principal, const char* tail = "") const
    {
        return who + " has " + std::to_string(t.waiting) + " bytes of calls waiting at the bridge" + between +
               "the most one " + principal + " may have (" + std::to_string(limits.waiting) + ", dmbus_bridge -W)" +
               tail;
    }

    std::string past_waiting(const std::string& who, const Tally& t, size_t cost, const char* principal) const
    {
        return waiting_text(who, t, " and a call of " + std::to_string(cost) + " bytes more would pass ", principal);
    }

    /* ---- the total of calls waiting ------------------------------------------ */

    /* Who waits: a user, or a caller whose user is not known yet. */
    struct Principal {
        Tally* t = nullptr;
        User* user = nullptr;
        Caller* caller = nullptr;
        bool reserved() const { return user && user->reserved; }
    };

    std::vector<Principal> principals()
    {
        std::vector<Principal> all;
        for (auto& [uid, u] : users) {
            if (u->t.calls) {
                all.push_back({&u->t, u.get(), nullptr});
            }
        }
        for (auto& [name, c] : callers) {
            if (!c->user && c->t.calls) {
                all.push_back({&c->t, nullptr, c.get()});
            }
        }
        return all;
    }

    /* The caller of p whose queue holds the most; NULL when none holds any. */
    static Caller* fullest(const Principal& p)
    {
        if (p.caller) {
            return p.caller->queued ? p.caller : nullptr;
        }
        Caller* best = nullptr;
        for (Caller* c : p.user->turn) {
            if (c->queued && (!best || c->queued > best->queued)) {
                best = c;
            }
        }
        return best;
    }

    std::string share_text(const std::string& who, size_t waiting, size_t share) const
    {
        return who + " has " + std::to_string(waiting) + " bytes of calls waiting at the bridge, past its share (" +
               std::to_string(share) + ") of the " + std::to_string(limits.total) + " all callers may have";
    }

    /* Room for a call of `cost` of c within the total: "" when there is (made
     * by refusing queued calls of those most over their share), else why not. */
    std::string make_room(Caller* c, size_t cost)
    {
        Tally& mine = c->user ? c->user->t : c->t;
        bool reserved = c->user && c->user->reserved;
        while (total + cost > limits.total) {
            std::vector<Principal> all = principals();
            /* The reserved are held to what the others of them leave of the
             * total and never give way; one with no queued call has nothing
             * to give. */
            dmbus::share::Census<const Principal*> census(limits.total);
            for (const Principal& p : all) {
                if (p.t != &mine) {
                    census.count(&p, p.t->waiting, p.reserved(),
                                 fullest(p) ? dmbus::share::holder : dmbus::share::kept);
                }
            }
            census.count(nullptr, mine.waiting, reserved, dmbus::share::asking);
            size_t share = census.share();
            if (!census.mayTake(cost)) {
                return share_text(uid_text(c), mine.waiting, share) + " (dmbus_bridge -T)";
            }
            const Principal* const* over = census.givesWayTo(cost);
            if (!over) {
                return uid_text(c) + ": the bridge has " + std::to_string(total) +
                       " bytes of calls waiting and none past its share to give way, the most all callers may have (" +
                       std::to_string(limits.total) + ", dmbus_bridge -T)";
            }
            Caller* victim = fullest(**over);
            refuse_newest(victim, dbus_refusal::gave_way,
                          share_text(uid_text(victim), (*over)->t->waiting, share) +
                              ": its newest call gave way to another user's (dmbus_bridge -T)");
        }
        return "";
    }

    /* ---- replies not yet taken -------------------------------------------------- */

    /* The replies all callers may have not taken, u asking for more. */
    dmbus::share::Census<const User*> reply_census(const User* u) const
    {
        dmbus::share::Census<const User*> census(limits.replies);
        for (const auto& [uid, other] : users) {
            if (other.get() != u) {
                census.count(other.get(), other->notTaken, other->reserved);
            }
        }
        census.count(u, u->notTaken, u->reserved, dmbus::share::asking);
        return census;
    }

    size_t reply_share(const User* u) const { return reply_census(u).share(); }

    /* At its share: its next reply would pass it. */
    bool past_replies(const User* u) const { return !u->reserved && !reply_census(u).mayTake(1); }

    std::string replies_text(const Caller* c, size_t share) const
    {
        return "D-Bus caller " + c->name + " of " + uid_text(c) + ": its user has " +
               std::to_string(c->user->notTaken) +
               " bytes of replies the caller has not taken, past its share (" + std::to_string(share) + ") of the " +
               std::to_string(limits.replies) + " all callers may have (dmbus_bridge -R)";
    }

    /* The daemon's answer for c: what it still holds of what was handed
     * over before the question, and all handed over since. */
    void held_known(const std::string& name, std::optional<size_t> held)
    {
        auto it = callers.find(name);
        if (it == callers.end()) {
            return;
        }
        Caller* c = it->second.get();
        c->asking = false;
        c->checked = road.now();
        size_t since = size_t(std::min<uint64_t>(c->handed - c->askedAt, c->sent));
        size_t before = c->sent - since;
        /* Without the daemon's figure, what it read counts as taken. */
        size_t kept = held ? std::min(*held, before) : 0;
        size_t now = kept + since;
        if (c->user) {
            c->user->notTaken -= c->sent - now;
            if (!held) {
                TRACE_NOTICE("The dbus-daemon does not say what it holds for D-Bus caller %s: taken once read",
                             c->name.c_str());
            }
        }
        c->sent = now;
        road.again();
    }

    /* Whether u's calls may go as far as its replies go: asks the daemon
     * after its callers when it is past its share (false meanwhile); a user
     * known past it gets its calls refused. */
    enum class Replies { go, wait, refuse };
    Replies replies_allow(User* u, int64_t now)
    {
        if (!past_replies(u)) {
            u->pastReplies = false;
            return Replies::go;
        }
        bool waiting = false;
        for (auto& [name, c] : callers) {
            if (c->user != u || c->gone) {
                continue;
            }
            if (c->asking) {
                waiting = true;
            } else if (c->sent && (!c->checked || now - c->checked >= kRecheckMs)) {
                c->asking = true;
                c->askedAt = c->handed;
                waiting = true;
                road.askHeld(c->name, [this, n = c->name](std::optional<size_t> held) { held_known(n, held); });
            }
        }
        if (waiting) {
            return Replies::wait;
        }
        u->pastReplies = true;
        return Replies::refuse;
    }

    /* Whether one more call of u that wants an answer may go under way:
     * its calls under way, each answered with its largest reply yet, stay
     * within its share of replies (kFirstCalls until a first reply tells
     * their size). */
    bool replies_fit(const User* u) const
    {
        if (u->awaiting == 0) {
            return true;
        }
        if (!u->largest) {
            return u->awaiting < kFirstCalls;
        }
        size_t share = reply_share(u);
        size_t room = share > u->notTaken ? share - u->notTaken : 0;
        return u->awaiting < room / u->largest;
    }

    /* Hands queued replies to libdbus, users in turn and their callers in
     * turn, while its queue is short. */
    void feed()
    {
        while (!replyTurn.empty() && road.outgoing() < kFeedBytes) {
            User* u = replyTurn.front();
            replyTurn.pop_front();
            if (u->replyTurn.empty()) { /* its callers left with their replies */
                u->inReplyTurn = false;
                continue;
            }
            Caller* c = u->replyTurn.front();
            u->replyTurn.pop_front();
            Reply r = c->replies.front();
            c->replies.pop_front();
            c->replyBytes -= r.cost;
            if (c->replies.empty()) {
                c->inReplyTurn = false;
            } else {
                u->replyTurn.push_back(c);
            }
            if (u->replyTurn.empty()) {
                u->inReplyTurn = false;
            } else {
                replyTurn.push_back(u);
            }
            bool sent = road.send(r.message);
            if (sent && !u->reserved) {
                c->sent += r.cost;
                c->handed += r.cost;
            } else {
                /* The reserved are never held to a share: once read, taken. */
                u->notTaken -= r.cost;
            }
            if (!sent) {
                TRACE_ERROR("Failed to send dbus reply");
            }
            dbus_message_unref(r.message);
        }
    }

    /* ---- turns ------------------------------------------------------------------ */

    /* The next call of u whose bounds and pace let it go, its callers in turn. */
    DBusMessage* next_of(User* u, int64_t now)
    {
        for (size_t n = u->turn.size(); n > 0; n--) {
            Caller* c = u->turn.front();
            u->turn.pop_front();
            if (c->queue.empty()) {
                c->inTurn = false;
                continue;
            }
            DBusMessage* message = c->queue.front();
            size_t cost = call_of(message)->cost;
            bool bounded = u->reserved || (may_go(c->t, cost, limits) && may_go(u->t, cost, limits) &&
                                           (dbus_message_get_no_reply(message) || replies_fit(u)));
            if (bounded && paced(u, cost, now)) {
                int64_t until = paces[u->uid].until;
                if (!c->paced) {
                    c->paced = true;
                    TRACE_INFO("D-Bus caller %s (uid %u) is paced: its next large call waits %lld ms",
                               c->name.c_str(), u->uid, (long long) (until - now));
                }
                road.wakeAt(until);
                u->turn.push_back(c);
                continue;
            }
            if (bounded) {
                pop_front(c);
                c->held = false;
                c->paced = false;
                if (c->queue.empty()) {
                    c->inTurn = false;
                } else {
                    u->turn.push_back(c);
                }
                return message;
            }
            if (!c->held) {
                c->held = true;
                TRACE_INFO(
                    "D-Bus caller %s (uid %u) is held: %zu calls and %zu bytes under way, %zu and %zu of its user",
                    c->name.c_str(), u->uid, c->t.underWay, c->t.wayBytes, u->t.underWay, u->t.wayBytes);
            }
            u->turn.push_back(c);
        }
        return nullptr;
    }

    /* Refuses every queued call of u: it has not taken its replies. */
    void refuse_queued(User* u)
    {
        std::deque<Caller*> callersOf;
        callersOf.swap(u->turn);
        u->inTurn = false;
        size_t share = reply_share(u);
        for (Caller* c : callersOf) {
            c->inTurn = false;
            while (!c->queue.empty()) {
                DBusMessage* message = pop_front(c);
                refuse(message, c, dbus_refusal::replies, replies_text(c, share));
                dbus_message_unref(message);
            }
        }
    }

    void convert(DBusMessage* message, int64_t now)
    {
        Call* k = call_of(message);
        Caller* c = k->caller;
        k->underWay = true;
        if (!c->user->reserved) {
            pace_of(c->user->uid, now).recent += double(k->cost);
            if (k->cost > kLargeCall) {
                k->started = road.now(); /* the pass's clock lags its earlier conversions */
            }
        }
        for (Tally* t : {&c->t, &c->user->t}) {
            t->underWay++;
            t->wayBytes += k->cost;
        }
        if (!dbus_message_get_no_reply(message)) {
            k->awaiting = true;
            c->user->awaiting++;
        }
        road.convert(message);
        dbus_message_unref(message);
    }

    void identified(const std::string& name, std::optional<uint32_t> uid)
    {
        auto it = callers.find(name);
        if (it == callers.end() || !uid) {
            return;
        }
        Caller* c = it->second.get();
        auto& slotOf = users[*uid];
        if (!slotOf) {
            slotOf = std::make_unique<User>();
            slotOf->uid = *uid;
            slotOf->reserved = *uid == 0 || *uid == ownUid;
        }
        User* u = slotOf.get();
        c->user = u;
        u->callers++;
        note_called(u, road.now());
        add(u->t, c->t.calls, c->t.waiting);
        /* Calls taken before the user was known count now: past its bytes, the
         * newest go. */
        while (!u->reserved && c->queue.size() && u->t.calls > 1 && u->t.waiting > limits.waiting) {
            refuse_newest(c, dbus_refusal::user_bytes,
                          waiting_text(uid_text(c), u->t, ", past ", "user", ": its newest call refused"));
        }
        enter_turn(c);
        road.again();
    }

    Caller* caller_of(const char* sender)
    {
        std::string name = sender ? sender : "";
        auto& entry = callers[name];
        if (!entry) {
            entry = std::make_unique<Caller>();
            entry->name = name;
            road.askUid(name, [this, name](std::optional<uint32_t> uid) { identified(name, uid); });
        }
        return entry.get();
    }

    void take(DBusMessage* call, size_t cost)
    {
        if (slot < 0 && !dbus_message_allocate_data_slot(&slot)) {
            dbus_answer_error(call, "Out of memory");
            return;
        }
        cost = cost > SIZE_MAX - kMessageCost ? SIZE_MAX : cost + kMessageCost;
        Caller* c = caller_of(dbus_message_get_sender(call));
        User* u = c->user;
        bool reserved = u && u->reserved;
        if (!reserved && !may_wait(c->t, cost)) {
            refuse(call, c, dbus_refusal::caller_bytes,
                   past_waiting("D-Bus caller " + c->name + " of " + uid_text(c), c->t, cost, "caller"));
            return;
        }
        if (!reserved && u && !may_wait(u->t, cost)) {
            refuse(call, c, dbus_refusal::user_bytes, past_waiting(uid_text(c), u->t, cost, "user"));
            return;
        }
        if (cost > limits.total - std::min(total, limits.total)) {
            std::string why = make_room(c, cost);
            if (!why.empty()) {
                refuse(call, c, dbus_refusal::share, why);
                return;
            }
        }
        auto* k = new Call{this, c, cost};
        if (!dbus_message_set_data(call, slot, k, call_freed)) {
            delete k;
            dbus_answer_error(call, "Out of memory");
            return;
        }
        live.insert(k);
        add(c->t, 1, cost);
        if (u) {
            add(u->t, 1, cost);
        }
        total += cost;
        note_called(u, road.now());
        c->queue.push_back(dbus_message_ref(call));
        c->queued += cost;
        TRACE_INFO("D-Bus caller %s (%s) waits: %zu calls and %zu bytes taken in", c->name.c_str(),
                   uid_text(c).c_str(), c->t.calls, c->t.waiting);
        enter_turn(c);
    }

    void serve()
    {
        size_t bytes = 0;
        size_t calls = 0;
        bool full = false;
        int64_t now = road.now();
        for (bool progress = true; progress && !full;) {
            progress = false;
            /* One call of each user in turn, then the next round. */
            for (size_t n = turn.size(); n > 0 && !full; n--) {
                User* u = turn.front();
                turn.pop_front();
                Replies r = replies_allow(u, now);
                if (r == Replies::refuse) {
                    refuse_queued(u);
                }
                DBusMessage* message = r == Replies::go ? next_of(u, now) : nullptr;
                if (u->turn.empty()) {
                    u->inTurn = false;
                } else {
                    turn.push_back(u);
                }
                if (message) {
                    bytes += call_of(message)->cost;
                    convert(message, now);
                    progress = true;
                    full = ++calls >= kPassCalls || bytes >= kPassBytes;
                }
            }
        }
        if (full) {
            road.again(); /* the rest in the next pass */
        }
        feed();
        reap();
    }

    bool answer(DBusMessage* call, DBusMessage* reply)
    {
        Call* k = call_of(call);
        if (!k || k->owner != this || !k->caller->user) {
            return false;
        }
        Caller* c = k->caller;
        User* u = c->user;
        if (c->gone) {
            return true; /* nobody reads it */
        }
        size_t cost = 0;
        dbus_msg_over_limits(reply, &cost);
        cost = cost > SIZE_MAX - kMessageCost ? SIZE_MAX : cost + kMessageCost;
        if (u->pastReplies && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
            c->notTaken() > reply_share(u) + kRefusalSlack) {
            return true; /* it reads none of them */
        }
        u->largest = std::max(u->largest, cost);
        queue_reply(c, reply, cost);
        return true;
    }

    /* Queues a message for c (a reference taken), in turn with its replies:
     * its user's until the daemon took it. */
    void queue_reply(Caller* c, DBusMessage* message, size_t cost)
    {
        User* u = c->user;
        c->replies.push_back({dbus_message_ref(message), cost});
        c->replyBytes += cost;
        u->notTaken += cost;
        if (!c->inReplyTurn) {
            c->inReplyTurn = true;
            u->replyTurn.push_back(c);
        }
        if (!u->inReplyTurn) {
            u->inReplyTurn = true;
            replyTurn.push_back(u);
        }
        road.again();
    }

    bool signal(const std::string& owner, DBusMessage* sig)
    {
        auto it = callers.find(owner);
        if (it == callers.end() || it->second->gone || !it->second->user) {
            return false;
        }
        Caller* c = it->second.get();
        User* u = c->user;
        size_t cost = 0;
        dbus_msg_over_limits(sig, &cost);
        cost = cost > SIZE_MAX - kMessageCost ? SIZE_MAX : cost + kMessageCost;
        /* A subscriber that takes none of them: asked after, and once its
         * user is known past its share, what passes it by more than the
         * slack is dropped rather than held for it. */
        if (past_replies(u) && replies_allow(u, road.now()) == Replies::refuse &&
            c->notTaken() > reply_share(u) + kRefusalSlack) {
            if (road.say(u->uid, dbus_refusal::signals)) {
                TRACE_WARNING("Signal of D-Bus caller %s (uid %u) dropped: %s", c->name.c_str(), u->uid,
                              replies_text(c, reply_share(u)).c_str());
            }
            return true;
        }
        queue_reply(c, sig, cost);
        return true;
    }

    void gone(const std::string& name)
    {
        auto it = callers.find(name);
        if (it == callers.end()) {
            return;
        }
        Caller* c = it->second.get();
        c->gone = true;
        size_t before = c->t.calls;
        /* Nobody reads their answers; a call that wants none is still done. */
        std::vector<DBusMessage*> dropped;
        std::deque<DBusMessage*> kept;
        for (DBusMessage* message : c->queue) {
            if (dbus_message_get_no_reply(message)) {
                kept.push_back(message);
            } else {
                dropped.push_back(message);
                c->queued -= call_of(message)->cost;
            }
        }
        c->queue.swap(kept);
        if (c->queue.empty()) {
            leave_turn(c);
        }
        drop_replies(c);
        /* The daemon dropped what it held for the name. */
        if (c->user) {
            c->user->notTaken -= c->sent;
        }
        c->sent = 0;
        for (DBusMessage* message : dropped) {
            dbus_message_unref(message);
        }
        dmbus_request_caller_gone(c->name.c_str());
        if (before) {
            TRACE_INFO("D-Bus caller %s (%s) left: %zu of its %zu calls ended, %zu kept until the bus answers them",
                       c->name.c_str(), uid_text(c).c_str(), before - c->t.calls, before, c->t.calls);
        }
        forget_if_done(c);
    }

    void stop()
    {
        std::vector<DBusMessage*> dropped;
        for (auto& [name, c] : callers) {
            c->gone = true;
            dropped.insert(dropped.end(), c->queue.begin(), c->queue.end());
            c->queue.clear();
            for (Reply& r : c->replies) {
                dropped.push_back(r.message);
            }
            c->replies.clear();
        }
        /* Calls still alive (under way) outlive the records. */
        for (Call* k : live) {
            k->owner = nullptr;
        }
        live.clear();
        for (DBusMessage* message : dropped) {
            dbus_message_unref(message);
        }
    }
};

DbusCallers::DbusCallers(const dmbus_bridge_caller_limits_t& limits, uint32_t ownUid, Road& road)
    : impl_(std::make_unique<Impl>(limits, ownUid, road))
{
}

DbusCallers::~DbusCallers()
{
    impl_->stop();
}

void DbusCallers::take(DBusMessage* call, size_t cost)
{
    impl_->take(call, cost);
}

void DbusCallers::serve()
{
    impl_->serve();
}

bool DbusCallers::answer(DBusMessage* call, DBusMessage* reply)
{
    return impl_->answer(call, reply);
}

bool DbusCallers::signal(const std::string& owner, DBusMessage* sig)
{
    return impl_->signal(owner, sig);
}

void DbusCallers::gone(const std::string& uniqueName)
{
    impl_->gone(uniqueName);
}

uint32_t DbusCallers::uidOf(DBusMessage* call)
{
    Call* k = call ? Impl::call_of(call) : nullptr;
    return k && k->owner && k->caller->user ? k->caller->user->uid : ACL_EVERYBODY;
}

/* ---- the bridge's callers ------------------------------------------------------- */

namespace {

class BridgeRoad : public DbusCallers::Road {
public:
    ~BridgeRoad() override
    {
        if (timer_) {
            dmbus_timer_destroy(timer_);
        }
    }
    void convert(DBusMessage* call) override
    {
        if (dbus_msg_handle_method_call(call) != DBUS_HANDLER_RESULT_HANDLED) {
            dbus_answer_error(call, "Cannot make a bus request of the call");
        }
    }
    void refuse(DBusMessage* call, const std::string& why) override
    {
        dbus_answer_error_named(call, DBUS_ERROR_LIMITS_EXCEEDED, why.c_str());
    }
    void askUid(const std::string& name, std::function<void(std::optional<uint32_t>)> ready) override
    {
        dbus_caller_ask_uid(name.c_str(), std::move(ready));
    }
    void askHeld(const std::string& name, std::function<void(std::optional<size_t>)> ready) override
    {
        dbus_caller_ask_held(name.c_str(), std::move(ready));
    }
    bool send(DBusMessage* reply) override
    {
        return appconfig.dbus_conn && dbus_connection_send(appconfig.dbus_conn, reply, nullptr);
    }
    size_t outgoing() override
    {
        return appconfig.dbus_conn ? size_t(dbus_connection_get_outgoing_size(appconfig.dbus_conn)) : 0;
    }
    int64_t now() override { return dbus_now_ms(); }
    void again() override { connection_markPending(); }
    void wakeAt(int64_t at) override
    {
        if (at_ && at_ <= at) {
            return;
        }
        if (!timer_ && (timer_ = dmbus_timer_create()) != nullptr) {
            dmbus_timer_setHandler(timer_, on_timer);
            dmbus_timer_setUserData(timer_, this);
        }
        int64_t in = std::clamp<int64_t>(at - now(), 1, INT32_MAX);
        if (timer_ && dmbus_timer_start(timer_, uint32_t(in))) {
            at_ = at;
        }
    }
    bool say(uint32_t uid, dbus_refusal kind) override { return dbus_refusal_say(uid, kind); }

private:
    static void on_timer(dmbus_timer_t*, void* data)
    {
        static_cast<BridgeRoad*>(data)->at_ = 0;
        connection_markPending();
    }
    dmbus_timer_t* timer_ = nullptr;
    int64_t at_ = 0; /* 0: not armed */
};

BridgeRoad* road = nullptr;
DbusCallers* bridge = nullptr;

DbusCallers& bridge_callers()
{
    if (!bridge) {
        road = new BridgeRoad();
        bridge = new DbusCallers(appconfig.callers, uint32_t(geteuid()), *road);
    }
    return *bridge;
}

} // namespace

void dbus_callers_take(DBusMessage* call, size_t cost)
{
    bridge_callers().take(call, cost);
}

void dbus_callers_serve(void)
{
    if (bridge) {
        bridge->serve();
    }
}

bool dbus_callers_answer(DBusMessage* call, DBusMessage* reply)
{
    return bridge && bridge->answer(call, reply);
}

bool dbus_callers_signal(const char* owner, DBusMessage* signal)
{
    return bridge && owner && bridge->signal(owner, signal);
}

uint32_t dbus_call_uid(DBusMessage* call)
{
    return DbusCallers::uidOf(call);
}

void dbus_callers_gone(const char* uniqueName)
{
    if (bridge) {
        bridge->gone(uniqueName ? uniqueName : "");
    }
}

void dbus_callers_cleanup(void)
{
    delete bridge;
    bridge = nullptr;
    delete road;
    road = nullptr;
    /* The records of calls still under way go with them. */
    dbus_refusals_cleanup();
    if (slot >= 0) {
        dbus_message_free_data_slot(&slot);
    }
}
