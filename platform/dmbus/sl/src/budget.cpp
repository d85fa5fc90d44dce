// The buffer budget: what the peers of a connection hold in their input
// buffers and output queues together, charged to each peer and to its
// principal (a user, an address). Past the budget, the peers of the
// principal most over its share go, the biggest first, so that whoever
// filled it pays and nobody within its share loses a peer; peers that hold
// nothing are looked at once at most. One line an interval says a
// principal's closings, however often it comes back.
#include "internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <tvrtrace/tvrtrace.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "share.h"

namespace {

// One full warning per principal in this interval; the others are counted.
constexpr int64_t warn_interval_ms = 10000;

peer_info_t* peer_of_holding(sl::ring* n)
{
    return static_cast<peer_info_t*>(
        reinterpret_cast<sl::peer_links*>(reinterpret_cast<char*>(n) - offsetof(sl::peer_links, holding)));
}

sl::principal* principal_of_node(sl::ring* n)
{
    return reinterpret_cast<sl::principal*>(reinterpret_cast<char*>(n) - offsetof(sl::principal, node));
}

bool reserved(const sl::principal* pr)
{
    return (pr->id.flags & PEER_PRINCIPAL_RESERVED) != 0;
}

// What pr holds becomes `now`; the running counts of the share rule follow.
void set_held(connection_state_t* st, sl::principal* pr, size_t now)
{
    if (reserved(pr))
        st->reserved_held = st->reserved_held - pr->held + now;
    else if (!pr->held && now)
        st->holders++;
    else if (pr->held && !now)
        st->holders--;
    pr->held = now;
}

// What pr may still take within its share, counted among the holders even
// while it holds nothing (it asks); the reserved are held to none.
size_t room_of(const connection_state_t* st, const sl::principal* pr)
{
    if (!st->budget || reserved(pr))
        return SIZE_MAX;
    return dmbus::share::roomOf(st->budget, st->reserved_held, st->holders + (pr->held ? 0 : 1), pr->held);
}

// pr's whole share (SIZE_MAX: none).
size_t share_of(const connection_state_t* st, const sl::principal* pr)
{
    if (!st->budget || reserved(pr))
        return SIZE_MAX;
    return dmbus::share::roomOf(st->budget, st->reserved_held, st->holders + (pr->held ? 0 : 1), 0);
}

// What its principal's share leaves for reads: the spare stays for what
// the protocol makes of the bytes read.
size_t read_room(const connection_state_t* st, const sl::principal* pr)
{
    size_t room = room_of(st, pr);
    if (room == SIZE_MAX)
        return room;
    return room > st->share_spare ? room - st->share_spare : 0;
}

// "uid 65534", "address 192.0.2.7", "address 2001:db8:0:1::/64".
const char* describe(const peer_principal_t& id, char* buf, size_t size)
{
    const char* reserved = (id.flags & PEER_PRINCIPAL_RESERVED) ? " (reserved)" : "";
    uint64_t k = id.key;
    switch (id.kind) {
    case peer_principal_uid:
        snprintf(buf, size, "uid %" PRIu64 "%s", k, reserved);
        break;
    case peer_principal_ipv4:
        snprintf(buf, size, "address %u.%u.%u.%u%s", unsigned(k >> 24 & 0xFF), unsigned(k >> 16 & 0xFF),
                 unsigned(k >> 8 & 0xFF), unsigned(k & 0xFF), reserved);
        break;
    case peer_principal_ipv6:
        snprintf(buf, size, "address %x:%x:%x:%x::/64%s", unsigned(k >> 48 & 0xFFFF), unsigned(k >> 32 & 0xFFFF),
                 unsigned(k >> 16 & 0xFFFF), unsigned(k & 0xFFFF), reserved);
        break;
    default:
        snprintf(buf, size, "principal none%s", reserved);
        break;
    }
    return buf;
}

const char* describe(const sl::principal_key& k, char* buf, size_t size)
{
    return describe(peer_principal_t{k.kind, k.flags, k.key}, buf, size);
}

// Records of principals warned about; at the bound those whose interval
// ended go, and while none did the principals past it share one.
constexpr size_t warn_records = 1024;

void say_counted(const sl::principal_key* k, size_t more)
{
    char who[64];
    if (k)
        TRACE_WARNING("%s: %zu more peers closed past the buffer budget in the last %d s",
                      describe(*k, who, sizeof who), more, int(warn_interval_ms / 1000));
    else
        TRACE_WARNING("%zu more peers of other principals closed past the buffer budget in the last %d s", more,
                      int(warn_interval_ms / 1000));
}

void flush_warnings(sl::budget_warnings& w, bool all);

void on_warn_timer(dmbus_timer_t*, void* user)
{
    auto* w = static_cast<sl::budget_warnings*>(user);
    w->armed = false;
    flush_warnings(*w, false);
}

void arm_warnings(sl::budget_warnings& w, int64_t ms)
{
    if (w.armed)
        return;  // armed for an interval that ends sooner
    if (!w.timer) {
        w.timer = dmbus_timer_create();
        if (!w.timer)
            return;  // the count is said with the principal's next line
        dmbus_timer_setHandler(w.timer, on_warn_timer);
        dmbus_timer_setUserData(w.timer, &w);
    }
    w.armed = dmbus_timer_start(w.timer, uint32_t(std::max<int64_t>(ms, 1)));
}

// Says the counts of the intervals that ended (all of them: all) and
// forgets their records.
void flush_warnings(sl::budget_warnings& w, bool all)
{
    int64_t now = sl::now_ns() / 1000000;
    int64_t next = -1;
    auto due = [&](sl::budget_warnings::record& r) {
        int64_t left = r.since_ms + warn_interval_ms - now;
        if (left > 0 && !all) {
            if (r.more)
                next = next < 0 ? left : std::min(next, left);
            return false;
        }
        return true;
    };
    if (w.others.more && due(w.others)) {
        say_counted(nullptr, w.others.more);
        w.others = {};
    }
    for (auto it = w.records.begin(); it != w.records.end();) {
        if (!due(it->second)) {
            ++it;
            continue;
        }
        if (it->second.more)
            say_counted(&it->first, it->second.more);
        it = w.records.erase(it);
    }
    if (next >= 0)
        arm_warnings(w, next);
}

// Whether a peer of the principal closed now is said in full; false when
// it is counted for the line at the end of the interval.
bool say_in_full(sl::budget_warnings& w, const sl::principal_key& key)
{
    int64_t now = std::max<int64_t>(sl::now_ns() / 1000000, 1);
    sl::budget_warnings::record* r = &w.others;
    auto it = w.records.find(key);
    if (it == w.records.end() && w.records.size() >= warn_records)
        flush_warnings(w, false);
    if (it != w.records.end()) {
        r = &it->second;
    } else if (w.records.size() < warn_records) {
        try {
            r = &w.records.emplace(key, sl::budget_warnings::record{}).first->second;
        } catch (const std::bad_alloc&) {
            // counted with the others
        }
    }
    if (r->since_ms && now - r->since_ms < warn_interval_ms) {
        if (r->more++ == 0)
            arm_warnings(w, r->since_ms + warn_interval_ms - now);
        return false;
    }
    if (r->more)  // no timer said them
        say_counted(r == &w.others ? nullptr : &key, r->more);
    r->since_ms = now;
    r->more = 0;
    return true;
}

// Whom the budget takes from: the principal most over its share, and
// that share.
struct verdict {
    sl::principal* who = nullptr;
    size_t share = 0;
    size_t holding = 0;   // principals sharing with it
};

verdict most_over(connection_state_t* st)
{
    dmbus::share::Census<sl::principal*> census(st->budget);
    auto look = [&](sl::principal* pr) {
        // What others' peers keep for it counts in its share, but closing
        // its own peers frees none of it: one with nothing else is counted
        // and never chosen (its keepers bound and refuse its bytes).
        bool own = pr->held > pr->behalf;
        census.count(pr, pr->held, (pr->id.flags & PEER_PRINCIPAL_RESERVED) != 0,
                     own ? dmbus::share::holder : dmbus::share::kept);
    };
    look(&st->none);
    for (sl::ring* it = st->principals.first(); it && it != st->principals.end(); it = it->next)
        look(principal_of_node(it));
    sl::principal* const* who = census.givesWay();
    return {who ? *who : nullptr, census.share(), census.holders()};
}

// Its peer holding the most; those that hold nothing now leave its list.
peer_info_t* biggest(sl::principal* pr)
{
    peer_info_t* big = nullptr;
    for (sl::ring* it = pr->holders.first(); it && it != pr->holders.end();) {
        sl::ring* next = it->next;
        peer_info_t* q = peer_of_holding(it);
        if (!q->held)
            it->unlink();
        else if (!big || q->held > big->held)
            big = q;
        it = next;
    }
    return big;
}

void close_over_budget(peer_info_t* p, const verdict& v, size_t budget, size_t total)
{
    sl::principal* pr = v.who;
    connection_state_t* st = p->con->state;
    if (say_in_full(st->warnings, {pr->id.key, pr->id.kind, pr->id.flags})) {
        char who[64];
        describe(pr->id, who, sizeof who);
        TRACE_WARNING("Peer %d holds %zu bytes, past the buffer budget of %zu bytes (%zu held in all): closing it, "
                      "as its %s holds %zu bytes, past its share of %zu bytes (%zu holding)",
                      p->fd, p->held, budget, total, who, pr->held, v.share, v.holding);
    }
    p->in_error = ENOBUFS;
    peer_close(p);
    p->out.release();   // nothing sends it any more
    sl::account(p);
}

void release_if_unused(connection_state_t* st, sl::principal* pr)
{
    if (pr == &st->none || pr->peers || pr->keepers)
        return;
    pr->node.unlink();
    st->principal_index.erase({pr->id.key, pr->id.kind, pr->id.flags});
}

// The peer, with what it holds, goes over to pr.
void move(peer_info_t* p, sl::principal* pr)
{
    sl::principal* old = p->principal;
    connection_state_t* st = p->con->state;
    set_held(st, old, old->held - p->held);
    set_held(st, pr, pr->held + p->held);
    if (p->holding.linked())
        p->holding.unlink();
    if (p->held)
        pr->holders.push_back(&p->holding);
    old->peers--;
    pr->peers++;
    p->principal = pr;
    release_if_unused(p->con->state, old);
}

bool usable_connection(const peer_info_t* p)
{
    return p && p->con && p->type == peer_type_connection && sl::charged(p);
}

// The principal of id, made when it has none yet; NULL when out of memory.
sl::principal* principal_of(connection_state_t* st, const peer_principal_t& id)
{
    if (id.kind == peer_principal_none && !id.flags)
        return &st->none;
    sl::principal_key key{id.key, id.kind, id.flags};
    auto it = st->principal_index.find(key);
    if (it == st->principal_index.end()) {
        try {
            auto pr = std::make_unique<sl::principal>();
            pr->id = id;
            it = st->principal_index.emplace(key, std::move(pr)).first;
        } catch (const std::bad_alloc&) {
            dmbus_error = dmbus_error_no_memory;
            return nullptr;
        }
        st->principals.push_back(&it->second->node);
    }
    return it->second.get();
}

// What p keeps for pr becomes `bytes`.
void keep_for(peer_info_t* p, sl::principal* pr, size_t bytes)
{
    connection_state_t* st = p->con->state;
    auto& list = p->kept_for;
    size_t was = 0;
    auto it = list ? std::find_if(list->begin(), list->end(), [pr](const auto& e) { return e.first == pr; })
                   : decltype(list->begin()){};
    if (list && it != list->end())
        was = it->second;
    else if (!bytes)
        return;
    if (!was) {
        // Its entry first: this may throw, the counts below may not.
        if (!list)
            list = std::make_unique<std::vector<std::pair<sl::principal*, size_t>>>();
        list->emplace_back(pr, bytes);
        pr->keepers++;
    }
    st->buffered = st->buffered - was + bytes;
    set_held(st, pr, pr->held - was + bytes);
    pr->behalf = pr->behalf - was + bytes;
    if (!was)
        return;
    if (bytes) {
        it->second = bytes;
        return;
    }
    list->erase(it);
    if (list->empty())
        list.reset();
    pr->keepers--;
    release_if_unused(st, pr);
}

// What p's output keeps for its run's principal goes down by `bytes`.
void give_back(connection_state_t* st, sl::out_charges::run& r, size_t bytes)
{
    set_held(st, r.pr, r.pr->held - bytes);
    r.pr->behalf -= bytes;
    st->buffered -= bytes;
    r.bytes -= bytes;
}

} // namespace

namespace sl {

void settle_output(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    out_charges& oc = *p->out_for;
    // Closed, its output goes nowhere: nothing of it is kept for anyone.
    bool all = p->type != peer_type_connection;
    uint64_t sent = p->out_sent;
    while (!oc.runs.empty()) {
        out_charges::run& r = oc.runs.front();
        size_t left = all || r.end <= sent ? 0 : size_t(std::min<uint64_t>(r.bytes, r.end - sent));
        size_t gone = r.bytes - left;
        oc.bytes -= gone;
        give_back(st, r, gone);
        if (left)
            break;  // the runs after it have not started to leave
        principal* pr = r.pr;
        oc.runs.pop_front();
        pr->keepers--;
        release_if_unused(st, pr);
    }
    if (oc.runs.empty())
        p->out_for.reset();
}

budget_warnings::~budget_warnings()
{
    try {
        flush_warnings(*this, true);
    } catch (...) {
        // only the counts are lost
    }
    if (timer)
        dmbus_timer_destroy(timer);
}

void account_changed(peer_info_t* p, size_t now)
{
    connection_state_t* st = p->con->state;
    st->buffered = st->buffered - p->held + now;
    principal* pr = p->principal;
    set_held(st, pr, pr->held - p->held + now);
    p->held = now;
    // A peer that went back to nothing stays on the list (its next bytes
    // need no link again); the walk past the budget drops such ones, and
    // a destroyed peer leaves it.
    if (now && !p->holding.linked())
        pr->holders.push_back(&p->holding);
}

void attach_principal(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    p->principal = &st->none;
    if (charged(p))
        st->none.peers++;
}

void detach_principal(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    while (p->kept_for)
        keep_for(p, p->kept_for->back().first, 0);
    if (p->share_full) {
        std::erase(st->share_waiting, p);
        p->share_full = false;
    }
    principal* pr = p->principal;
    if (pr == &st->none && !charged(p))
        return;
    pr->peers--;
    p->principal = &st->none;  // counted nowhere: it is deleted
    release_if_unused(st, pr);
}

size_t share_room(const peer_info_t* p)
{
    return read_room(p->con->state, p->principal);
}

bool past_share(const peer_info_t* p, size_t size)
{
    return size > share_of(p->con->state, p->principal);
}

size_t read_allowance(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    if (p->past_share > p->in.size())
        return p->past_share - p->in.size();
    size_t made = p->in.want > p->in.size() ? p->in.want - p->in.size() : 0;
    size_t room = read_room(st, p->principal);
    size_t n = room > SIZE_MAX - made ? SIZE_MAX : made + room;
    if (n || p->share_full)
        return n;
    try {
        st->share_waiting.push_back(p);
    } catch (const std::bad_alloc&) {
        return read_chunk;  // read as without shares: the budget still closes
    }
    p->share_full = true;
    char who[64];
    TRACE_INFO("Peer %d is not read: its %s holds %zu bytes, its share of the buffer budget (less %zu spare) is full",
               p->fd, describe(p->principal->id, who, sizeof who), p->principal->held, st->share_spare);
    return 0;
}

void share_recheck(connection_state_t* st)
{
    auto& list = st->share_waiting;
    for (size_t i = 0; i < list.size();) {
        peer_info_t* p = list[i];
        if (st->read_within_share && p->in.want <= p->in.size() && p->past_share <= p->in.size() &&
            !read_room(st, p->principal)) {
            i++;
            continue;
        }
        list[i] = list.back();
        list.pop_back();
        p->share_full = false;
        mark(p);
    }
}

// Whether bytes kept for others make the total: nobody with anything to
// close is past its share.
static bool kept_only(connection_state_t* st)
{
    for (ring* it = st->principals.first(); it && it != st->principals.end(); it = it->next)
        if (principal_of_node(it)->behalf)
            return true;
    return false;
}

// The total (with the kept blocks) is past the budget; true when p itself
// was closed.
bool over_budget(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    // Blocks kept for the next large message are the first to go.
    if (kept_bytes())
        drop_kept_blocks();
    while (st->buffered > st->budget) {
        verdict v = most_over(st);
        peer_info_t* q = v.who ? biggest(v.who) : nullptr;
        if (!q && kept_only(st))
            break;  // bytes kept for principals with nothing to close: their keepers bound them
        if (!q) {
            // The total is its principals' bytes: not reached. The peer
            // that grew is the one to go rather than none.
            if (p->type != peer_type_connection)
                break;
            q = p;
            v.who = p->principal;
        }
        close_over_budget(q, v, st->budget, st->buffered);
    }
    return p->type != peer_type_connection;
}

} // namespace sl

extern "C" {

bool connection_setBufferBudget(connection_info_t* con, size_t bytes)
{
    if (!con || !con->state)
        return sl::invalid_param();
    con->state->budget = bytes;
    return true;
}

bool peer_holdBytes(peer_info_t* peer, size_t bytes)
{
    if (!peer || !peer->con || peer->type != peer_type_connection) {
        sl::invalid_param();
        return false;
    }
    peer->extra = bytes;
    return sl::within_budget(peer);
}

size_t connection_bufferBudget(connection_info_t* con)
{
    if (!con || !con->state) {
        sl::invalid_param();
        return 0;
    }
    return con->state->budget;
}

bool connection_setReadWithinShares(connection_info_t* con, bool on, size_t spare)
{
    if (!con || !con->state)
        return sl::invalid_param();
    connection_state_t* st = con->state;
    st->read_within_share = on;
    st->share_spare = spare;
    sl::share_recheck(st);  // off: nobody waits for room any more
    return true;
}

bool peer_waitsForShare(peer_info_t* peer)
{
    return peer && peer->share_full;
}

size_t connection_principalRoom(connection_info_t* con, const peer_principal_t* principal)
{
    if (!con || !con->state || !principal) {
        sl::invalid_param();
        return 0;
    }
    connection_state_t* st = con->state;
    auto it = st->principal_index.find({principal->key, principal->kind, principal->flags});
    if (it != st->principal_index.end())
        return room_of(st, it->second.get());
    sl::principal none;
    none.id = *principal;
    return room_of(st, &none);
}

size_t connection_bufferedBytes(connection_info_t* con)
{
    if (!con || !con->state) {
        sl::invalid_param();
        return 0;
    }
    return con->state->buffered;
}

bool peer_setPrincipal(peer_info_t* peer, const peer_principal_t* principal)
{
    if (!usable_connection(peer))
        return sl::invalid_param();
    peer_principal_t id = principal ? *principal : peer_principal_t{};
    if (id.kind > peer_principal_ipv6 || (id.flags & ~PEER_PRINCIPAL_RESERVED))
        return sl::invalid_param();
    sl::principal* pr = principal_of(peer->con->state, id);
    if (!pr)
        return false;
    move(peer, pr);
    return true;
}

bool peer_holdBytesFor(peer_info_t* peer, const peer_principal_t* principal, size_t bytes)
{
    if (!principal || !peer || !peer->con)
        return sl::invalid_param();
    if (principal->kind > peer_principal_ipv6 || (principal->flags & ~PEER_PRINCIPAL_RESERVED))
        return sl::invalid_param();
    if (peer->type != peer_type_connection) {
        if (!bytes)
            return true;  // what it kept went with it
        return sl::invalid_param();
    }
    connection_state_t* st = peer->con->state;
    sl::principal* pr = principal_of(st, *principal);
    if (!pr)
        return false;
    try {
        keep_for(peer, pr, bytes);
    } catch (const std::bad_alloc&) {
        if (peer->kept_for && peer->kept_for->empty())
            peer->kept_for.reset();
        release_if_unused(st, pr);
        dmbus_error = dmbus_error_no_memory;
        return false;
    }
    if (!st->budget || st->buffered + sl::kept_bytes() <= st->budget)
        return true;
    return !sl::over_budget(peer);
}

bool peer_holdOutputFor(peer_info_t* peer, const peer_principal_t* principal, size_t bytes)
{
    if (!principal || !usable_connection(peer))
        return sl::invalid_param();
    if (principal->kind > peer_principal_ipv6 || (principal->flags & ~PEER_PRINCIPAL_RESERVED))
        return sl::invalid_param();
    if (!bytes)
        return true;
    connection_state_t* st = peer->con->state;
    sl::principal* pr = principal_of(st, *principal);
    if (!pr)
        return false;
    // After what is queued now, and after the bytes charged before and not
    // queued yet.
    uint64_t end = peer->out_sent + peer->out.size();
    if (peer->out_for && !peer->out_for->runs.empty())
        end = std::max(end, peer->out_for->runs.back().end);
    if (bytes > UINT64_MAX - end)
        return sl::invalid_param();
    end += bytes;
    try {
        if (!peer->out_for)
            peer->out_for = std::make_unique<sl::out_charges>();
        auto& runs = peer->out_for->runs;
        if (!runs.empty() && runs.back().pr == pr) {
            runs.back().end = end;
            runs.back().bytes += bytes;
        } else {
            runs.push_back({pr, end, bytes});
            pr->keepers++;
        }
    } catch (const std::bad_alloc&) {
        if (peer->out_for && peer->out_for->runs.empty())
            peer->out_for.reset();
        release_if_unused(st, pr);
        dmbus_error = dmbus_error_no_memory;
        return false;
    }
    // Counted to pr from now: the write that follows does not count them to
    // the peer's principal, so that the budget sees them as pr's as they come.
    peer->out_for->bytes += bytes;
    set_held(st, pr, pr->held + bytes);
    pr->behalf += bytes;
    st->buffered += bytes;
    sl::account(peer);
    return true;
}

bool peer_principalShare(peer_info_t* peer, const peer_principal_t* principal, size_t* held, size_t* share)
{
    if (!principal || !held || !share || !peer || !peer->con || !peer->con->state)
        return sl::invalid_param();
    connection_state_t* st = peer->con->state;
    sl::principal* pr = nullptr;
    auto it = st->principal_index.find({principal->key, principal->kind, principal->flags});
    if (it != st->principal_index.end())
        pr = it->second.get();
    *held = pr ? pr->held : 0;
    *share = 0;
    if (!st->budget)
        return true;
    dmbus::share::Census<const sl::principal*> census(st->budget);
    auto look = [&](const sl::principal* q) {
        if (q != pr)
            census.count(q, q->held, (q->id.flags & PEER_PRINCIPAL_RESERVED) != 0);
    };
    look(&st->none);
    for (sl::ring* n = st->principals.first(); n && n != st->principals.end(); n = n->next)
        look(principal_of_node(n));
    census.count(pr, *held, (principal->flags & PEER_PRINCIPAL_RESERVED) != 0, dmbus::share::asking);
    *share = census.share();
    return true;
}

bool peer_getPrincipal(peer_info_t* peer, peer_principal_t* principal)
{
    if (!peer || !principal || peer->type == peer_type_deleted)
        return sl::invalid_param();
    *principal = peer->principal->id;
    return true;
}

bool peer_socketPrincipal(peer_info_t* peer, peer_principal_t* principal)
{
    if (!usable_connection(peer) || !principal || peer->fd < 0)
        return sl::invalid_param();
    peer_principal_t id{};
    if (peer->local) {
        struct ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(peer->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            dmbus_error = static_cast<dmbus_error_t>(errno);
            return false;
        }
        id.kind = peer_principal_uid;
        id.key = cred.uid;
    } else {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (getpeername(peer->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            dmbus_error = static_cast<dmbus_error_t>(errno);
            return false;
        }
        if (sa.ss_family == AF_INET) {
            id.kind = peer_principal_ipv4;
            id.key = ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr);
        } else if (sa.ss_family == AF_INET6) {
            const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr.s6_addr;
            const in6_addr* a = &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
            uint64_t k = 0;
            if (IN6_IS_ADDR_V4MAPPED(a)) {
                id.kind = peer_principal_ipv4;
                for (int i = 12; i < 16; i++)
                    k = k << 8 | b[i];
            } else {
                id.kind = peer_principal_ipv6;
                for (int i = 0; i < 8; i++)
                    k = k << 8 | b[i];
            }
            id.key = k;
        } else {
            return sl::invalid_param();
        }
    }
    *principal = id;
    return true;
}

size_t peer_principalPeers(peer_info_t* peer)
{
    if (!peer || peer->type == peer_type_deleted) {
        sl::invalid_param();
        return 0;
    }
    return peer->principal->peers;
}

size_t peer_principalBytes(peer_info_t* peer)
{
    if (!peer || peer->type == peer_type_deleted) {
        sl::invalid_param();
        return 0;
    }
    return peer->principal->held;
}

} // extern "C"
