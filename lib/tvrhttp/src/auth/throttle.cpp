// Failed logins slow down the clients that fail, never the user with the
// right password: the delays are kept per client address and name, so an
// address that has not failed for a name is checked at once whoever else
// guesses that name. Three kinds of record count failures:
// - address and name (a pair): each failure doubles the wait before that
//   address may try that name again;
// - address: an address that fails for many names (spraying) waits before
//   trying any, past a small allowance;
// - name: once a name has many failures from anywhere (guessing spread over
//   many addresses), each address that fails for it waits the longest
//   delay at once.
// A login that presents a valid device token for its name is counted
// under that token alone, whatever its address's and its name's records
// say: only the token's own failures slow it down, and after a few of them
// it stands for nothing more.
// A few checks at a time per address, and one per address and name (or
// token) once that record has failed or the name counts as guessed, and
// one for a name's overflow record: checks sent in parallel are not all
// checked before the first failure counts.
//
// The table is bounded, and what one name's guessers do costs no other
// name anything:
// - A name has at most namePairs pair records. Its clients past them, and
//   all its new clients once room was made from one of its pairs that
//   counted failures (the table lost track of a guesser, who may come back
//   as new), share the name's one overflow record. So a guessed name gets
//   at most namePairs + 1 checks per longest delay once it counts as
//   guessed, however many addresses guess it; its own users then wait from
//   new addresses (a trusted browser, with its device token, does not).
// - A client of a name nobody guesses has records of its own and is
//   checked at once: room is made from the records that carry least (one
//   failure, touched longest ago first, then the others in the same
//   order), never from a record in use. A full table only answers 503
//   when every record is in use by a check under way.
// - A name's record goes last of its own: it is touched by every guess at
//   it, and never goes while its pairs or a check of it are there; a
//   guessed name's goes after all others (with it would go its count).
// Device tokens have a table of their own, grouped by name: a name holds at
// most nameTokens records, its other tokens share one, and room for a
// name's token comes only from a name that holds more.
#include "auth/auth_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <string>

using namespace tvrhttp;

namespace {

constexpr unsigned defaultDelay = 1000;      // ms
constexpr unsigned defaultDelayMax = 30000;  // ms
// A record whose last failure is this old is forgotten.
constexpr uint64_t forgetAfter = 15 * 60 * 1000;  // ms
// Failures of one address (all names together) before it waits itself: a
// user may mistype a few names.
constexpr unsigned addressAllowance = 10;
// Failures of one name (from anywhere) from which it counts as attacked.
constexpr unsigned nameAttacked = 10;
// Failures after which a device token stands for nothing more.
constexpr unsigned tokenFailures = 5;
// Checks under way at once: per address and name (or token) once it
// failed, and per address.
constexpr unsigned pairInFlight = 1;
constexpr unsigned addressInFlight = 8;
// When a check must wait for another under way.
constexpr unsigned busyRetry = 1000;  // ms

// The keys of a name's overflow record and of its tokens' shared one
// ("o:" starts no other key; a token id is hex).
const std::string overflowPrefix = "o:";
const std::string tokenOverflow = "t:*";

using auth::Record;

uint64_t delayAfter(const http_authCookie_t* auth, unsigned failures)
{
    if (failures == 0)
        return 0;
    uint64_t base = auth->loginDelay ? auth->loginDelay : defaultDelay;
    return std::min(base << std::min(failures - 1, 32u), auth::loginDelayMax(auth));
}

unsigned clampMs(uint64_t ms)
{
    return static_cast<unsigned>(std::min<uint64_t>(ms, UINT32_MAX));
}

bool forgotten(const Record& r, uint64_t now)
{
    return r.inFlight == 0 && (r.failures == 0 || (r.until <= now && r.last + forgetAfter < now));
}

bool isPair(const std::string& key)
{
    return key.compare(0, 2, "p:") == 0;
}

// "u:NAME" of a pair's key "p:ADDRESS\0NAME".
std::string nameOfPair(const std::string& pair)
{
    return "u:" + pair.substr(pair.find('\0') + 1);
}

// The overflow key of a name's key ("u:NAME"), and back.
std::string overflowOf(const std::string& name)
{
    return overflowPrefix + name.substr(2);
}

bool isOverflow(const std::string& key)
{
    return key.compare(0, overflowPrefix.size(), overflowPrefix) == 0;
}

}  // namespace

namespace tvrhttp::auth {

size_t KeyedHash::operator()(const std::string& key) const
{
    struct Drawn {
        highwayhash::HH_U64 key[2] = {};
        // Without randomness the tables still work, only less hard to aim at.
        Drawn() { utils_randomBytes(key, sizeof key); }
    };
    static const Drawn drawn;
    return static_cast<size_t>(highwayhash::SipHash13(drawn.key, key.data(), key.size()));
}

Throttle::Entry* Throttle::find(const std::string& key)
{
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

Throttle::Entry* Throttle::look(const std::string& key, uint64_t now)
{
    Entry* e = find(key);
    if (!e || e->pinned || !forgotten(e->r, now) || !forgotten(e->overflow, now))
        return e;
    if (e->pairs > 0) {
        // A name whose pairs are still there: its own counts start again.
        e->r = Record{};
        e->overflow = Record{};
        e->lostTrack = false;
        place(*e);
        return e;
    }
    drop(*e, false);
    return nullptr;
}

Throttle::Entry& Throttle::create(const std::string& key)
{
    auto [it, made] = records_.try_emplace(key);
    Entry& e = it->second;
    if (made)
        e.key = &it->first;
    return e;
}

void Throttle::unlist(Entry& e)
{
    if (!e.queue)
        return;
    (e.prev ? e.prev->next : e.queue->head) = e.next;
    (e.next ? e.next->prev : e.queue->tail) = e.prev;
    e.prev = e.next = nullptr;
    e.queue = nullptr;
}

void Throttle::place(Entry& e)
{
    unlist(e);
    // Room is never made from a record in use: a check under way, a name
    // with pairs, one held by the admission that makes room.
    if (e.pinned || e.r.inFlight > 0 || e.pairs > 0 || e.overflow.inFlight > 0)
        return;
    // A guessed name's record goes after all others: with it would go its
    // overflow and the count that makes its guessers wait the longest.
    bool guessed = e.key->compare(0, 2, "u:") == 0 && e.r.failures >= nameAttacked;
    Queue& q = e.r.failures <= 1 ? light_ : guessed ? guessed_ : heavy_;
    e.prev = q.tail;
    (q.tail ? q.tail->next : q.head) = &e;
    q.tail = &e;
    e.queue = &q;
}

void Throttle::drop(Entry& e, bool lost)
{
    unlist(e);
    if (isPair(*e.key)) {
        if (Entry* u = find(nameOfPair(*e.key))) {
            if (u->pairs > 0)
                u->pairs--;
            if (lost && e.r.failures > 0)
                u->lostTrack = true;
            place(*u);
        }
    }
    // By position: the key it would be found by is the record's own.
    records_.erase(records_.find(*e.key));
}

void Throttle::tidy(Entry* e)
{
    if (e && !e->pinned && e->r.failures == 0 && e->r.inFlight == 0 && e->pairs == 0 && e->overflow.failures == 0 &&
        e->overflow.inFlight == 0)
        drop(*e, false);
    else if (e)
        place(*e);
}

bool Throttle::room(size_t needed, uint64_t now)
{
    while (records_.size() + needed > limit) {
        // What is forgotten first, then what carries least, each the one
        // touched longest ago.
        Entry* victim = nullptr;
        for (Queue* q : {&light_, &heavy_, &guessed_})
            if (!victim && q->head && forgotten(q->head->r, now) && forgotten(q->head->overflow, now))
                victim = q->head;
        for (Queue* q : {&light_, &heavy_, &guessed_})
            if (!victim)
                victim = q->head;
        if (!victim)
            return false;
        drop(*victim, !forgotten(victim->r, now));
    }
    return true;
}

Admit Throttle::admit(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs)
{
    *waitMs = 0;
    if (!keys.token.empty()) {
        Admit admitted = admitToken(auth, keys, now, waitMs);
        if (!keys.token.empty())
            return admitted;
    }
    Entry* u = look(keys.name, now);
    Entry* a = look(keys.address, now);
    Entry* p = look(keys.pair, now);
    // A new client of a name that has its share of pairs, or that lost
    // track of a guesser, is counted with the name's overflow.
    bool shared = !p && u && (u->lostTrack || u->pairs >= namePairs);
    const Record* pr = shared ? &u->overflow : p ? &p->r : nullptr;
    uint64_t until = 0;
    if (a && a->r.failures > addressAllowance)
        until = a->r.until;
    if (pr)
        until = std::max(until, pr->until);
    // Once the name is guessed from everywhere, a client that failed for
    // it waits the longest delay since its last failure, also one whose
    // delay was set shorter before the name counted as guessed.
    if (pr && pr->failures > 0 && u && u->r.failures >= nameAttacked)
        until = std::max(until, pr->last + loginDelayMax(auth));
    if (until > now) {
        *waitMs = clampMs(until - now);
        return Admit::wait;
    }
    // A client with failures on record for the name has one check under
    // way at a time; one without (a page of several Basic requests) is not
    // held up, but no address has more than a few at once. The overflow
    // record is strangers' together: one check at a time from its first,
    // else a burst of newcomers is checked before its first failure counts.
    // Once the name counts as guessed, a new address has one at a time as
    // well, so its guessers get no more than a check each per longest delay.
    bool oneAtATime = pr && (pr->failures > 0 || shared || (u && u->r.failures >= nameAttacked));
    if ((oneAtATime && pr->inFlight >= pairInFlight) || (a && a->r.inFlight >= addressInFlight)) {
        *waitMs = busyRetry;
        return Admit::wait;
    }
    // Room for the records it lacks, none of its own taken for them, and
    // all made before any counts: a failed allocation leaves no check
    // counted as under way.
    Entry* held[] = {u, a, p};
    for (Entry* e : held)
        if (e)
            e->pinned = true, unlist(*e);
    struct Unpin {
        Throttle* t;
        Entry** held;
        ~Unpin()
        {
            for (int i = 0; i < 3; ++i)
                if (held[i])
                    held[i]->pinned = false, t->tidy(held[i]);
        }
    } unpin{this, held};
    size_t needed = (u ? 0 : 1) + (a ? 0 : 1) + (shared || p ? 0 : 1);
    if (needed && !room(needed, now)) {
        HT_NOTICE(zone::auth, "login records all in use, check put off");
        *waitMs = busyRetry;
        return Admit::busy;
    }
    if (!u)
        (held[0] = u = &create(keys.name))->pinned = true;
    if (!a)
        (held[1] = a = &create(keys.address))->pinned = true;
    if (shared) {
        keys.pair = overflowOf(keys.name);
        u->overflow.inFlight++;
        HT_INFO(zone::auth, "client counted with its name's overflow record");
    } else if (!p) {
        (held[2] = p = &create(keys.pair))->pinned = true;
        u->pairs++;
    }
    a->r.inFlight++;
    if (p)
        p->r.inFlight++;
    return Admit::go;
}

unsigned Throttle::end(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now)
{
    if (!keys.token.empty())
        return endToken(auth, keys, verdict, now);
    // Every record the check holds is there: none is dropped while in use.
    Entry* u = find(keys.name);
    Entry* a = find(keys.address);
    bool shared = isOverflow(keys.pair);
    Entry* p = shared ? nullptr : find(keys.pair);
    Record* pr = shared ? (u ? &u->overflow : nullptr) : (p ? &p->r : nullptr);
    if (a && a->r.inFlight > 0)
        a->r.inFlight--;
    if (pr && pr->inFlight > 0)
        pr->inFlight--;
    unsigned delay = 0;
    if (verdict == Verdict::refused) {
        if (u)
            u->r.failures++, u->r.last = now;
        if (a) {
            a->r.failures++;
            a->r.last = now;
            if (a->r.failures > addressAllowance)
                a->r.until = now + delayAfter(auth, a->r.failures - addressAllowance);
        }
        uint64_t wait = delayAfter(auth, 1);
        if (pr) {
            pr->failures++;
            pr->last = now;
            wait = u && u->r.failures >= nameAttacked ? loginDelayMax(auth) : delayAfter(auth, pr->failures);
            pr->until = now + wait;
        }
        if (a && a->r.until > now + wait)
            wait = a->r.until - now;
        delay = clampMs(wait);
    } else if (verdict == Verdict::accepted && p) {
        // The password is known from here: the pair's record goes; the
        // address keeps its failures (one account must not clear the way
        // to others), the name its count (the guessing goes on), and the
        // overflow its own (they are others').
        p->r.failures = 0, p->r.until = 0;
    }
    // A check that could not be made counts for nobody: what it made goes.
    // The pair first: the name may go with it.
    tidy(p);
    tidy(a);
    tidy(u);
    return delay;
}

Record* Throttle::tokenRecord(const LoginKeys& keys)
{
    auto g = tokens_.find(keys.name);
    if (g == tokens_.end())
        return nullptr;
    if (keys.token == tokenOverflow)
        return &g->second.overflow;
    auto t = g->second.own.find(keys.token);
    return t == g->second.own.end() ? nullptr : &t->second;
}

void Throttle::tokenForget(TokenGroup& group, uint64_t now)
{
    for (auto it = group.own.begin(); it != group.own.end();) {
        if (forgotten(it->second, now)) {
            it = group.own.erase(it);
            tokenRecords_--;
        } else {
            ++it;
        }
    }
}

void Throttle::tokenTidy(const std::string& name)
{
    auto g = tokens_.find(name);
    if (g == tokens_.end())
        return;
    TokenGroup& group = g->second;
    for (auto it = group.own.begin(); it != group.own.end();) {
        if (it->second.inFlight == 0 && it->second.failures == 0) {
            it = group.own.erase(it);
            tokenRecords_--;
        } else {
            ++it;
        }
    }
    if (group.own.empty() && group.overflow.inFlight == 0 && group.overflow.failures == 0) {
        tokens_.erase(g);
        tokenRecords_--;
    }
}

bool Throttle::tokenRoom(const std::string& name, uint64_t now)
{
    auto mine = tokens_.find(name);
    // A name's group holds its shared record too.
    size_t needed = mine == tokens_.end() ? 2 : 1;
    size_t after = (mine == tokens_.end() ? 1 : 1 + mine->second.own.size()) + 1;
    if (tokenRecords_ + needed <= tokenLimit)
        return true;
    // What is forgotten goes first, from every name.
    for (auto g = tokens_.begin(); g != tokens_.end();) {
        tokenForget(g->second, now);
        if (g->first != name && g->second.own.empty() && forgotten(g->second.overflow, now)) {
            g = tokens_.erase(g);
            tokenRecords_--;
        } else {
            ++g;
        }
    }
    while (tokenRecords_ + needed > tokenLimit) {
        // Then from the name that holds the most, more than this one
        // would: the record of its that carries least, touched longest ago.
        // A new name among names that hold one each takes the place of the
        // one touched longest ago.
        auto touched = [](const TokenGroup& g) {
            uint64_t t = g.overflow.last;
            for (const auto& [id, r] : g.own)
                t = std::max(t, r.last);
            return t;
        };
        auto idle = [](const TokenGroup& g) {
            return g.overflow.inFlight == 0 &&
                   std::all_of(g.own.begin(), g.own.end(), [](const auto& r) { return r.second.inFlight == 0; });
        };
        // The record of a group that carries least, touched longest ago,
        // and not in use.
        auto least = [](TokenGroup& g) {
            auto victim = g.own.end();
            for (auto it = g.own.begin(); it != g.own.end(); ++it)
                if (it->second.inFlight == 0 &&
                    (victim == g.own.end() || it->second.failures < victim->second.failures ||
                     (it->second.failures == victim->second.failures && it->second.last < victim->second.last)))
                    victim = it;
            return victim;
        };
        auto gives = [&](TokenGroup& g) {
            size_t size = 1 + g.own.size();
            return (size > after && least(g) != g.own.end()) || (needed == 2 && size == after && idle(g));
        };
        auto largest = tokens_.end();
        for (auto g = tokens_.begin(); g != tokens_.end(); ++g)
            if (g->first != name && gives(g->second) &&
                (largest == tokens_.end() || g->second.own.size() > largest->second.own.size() ||
                 (g->second.own.size() == largest->second.own.size() &&
                  touched(g->second) < touched(largest->second))))
                largest = g;
        if (largest == tokens_.end())
            return false;
        TokenGroup& group = largest->second;
        if (1 + group.own.size() > after) {
            group.own.erase(least(group));
            tokenRecords_--;
        } else {
            tokenRecords_ -= 1 + group.own.size();
            tokens_.erase(largest);
        }
    }
    return true;
}

Admit Throttle::admitToken(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs)
{
    Record* t = tokenRecord(keys);
    if (t && forgotten(*t, now))
        *t = Record{};
    if (!t) {
        // Its name's room, or the name's shared record when the name holds
        // its share or no other name holds more.
        auto g = tokens_.find(keys.name);
        if (g != tokens_.end())
            tokenForget(g->second, now);
        bool full = g != tokens_.end() && g->second.own.size() >= nameTokens;
        if (full || !tokenRoom(keys.name, now)) {
            g = tokens_.find(keys.name);
            if (g == tokens_.end() && tokenRecords_ >= tokenLimit) {
                HT_NOTICE(zone::auth, "device token records full, token not taken");
                keys.token.clear();
                return Admit::go;
            }
            keys.token = tokenOverflow;
            t = g == tokens_.end() ? nullptr : &g->second.overflow;
        }
    }
    if (t && t->failures >= tokenFailures) {
        // A token that failed too often stands for nothing: the login goes
        // the way of one without.
        HT_NOTICE(zone::auth, "device token not taken");
        keys.token.clear();
        return Admit::go;
    }
    if (t && t->until > now) {
        *waitMs = clampMs(t->until - now);
        return Admit::wait;
    }
    if (t && t->failures > 0 && t->inFlight >= pairInFlight) {
        *waitMs = busyRetry;
        return Admit::wait;
    }
    if (!t) {
        auto [g, made] = tokens_.try_emplace(keys.name);
        tokenRecords_ += made ? 1 : 0;
        if (keys.token == tokenOverflow) {
            t = &g->second.overflow;
        } else {
            auto [it, madeOwn] = g->second.own.try_emplace(keys.token);
            tokenRecords_ += madeOwn ? 1 : 0;
            t = &it->second;
        }
    }
    t->inFlight++;
    return Admit::go;
}

unsigned Throttle::endToken(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now)
{
    Record* t = tokenRecord(keys);
    if (t && t->inFlight > 0)
        t->inFlight--;
    unsigned delay = 0;
    if (verdict == Verdict::refused) {
        uint64_t wait = delayAfter(auth, 1);
        if (t) {
            t->failures++;
            t->last = now;
            wait = delayAfter(auth, t->failures);
            t->until = now + wait;
        }
        delay = clampMs(wait);
    } else if (verdict == Verdict::accepted && t && keys.token != tokenOverflow) {
        // The shared record keeps its failures: they are other tokens'.
        t->failures = 0, t->until = 0;
    }
    tokenTidy(keys.name);
    return delay;
}

uint64_t loginDelayMax(const http_authCookie_t* auth)
{
    return auth->loginDelayMax ? auth->loginDelayMax : defaultDelayMax;
}

LoginKeys loginKeys(std::string_view address, std::string_view user, std::string_view tokenId)
{
    // A long name is known by its start: the table's memory stays bounded.
    std::string_view name = user.substr(0, std::min<size_t>(user.size(), 256));
    LoginKeys keys;
    keys.address = "a:" + std::string(address);
    keys.pair = "p:" + std::string(address) + '\0' + std::string(name);
    keys.name = "u:" + std::string(name);
    if (!tokenId.empty())
        keys.token = "t:" + std::string(tokenId);
    return keys;
}

Admit loginAdmit(http_authCookie_t* auth, LoginKeys& keys, unsigned* waitMs)
{
    *waitMs = 0;
    Throttle* throttle = areaThrottle(auth);
    if (!throttle) {
        *waitMs = busyRetry;
        return Admit::busy;
    }
    // One check needs three records of its own.
    if (auth->loginRecords)
        throttle->limit = std::max(auth->loginRecords, 3u);
    return throttle->admit(auth, keys, nowMs(), waitMs);
}

unsigned loginEnd(http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict)
{
    Throttle* throttle = areaThrottle(auth);
    return throttle ? throttle->end(auth, keys, verdict, nowMs()) : 0;
}

}  // namespace tvrhttp::auth
