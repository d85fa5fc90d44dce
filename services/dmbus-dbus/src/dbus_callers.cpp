/* The D-Bus callers' bounds and turns (dbus_callers.h). A call taken in is
 * charged to its caller (and its user, once known) until libdbus frees the
 * message: the bridge holds a call exactly while it is not done with it,
 * whichever road the call took (answered, refused, its request closed). */
#include "dbus_callers.h"

#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dbus_refusals.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"

#include <dmbus/sl/protocol.h>

#include <dmbus/sl/timer.h>

#include <unistd.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/* A message's own share of a call's bytes (its header, libdbus's record
 * and ours), so that a flood of small calls is counted at what it holds. */
constexpr size_t kMessageCost = 1024;
/* One pass converts at most this much (at least one call): a large call
 * ends the pass, and the loop reads and writes before the next. */
constexpr size_t kPassBytes = 1024 * 1024;
constexpr size_t kPassCalls = 64;
/* Pacing: a large call holds the bridge, the router and the host for its
 * copies whatever its turn. A user over its share of the bytes converted
 * lately, while another user calls, gets its next large call only once
 * kPaceFactor times what its last one took has passed (a fifth of the time
 * at most), so the others' calls find the way clear in between. */
constexpr size_t kLargeCall = 64 * 1024;
constexpr int64_t kRecentMs = 1000; /* half-life of the bytes converted; how long a user counts as calling */
constexpr int64_t kPaceFactor = 4;

struct User;

struct Tally {
    size_t calls = 0;    /* calls not done with */
    size_t waiting = 0;  /* their bytes */
    size_t underWay = 0; /* calls converted, not done with */
    size_t wayBytes = 0; /* their bytes */
};

struct Caller {
    std::string name;
    User* user = nullptr; /* once its uid is known */
    Tally t;
    std::deque<DBusMessage*> queue; /* taken in, not converted; a reference each */
    size_t queued = 0;              /* their bytes */
    bool gone = false;
    bool inTurn = false;
    bool held = false;  /* its next call waits for its bounds (said once) */
    bool paced = false; /* its next call waits for its user's pace (said once) */
};

struct User {
    uint32_t uid = 0;
    bool exempt = false; /* root and the bridge's own user */
    Tally t;
    std::deque<Caller*> turn; /* its callers with queued calls */
    size_t callers = 0;
    bool inTurn = false;
};

struct Call {
    Caller* caller = nullptr;
    size_t cost = 0;
    bool underWay = false;
    int64_t started = 0; /* its conversion, for a large call */
};

/* Per uid, kept apart from the user's record so that leaving the bus and
 * coming back does not shorten a pause. */
struct Pace {
    double recent = 0;  /* bytes converted, halved each kRecentMs */
    int64_t at = 0;     /* when `recent` was last brought up to date */
    int64_t called = 0; /* its last call taken in */
    int64_t until = 0;  /* its next large call not before */
};

std::unordered_map<std::string, std::unique_ptr<Caller>> callers;
std::unordered_map<uint32_t, std::unique_ptr<User>> users;
std::deque<User*> turn; /* users with queued calls */
size_t total = 0;       /* bytes waiting, all callers */
dbus_int32_t slot = -1;
/* While records are walked (a serve, a refusal of queued calls) none
 * goes: those due go when the walk ends. */
int walking = 0;
std::vector<std::string> reap_due;
std::unordered_map<uint32_t, Pace> paces;
dmbus_timer_t* pace_timer = nullptr;
int64_t pace_timer_at = 0; /* 0: not armed */

const dmbus_bridge_caller_limits_t& limits()
{
    return appconfig.callers;
}

Call* call_of(DBusMessage* message)
{
    return slot >= 0 ? static_cast<Call*>(dbus_message_get_data(message, slot)) : nullptr;
}

std::string uid_text(const Caller* c)
{
    return c->user ? "uid " + std::to_string(c->user->uid) : "uid not known yet";
}

/* ---- pacing ------------------------------------------------------------------ */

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
    if (u->exempt || cost <= kLargeCall) {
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

void on_pace_timer(dmbus_timer_t*, void*)
{
    pace_timer_at = 0;
    connection_markPending();
}

void arm_pace(int64_t at, int64_t now)
{
    if (pace_timer_at && pace_timer_at <= at) {
        return;
    }
    if (!pace_timer && (pace_timer = dmbus_timer_create()) != nullptr) {
        dmbus_timer_setHandler(pace_timer, on_pace_timer);
    }
    if (pace_timer && dmbus_timer_start(pace_timer, uint32_t(std::clamp<int64_t>(at - now, 1, INT32_MAX)))) {
        pace_timer_at = at;
    }
}

/* A large call of u converted at `started` is done: its next waits
 * kPaceFactor times as long. */
void paced_after(const User* u, int64_t started)
{
    int64_t now = dbus_now_ms();
    Pace& p = pace_of(u->uid, now);
    int64_t took = std::max<int64_t>(now - started, 0);
    p.until = std::max(p.until, now + std::min<int64_t>(took, INT32_MAX) * kPaceFactor);
}

/* ---- records -------------------------------------------------------------- */

void leave_turn(Caller* c)
{
    if (c->inTurn && c->user) {
        std::erase(c->user->turn, c);
    }
    c->inTurn = false;
}

void forget(Caller* c)
{
    leave_turn(c);
    if (User* u = c->user; u && --u->callers == 0) {
        if (u->inTurn) {
            std::erase(turn, u);
        }
        users.erase(u->uid);
    }
    callers.erase(c->name);
}

/* A caller that left goes with its last call. */
void forget_if_done(Caller* c)
{
    if (!c->gone || c->t.calls) {
        return;
    }
    if (walking) {
        reap_due.push_back(c->name);
    } else {
        forget(c);
    }
}

struct Walk {
    Walk() { walking++; }
    ~Walk()
    {
        if (--walking) {
            return;
        }
        std::vector<std::string> due;
        due.swap(reap_due);
        for (const std::string& name : due) {
            auto it = callers.find(name);
            if (it != callers.end()) {
                forget_if_done(it->second.get());
            }
        }
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
};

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

void add(Tally& t, size_t calls, size_t bytes)
{
    t.calls += calls;
    t.waiting += bytes;
}

void call_freed(void* data)
{
    auto* k = static_cast<Call*>(data);
    Caller* c = k->caller;
    if (k->started && c->user && !c->user->exempt) {
        paced_after(c->user, k->started);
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
    delete k;
    forget_if_done(c);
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
    if (dbus_refusal_say(uid, kind)) {
        TRACE_WARNING("D-Bus call %s.%s of %s (%s) refused: %s", dbus_text(dbus_message_get_interface(message)).c_str(),
                      dbus_text(dbus_message_get_member(message)).c_str(), c->name.c_str(), uid_text(c).c_str(),
                      why.c_str());
    }
    /* A call that wants no answer gets none: only the trace tells. */
    dbus_answer_error_named(message, DBUS_ERROR_LIMITS_EXCEEDED, why.c_str());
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
bool may_wait(const Tally& t, size_t cost)
{
    return t.calls == 0 || t.waiting + cost <= limits().waiting;
}

/* "WHO has N bytes of calls waiting at the bridge`between`the most one
 * PRINCIPAL may have (L, dmbus_bridge -W)`tail`" */
std::string waiting_text(const std::string& who, const Tally& t, const std::string& between, const char* principal,
                         const char* tail = "")
{
    return who + " has " + std::to_string(t.waiting) + " bytes of calls waiting at the bridge" + between +
           "the most one " + principal + " may have (" + std::to_string(limits().waiting) + ", dmbus_bridge -W)" +
           tail;
}

std::string past_waiting(const std::string& who, const Tally& t, size_t cost, const char* principal)
{
    return waiting_text(who, t, " and a call of " + std::to_string(cost) + " bytes more would pass ", principal);
}

/* ---- the total ------------------------------------------------------------- */

/* Who waits: a user, or a caller whose user is not known yet. */
struct Principal {
    Tally* t = nullptr;
    User* user = nullptr;
    Caller* caller = nullptr;
    bool exempt() const { return user && user->exempt; }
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
Caller* fullest(const Principal& p)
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

std::string share_text(const std::string& who, size_t waiting, size_t share)
{
    return who + " has " + std::to_string(waiting) + " bytes of calls waiting at the bridge, past its share (" +
           std::to_string(share) + ") of the " + std::to_string(limits().total) + " all callers may have";
}

/* Room for a call of `cost` of c within the total: "" when there is (made
 * by refusing queued calls of those most over their share), else why not. */
std::string make_room(Caller* c, size_t cost)
{
    Walk walk;
    Tally& mine = c->user ? c->user->t : c->t;
    std::vector<Principal> all = principals();
    size_t holders = all.size() + (mine.calls == 0 ? 1 : 0);
    size_t share = limits().total / holders;
    if (mine.waiting + cost > share) {
        return share_text(uid_text(c), mine.waiting, share) + " (dmbus_bridge -T)";
    }
    while (total + cost > limits().total) {
        /* Root's and the bridge's own calls never give way. */
        const Principal* over = nullptr;
        for (const Principal& p : all) {
            if (!p.exempt() && p.t != &mine && p.t->waiting > share && (!over || p.t->waiting > over->t->waiting) &&
                fullest(p)) {
                over = &p;
            }
        }
        if (!over) {
            return uid_text(c) + ": the bridge has " + std::to_string(total) +
                   " bytes of calls waiting and none past its share to give way, the most all callers may have (" +
                   std::to_string(limits().total) + ", dmbus_bridge -T)";
        }
        Caller* victim = fullest(*over);
        refuse_newest(victim, dbus_refusal::gave_way,
                      share_text(uid_text(victim), over->t->waiting, share) +
                          ": its newest call gave way to another user's (dmbus_bridge -T)");
    }
    return "";
}

/* ---- turns ------------------------------------------------------------------ */

/* Whether a call of `cost` may go under way beside those of t. */
bool may_go(const Tally& t, size_t cost)
{
    return t.underWay == 0 || (t.underWay < limits().calls && t.wayBytes + cost <= limits().under_way);
}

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
        bool bounded = u->exempt || (may_go(c->t, cost) && may_go(u->t, cost));
        if (bounded && paced(u, cost, now)) {
            int64_t until = paces[u->uid].until;
            if (!c->paced) {
                c->paced = true;
                TRACE_INFO("D-Bus caller %s (uid %u) is paced: its next large call waits %lld ms", c->name.c_str(),
                           u->uid, (long long) (until - now));
            }
            arm_pace(until, now);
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
            TRACE_INFO("D-Bus caller %s (uid %u) is held: %zu calls and %zu bytes under way, %zu and %zu of its user",
                       c->name.c_str(), u->uid, c->t.underWay, c->t.wayBytes, u->t.underWay, u->t.wayBytes);
        }
        u->turn.push_back(c);
    }
    return nullptr;
}

void convert(DBusMessage* message, int64_t now)
{
    Call* k = call_of(message);
    Caller* c = k->caller;
    k->underWay = true;
    if (!c->user->exempt) {
        pace_of(c->user->uid, now).recent += double(k->cost);
        if (k->cost > kLargeCall) {
            k->started = dbus_now_ms(); /* the pass's clock lags its earlier conversions */
        }
    }
    for (Tally* t : {&c->t, &c->user->t}) {
        t->underWay++;
        t->wayBytes += k->cost;
    }
    if (dbus_msg_handle_method_call(message) != DBUS_HANDLER_RESULT_HANDLED) {
        dbus_answer_error(message, "Cannot make a bus request of the call");
    }
    dbus_message_unref(message);
}

void identified(const std::string& name, std::optional<uint32_t> uid)
{
    auto it = callers.find(name);
    if (it == callers.end() || !uid) {
        return;
    }
    Walk walk;
    Caller* c = it->second.get();
    auto& slotOf = users[*uid];
    if (!slotOf) {
        slotOf = std::make_unique<User>();
        slotOf->uid = *uid;
        slotOf->exempt = *uid == 0 || *uid == uint32_t(geteuid());
    }
    User* u = slotOf.get();
    c->user = u;
    u->callers++;
    note_called(u, dbus_now_ms());
    add(u->t, c->t.calls, c->t.waiting);
    /* Calls taken before the user was known count now: past its bytes, the
     * newest go. */
    while (!u->exempt && c->queue.size() && u->t.calls > 1 && u->t.waiting > limits().waiting) {
        refuse_newest(c, dbus_refusal::user_bytes,
                      waiting_text(uid_text(c), u->t, ", past ", "user", ": its newest call refused"));
    }
    enter_turn(c);
}

Caller* caller_of(const char* sender)
{
    std::string name = sender ? sender : "";
    auto& entry = callers[name];
    if (!entry) {
        entry = std::make_unique<Caller>();
        entry->name = name;
        dbus_caller_ask_uid(sender, [name](std::optional<uint32_t> uid) { identified(name, uid); });
    }
    return entry.get();
}

} // namespace

void dbus_callers_take(DBusMessage* call, size_t cost)
{
    if (slot < 0 && !dbus_message_allocate_data_slot(&slot)) {
        dbus_answer_error(call, "Out of memory");
        return;
    }
    cost = cost > SIZE_MAX - kMessageCost ? SIZE_MAX : cost + kMessageCost;
    Caller* c = caller_of(dbus_message_get_sender(call));
    User* u = c->user;
    bool exempt = u && u->exempt;
    if (!exempt && !may_wait(c->t, cost)) {
        refuse(call, c, dbus_refusal::caller_bytes,
               past_waiting("D-Bus caller " + c->name + " of " + uid_text(c), c->t, cost, "caller"));
        return;
    }
    if (!exempt && u && !may_wait(u->t, cost)) {
        refuse(call, c, dbus_refusal::user_bytes, past_waiting(uid_text(c), u->t, cost, "user"));
        return;
    }
    if (cost > limits().total - std::min(total, limits().total)) {
        std::string why = make_room(c, cost);
        if (!why.empty()) {
            refuse(call, c, dbus_refusal::share, why);
            return;
        }
    }
    auto* k = new Call{c, cost, false};
    if (!dbus_message_set_data(call, slot, k, call_freed)) {
        delete k;
        dbus_answer_error(call, "Out of memory");
        return;
    }
    add(c->t, 1, cost);
    if (u) {
        add(u->t, 1, cost);
    }
    total += cost;
    note_called(u, dbus_now_ms());
    c->queue.push_back(dbus_message_ref(call));
    c->queued += cost;
    TRACE_INFO("D-Bus caller %s (%s) waits: %zu calls and %zu bytes taken in", c->name.c_str(), uid_text(c).c_str(),
               c->t.calls, c->t.waiting);
    enter_turn(c);
}

void dbus_callers_serve(void)
{
    if (turn.empty()) {
        return;
    }
    Walk walk;
    size_t bytes = 0;
    size_t calls = 0;
    bool full = false;
    int64_t now = dbus_now_ms();
    for (bool progress = true; progress && !full;) {
        progress = false;
        /* One call of each user in turn, then the next round. */
        for (size_t n = turn.size(); n > 0 && !full; n--) {
            User* u = turn.front();
            turn.pop_front();
            DBusMessage* message = next_of(u, now);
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
        connection_markPending(); /* the rest in the next pass */
    }
}

uint32_t dbus_call_uid(DBusMessage* call)
{
    Call* k = call ? call_of(call) : nullptr;
    return k && k->caller->user ? k->caller->user->uid : ACL_EVERYBODY;
}

void dbus_callers_gone(const char* uniqueName)
{
    auto it = callers.find(uniqueName ? uniqueName : "");
    if (it == callers.end()) {
        return;
    }
    Walk walk;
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

void dbus_callers_cleanup(void)
{
    {
        Walk walk;
        std::vector<DBusMessage*> dropped;
        for (auto& [name, c] : callers) {
            c->gone = true;
            c->inTurn = false;
            c->queued = 0;
            dropped.insert(dropped.end(), c->queue.begin(), c->queue.end());
            c->queue.clear();
            reap_due.push_back(name);
        }
        for (auto& [uid, u] : users) {
            u->turn.clear();
            u->inTurn = false;
        }
        turn.clear();
        for (DBusMessage* message : dropped) {
            dbus_message_unref(message);
        }
    }
    /* The records of calls still under way go with them. */
    dbus_refusals_cleanup();
    if (pace_timer) {
        dmbus_timer_destroy(pace_timer);
        pace_timer = nullptr;
    }
    pace_timer_at = 0;
    paces.clear();
    if (slot >= 0) {
        dbus_message_free_data_slot(&slot);
    }
}
