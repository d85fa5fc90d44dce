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
//   delay at once, and a new address has one check under way at a time.
// A login that presents a valid device token for its name is counted
// under that token alone, whatever its address's and its name's records
// say: only the token's own failures slow it down, and after a few of them
// it stands for nothing more.
// A few checks at a time per address, and one per address and name (or
// token) once that record has failed or the name counts as guessed:
// checks sent in parallel are not all checked before the first failure
// counts.
//
// A name's counts are never lost nor shared with strangers' records: they
// live in a fixed array of counters indexed by the keyed hash of the name,
// two for each name, which no table fill can take from. A name counts as
// the lesser of its two: another name on one of them only makes it
// stricter, and nobody can choose names that fall together.
// Besides its failures, a name's counter holds the checks of it that were
// refused or are under way in the current window of the longest delay and
// in the one before: a check goes only while the two hold fewer than
// nameChecks, so that any window of that length holds at most nameChecks
// of them, the first included, however many addresses take part and
// whenever the name comes to count as guessed. An accepted check gives its
// place back: a user with the right password never uses the name's up.
//
// The address and pair records are bounded: room is made from the records
// that carry least (one failure, touched longest ago first, then the
// others in the same order), never from a record in use. A guesser whose
// pair went may come back as new, but only within its name's bound. A full
// table only answers 503 when every record is in use by a check under way.
// Device tokens have a table of their own, with the same queues: a name
// holds at most nameTokens records of its own tokens, its other tokens
// share one, and room for a name's token is made as above, but only from
// a name that holds more (any, for a name that holds none).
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

// The key of a name's tokens' shared record (a token id is hex).
const std::string tokenOverflow = "t:*";

// A token record's key: the token's (or the shared one's), then its
// name's; and back.
std::string tokenKey(const auth::LoginKeys& keys)
{
    return keys.token + '\0' + keys.name;
}

std::string nameOfToken(const std::string& key)
{
    return key.substr(key.find('\0') + 1);
}

bool isShared(const std::string& key)
{
    return key.compare(0, tokenOverflow.size() + 1, tokenOverflow + '\0') == 0;
}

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

}  // namespace

namespace tvrhttp::auth {

uint64_t KeyedHash::full(std::string_view key)
{
    struct Drawn {
        highwayhash::HH_U64 key[2] = {};
        // Without randomness the tables still work, only less hard to aim at.
        Drawn() { utils_randomBytes(key, sizeof key); }
    };
    static const Drawn drawn;
    return highwayhash::SipHash13(drawn.key, key.data(), key.size());
}

size_t KeyedHash::operator()(const std::string& key) const
{
    return static_cast<size_t>(full(key));
}

Throttle::Counters Throttle::counters(const std::string& name)
{
    uint64_t h = KeyedHash::full(name);
    size_t first = h % nameSlots, second = (h >> 32) % nameSlots;
    if (second == first)
        second = (first + 1) % nameSlots;
    return {&names_[first], &names_[second]};
}

Throttle::Counters Throttle::counters(const std::string& name, uint64_t now, uint64_t window)
{
    Counters c = counters(name);
    // Whole windows only: any span of one window meets two of them at most.
    uint32_t current = static_cast<uint32_t>(now / window);
    for (NameCount* n : c) {
        if (n->failures > 0 && uint64_t{n->last} * 1000 + forgetAfter < now)
            n->failures = 0;
        if (n->window != current) {
            n->previous = n->window + 1 == current ? n->current : 0;
            n->current = 0;
            n->window = current;
        }
    }
    return c;
}

bool Throttle::guessed(const http_authCookie_t* auth, const std::string& name, uint64_t now)
{
    Counters c = counters(name, now, loginDelayMax(auth));
    return std::min(c[0]->failures, c[1]->failures) >= nameAttacked;
}

bool Throttle::placeTake(const std::string& name, unsigned part)
{
    Counters c = counters(name);
    if (std::min(c[0]->placed, c[1]->placed) >= part)
        return false;
    for (NameCount* n : c)
        n->placed++;
    return true;
}

void Throttle::placeGive(const std::string& name)
{
    for (NameCount* n : counters(name))
        if (n->placed > 0)
            n->placed--;
}

Throttle::Entry* Throttle::find(Table& t, const std::string& key)
{
    auto it = t.records.find(key);
    return it == t.records.end() ? nullptr : &it->second;
}

Throttle::Entry* Throttle::look(Table& t, const std::string& key, uint64_t now)
{
    Entry* e = find(t, key);
    if (!e || e->pinned || !forgotten(e->r, now))
        return e;
    drop(t, *e);
    return nullptr;
}

Throttle::Entry& Throttle::create(Table& t, const std::string& key)
{
    auto [it, made] = t.records.try_emplace(key);
    Entry& e = it->second;
    if (made) {
        e.key = &it->first;
        if (&t == &tokens_) {
            Held& held = tokenNames_[nameOfToken(key)];
            held.records++;
            held.shared = held.shared || isShared(key);
        }
    }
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

void Throttle::place(Table& t, Entry& e)
{
    unlist(e);
    // Room is never made from a record in use: a check under way, one
    // held by the admission that makes room.
    if (e.pinned || e.r.inFlight > 0)
        return;
    Queue& q = e.r.failures <= 1 ? t.light : t.heavy;
    e.prev = q.tail;
    (q.tail ? q.tail->next : q.head) = &e;
    q.tail = &e;
    e.queue = &q;
}

void Throttle::drop(Table& t, Entry& e)
{
    unlist(e);
    if (&t == &tokens_) {
        auto held = tokenNames_.find(nameOfToken(*e.key));
        if (held != tokenNames_.end()) {
            held->second.shared = held->second.shared && !isShared(*e.key);
            if (--held->second.records == 0)
                tokenNames_.erase(held);
        }
    }
    // By position: the key it would be found by is the record's own.
    t.records.erase(t.records.find(*e.key));
}

void Throttle::tidy(Table& t, Entry* e)
{
    if (e && !e->pinned && e->r.failures == 0 && e->r.inFlight == 0)
        drop(t, *e);
    else if (e)
        place(t, *e);
}

bool Throttle::room(Table& t, size_t limit, size_t needed, uint64_t now, const std::string* name)
{
    // A token's record comes only from a name that holds more than name
    // would with it; a name that holds none may take any.
    size_t after = 0;
    if (name) {
        auto held = tokenNames_.find(*name);
        after = held == tokenNames_.end() ? 0 : held->second.records + needed;
    }
    auto gives = [&](const Entry& e) {
        if (!name || after == 0)
            return true;
        auto held = tokenNames_.find(nameOfToken(*e.key));
        return held != tokenNames_.end() && held->second.records > after;
    };
    while (t.records.size() + needed > limit) {
        // What is forgotten first, then what carries least, each the one
        // touched longest ago, of the records that may give way.
        Entry* victim = nullptr;
        for (Queue* q : {&t.light, &t.heavy})
            if (!victim && q->head && forgotten(q->head->r, now))
                victim = q->head;
        for (Queue* q : {&t.light, &t.heavy})
            for (Entry* e = q->head; !victim && e; e = e->next)
                if (gives(*e))
                    victim = e;
        if (!victim)
            return false;
        drop(t, *victim);
    }
    return true;
}

Admit Throttle::admit(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs)
{
    *waitMs = 0;
    keys.window = 0;
    if (!keys.token.empty()) {
        Admit admitted = admitToken(auth, keys, now, waitMs);
        if (!keys.token.empty())
            return admitted;
    }
    uint64_t window = loginDelayMax(auth);
    Counters c = counters(keys.name, now, window);
    bool guessed = std::min(c[0]->failures, c[1]->failures) >= nameAttacked;
    Entry* a = look(keys_, keys.address, now);
    Entry* p = look(keys_, keys.pair, now);
    uint64_t until = 0;
    if (a && a->r.failures > addressAllowance)
        until = a->r.until;
    if (p)
        until = std::max(until, p->r.until);
    // Once the name is guessed from everywhere, a client that failed for
    // it waits the longest delay since its last failure, also one whose
    // delay was set shorter before the name counted as guessed.
    if (p && p->r.failures > 0 && guessed)
        until = std::max(until, p->r.last + window);
    // The name's own bound: past it, until the window that ends the older
    // half of what the lesser counter holds.
    const NameCount* n = c[0]->current + c[0]->previous <= c[1]->current + c[1]->previous ? c[0] : c[1];
    if (n->current + n->previous >= nameChecks)
        until = std::max(until, (uint64_t{n->window} + (n->current >= nameChecks ? 2 : 1)) * window);
    if (until > now) {
        *waitMs = clampMs(until - now);
        return Admit::wait;
    }
    // A client with failures on record for the name has one check under
    // way at a time; one without (a page of several Basic requests) is not
    // held up, but no address has more than a few at once. Once the name
    // counts as guessed, a new address has one at a time as well, so its
    // guessers get no more than a check each per longest delay.
    bool oneAtATime = p && (p->r.failures > 0 || guessed);
    if ((oneAtATime && p->r.inFlight >= pairInFlight) || (a && a->r.inFlight >= addressInFlight)) {
        *waitMs = busyRetry;
        return Admit::wait;
    }
    // Room for the records it lacks, none of its own taken for them, and
    // all made before any counts: a failed allocation leaves no check
    // counted as under way.
    Entry* held[] = {a, p};
    for (Entry* e : held)
        if (e)
            e->pinned = true, unlist(*e);
    struct Unpin {
        Throttle* t;
        Entry** held;
        ~Unpin()
        {
            for (int i = 0; i < 2; ++i)
                if (held[i])
                    held[i]->pinned = false, t->tidy(t->keys_, held[i]);
        }
    } unpin{this, held};
    size_t needed = (a ? 0 : 1) + (p ? 0 : 1);
    if (needed && !room(keys_, limit, needed, now)) {
        HT_NOTICE(zone::auth, "login records all in use, check put off");
        *waitMs = busyRetry;
        return Admit::busy;
    }
    if (!a)
        (held[0] = a = &create(keys_, keys.address))->pinned = true;
    if (!p)
        (held[1] = p = &create(keys_, keys.pair))->pinned = true;
    a->r.inFlight++;
    p->r.inFlight++;
    // A counter that other names share may hold more than the bound, never
    // less than it counted.
    for (NameCount* counter : c)
        if (counter->current < UINT16_MAX)
            counter->current++;
    keys.window = uint64_t{c[0]->window} + 1;
    return Admit::go;
}

unsigned Throttle::end(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now)
{
    if (!keys.token.empty())
        return endToken(auth, keys, verdict, now);
    // Every record the check holds is there: none is dropped while in use.
    uint64_t window = loginDelayMax(auth);
    Counters c = counters(keys.name, now, window);
    Entry* a = find(keys_, keys.address);
    Entry* p = find(keys_, keys.pair);
    if (a && a->r.inFlight > 0)
        a->r.inFlight--;
    if (p && p->r.inFlight > 0)
        p->r.inFlight--;
    // A check that was not refused gives its place in the name's window
    // back, while that window still counts.
    if (verdict != Verdict::refused && keys.window) {
        uint32_t counted = static_cast<uint32_t>(keys.window - 1);
        for (NameCount* n : c) {
            uint16_t* of = counted == n->window ? &n->current : counted + 1 == n->window ? &n->previous : nullptr;
            if (of && *of > 0)
                --*of;
        }
    }
    unsigned delay = 0;
    if (verdict == Verdict::refused) {
        for (NameCount* n : c) {
            if (n->failures < UINT16_MAX)
                n->failures++;
            n->last = static_cast<uint32_t>(now / 1000);
        }
        bool guessed = std::min(c[0]->failures, c[1]->failures) >= nameAttacked;
        if (a) {
            a->r.failures++;
            a->r.last = now;
            if (a->r.failures > addressAllowance)
                a->r.until = now + delayAfter(auth, a->r.failures - addressAllowance);
        }
        uint64_t wait = delayAfter(auth, 1);
        if (p) {
            p->r.failures++;
            p->r.last = now;
            wait = guessed ? window : delayAfter(auth, p->r.failures);
            p->r.until = now + wait;
        }
        if (a && a->r.until > now + wait)
            wait = a->r.until - now;
        delay = clampMs(wait);
    } else if (verdict == Verdict::accepted && p) {
        // The password is known from here: the pair's record goes; the
        // address keeps its failures (one account must not clear the way
        // to others), the name its count (the guessing goes on).
        p->r.failures = 0, p->r.until = 0;
    }
    // A check that could not be made counts for nobody: what it made goes.
    tidy(keys_, p);
    tidy(keys_, a);
    return delay;
}

Admit Throttle::admitToken(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs)
{
    Entry* t = look(tokens_, tokenKey(keys), now);
    if (!t) {
        // Its own record, or its name's shared one when the name holds its
        // share or no room is to be had from a name that holds more.
        auto own = [&] {
            auto held = tokenNames_.find(keys.name);
            return held == tokenNames_.end() ? 0 : held->second.records - (held->second.shared ? 1 : 0);
        };
        if (own() >= nameTokens) {
            // The name's records whose failures are forgotten go first.
            for (Queue* q : {&tokens_.light, &tokens_.heavy})
                for (Entry *e = q->head, *next; e; e = next) {
                    next = e->next;
                    if (forgotten(e->r, now) && nameOfToken(*e->key) == keys.name)
                        drop(tokens_, *e);
                }
        }
        if (own() >= nameTokens || !room(tokens_, tokenLimit, 1, now, &keys.name)) {
            keys.token = tokenOverflow;
            t = look(tokens_, tokenKey(keys), now);
            if (!t && !room(tokens_, tokenLimit, 1, now, &keys.name)) {
                HT_NOTICE(zone::auth, "device token records full, token not taken");
                keys.token.clear();
                return Admit::go;
            }
        }
    }
    if (t && t->r.failures >= tokenFailures) {
        // A token that failed too often stands for nothing: the login goes
        // the way of one without.
        HT_NOTICE(zone::auth, "device token not taken");
        keys.token.clear();
        return Admit::go;
    }
    if (t && t->r.until > now) {
        *waitMs = clampMs(t->r.until - now);
        return Admit::wait;
    }
    if (t && t->r.failures > 0 && t->r.inFlight >= pairInFlight) {
        *waitMs = busyRetry;
        return Admit::wait;
    }
    if (!t)
        t = &create(tokens_, tokenKey(keys));
    t->r.inFlight++;
    place(tokens_, *t);
    return Admit::go;
}

unsigned Throttle::endToken(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now)
{
    Entry* t = find(tokens_, tokenKey(keys));
    if (t && t->r.inFlight > 0)
        t->r.inFlight--;
    unsigned delay = 0;
    if (verdict == Verdict::refused) {
        uint64_t wait = delayAfter(auth, 1);
        if (t) {
            t->r.failures++;
            t->r.last = now;
            wait = delayAfter(auth, t->r.failures);
            t->r.until = now + wait;
        }
        delay = clampMs(wait);
    } else if (verdict == Verdict::accepted && t && keys.token != tokenOverflow) {
        // The shared record keeps its failures: they are other tokens'.
        t->r.failures = 0, t->r.until = 0;
    }
    tidy(tokens_, t);
    return delay;
}

uint64_t loginDelayMax(const http_authCookie_t* auth)
{
    return auth->loginDelayMax ? auth->loginDelayMax : defaultDelayMax;
}

std::string loginNameKey(std::string_view user)
{
    // A long name is known by its start: the table's memory stays bounded.
    return "u:" + std::string(user.substr(0, std::min<size_t>(user.size(), 256)));
}

LoginKeys loginKeys(std::string_view address, std::string_view user, std::string_view tokenId)
{
    LoginKeys keys;
    keys.name = loginNameKey(user);
    keys.address = "a:" + std::string(address);
    keys.pair = "p:" + std::string(address) + '\0' + keys.name.substr(2);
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
    // One check needs two records of its own.
    if (auth->loginRecords)
        throttle->limit = std::max(auth->loginRecords, 2u);
    return throttle->admit(auth, keys, nowMs(), waitMs);
}

unsigned loginEnd(http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict)
{
    Throttle* throttle = areaThrottle(auth);
    return throttle ? throttle->end(auth, keys, verdict, nowMs()) : 0;
}

}  // namespace tvrhttp::auth
