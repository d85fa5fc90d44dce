// Failed logins slow down the clients that fail, never the user with the
// right password: the delays are kept per client address and name, so an
// address that has not failed for a name is checked at once whoever else
// guesses that name. Three kinds of record count failures:
// - address and name: each failure doubles the wait before that address
//   may try that name again;
// - address: an address that fails for many names (spraying) waits before
//   trying any, past a small allowance;
// - name: once a name has many failures from anywhere (guessing spread over
//   many addresses), each address that fails for it waits the longest
//   delay at once, so n addresses make at most one guess each per
//   loginDelayMax.
// A login that presents a valid device token for its name is counted
// under that token alone, whatever its address's and its name's records
// say: only the token's own failures slow it down, and after a few of them
// it stands for nothing more.
// A few checks at a time per address, and one per address and name (or
// token) once that record has failed: checks sent in parallel are not all
// checked before the first failure counts.
//
// The table is bounded, and a full table is as strong as an empty one:
// records are made only after room was made for them (so no record in use
// is ever freed), room comes only from records whose failures are
// forgotten, and clients whose records find no room share the overflow
// records, one address, one pair and one name for all of them. Rotating
// through more addresses than the table holds then buys no more guesses
// than one address gets.
#include "auth/auth_internal.h"
#include "trace.h"

#include <algorithm>
#include <string>

using namespace tvrhttp;

namespace {

constexpr unsigned defaultDelay = 1000;      // ms
constexpr unsigned defaultDelayMax = 30000;  // ms
// A record whose last failure is this old is forgotten.
constexpr uint64_t forgetAfter = 15 * 60 * 1000;  // ms
// A full table looks for forgotten records at most this often.
constexpr uint64_t sweepEvery = 1000;  // ms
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

// The shared records of the clients that find no room ("o:" starts no
// other key).
const std::string overflowAddress = "o:a";
const std::string overflowPair = "o:p";
const std::string overflowName = "o:u";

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
    return r.inFlight == 0 && r.until <= now && r.last + forgetAfter < now;
}

}  // namespace

namespace tvrhttp::auth {

Throttle::Records& Throttle::tableOf(const std::string& key)
{
    if (key.compare(0, 2, "o:") == 0)
        return overflow_;
    if (key.compare(0, 2, "t:") == 0)
        return tokens_;
    return records_;
}

Record* Throttle::find(const std::string& key)
{
    Records& table = tableOf(key);
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

Record& Throttle::create(const std::string& key)
{
    return tableOf(key)[key];
}

bool Throttle::room(Records& table, size_t limit, size_t needed, uint64_t now)
{
    if (table.size() + needed <= limit)
        return true;
    uint64_t& sweptAt = &table == &tokens_ ? tokensSweptAt_ : recordsSweptAt_;
    if (now - std::min(now, sweptAt) < sweepEvery)
        return false;
    sweptAt = now;
    for (auto it = table.begin(); it != table.end();)
        it = forgotten(it->second, now) ? table.erase(it) : std::next(it);
    return table.size() + needed <= limit;
}

void Throttle::tidy(const std::string& key)
{
    Records& table = tableOf(key);
    auto it = table.find(key);
    if (it != table.end() && it->second.failures == 0 && it->second.inFlight == 0)
        table.erase(it);
}

Admit Throttle::admitToken(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs)
{
    const Record* t = find(keys.token);
    // A token that failed too often, or finds no room for its record,
    // stands for nothing: the login goes the way of one without.
    if ((t && t->failures >= tokenFailures) || (!t && !room(tokens_, tokenLimit, 1, now))) {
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
    create(keys.token).inFlight++;
    return Admit::go;
}

Admit Throttle::admit(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs)
{
    *waitMs = 0;
    if (!keys.token.empty()) {
        Admit admitted = admitToken(auth, keys, now, waitMs);
        if (!keys.token.empty())
            return admitted;
    }
    // The client's own records, or the overflow ones when its own find no
    // room: made room for before any record is looked at.
    size_t missing = (find(keys.address) ? 0 : 1) + (find(keys.pair) ? 0 : 1);
    if (missing && !room(records_, limit, missing, now)) {
        if (!find(keys.address))
            keys.address = overflowAddress;
        keys.pair = overflowPair;
        HT_NOTICE(zone::auth, "login records full, client counted with the overflow");
    }
    const Record* a = find(keys.address);
    const Record* p = find(keys.pair);
    const Record* u = find(keys.name);
    uint64_t until = 0;
    if (a && a->failures > addressAllowance)
        until = a->until;
    if (p)
        until = std::max(until, p->until);
    // Once the name is guessed from everywhere, an address that failed for
    // it waits the longest delay since its last failure, also one whose
    // delay was set shorter before the name counted as guessed.
    if (p && p->failures > 0 && u && u->failures >= nameAttacked)
        until = std::max(until, p->last + loginDelayMax(auth));
    if (until > now) {
        *waitMs = clampMs(until - now);
        return Admit::wait;
    }
    // A client with failures on record for the name has one check under
    // way at a time; one without (a page of several Basic requests) is not
    // held up, but no address has more than a few at once.
    if ((p && p->failures > 0 && p->inFlight >= pairInFlight) || (a && a->inFlight >= addressInFlight)) {
        *waitMs = busyRetry;
        return Admit::wait;
    }
    // Both made before either counts: a failed allocation leaves no check
    // counted as under way.
    Record& ownAddress = create(keys.address);
    Record& ownPair = create(keys.pair);
    ownAddress.inFlight++;
    ownPair.inFlight++;
    return Admit::go;
}

unsigned Throttle::end(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now)
{
    bool byToken = !keys.token.empty();
    // Room for the name's record while the check still holds its own, so
    // that making it cannot take theirs.
    std::string nameKey = keys.name;
    if (verdict == Verdict::refused && !byToken && !find(nameKey) && !room(records_, limit, 1, now))
        nameKey = overflowName;
    for (const std::string* key : {&keys.address, &keys.pair, &keys.token})
        if (Record* r = key->empty() ? nullptr : find(*key); r && r->inFlight > 0)
            r->inFlight--;
    if (verdict == Verdict::unchecked) {
        // No memory, no answer from the verifier's service: it counts for
        // nobody.
        for (const std::string* key : {&keys.address, &keys.pair, &keys.token})
            if (!key->empty())
                tidy(*key);
        return 0;
    }
    if (byToken) {
        Record* t = find(keys.token);
        if (verdict == Verdict::accepted || !t) {
            if (t)
                t->failures = 0, t->until = 0;
            tidy(keys.token);
            return verdict == Verdict::accepted ? 0 : clampMs(delayAfter(auth, 1));
        }
        t->failures++;
        t->last = now;
        uint64_t delay = delayAfter(auth, t->failures);
        t->until = now + delay;
        return clampMs(delay);
    }
    if (verdict == Verdict::accepted) {
        // The password is known from here: the pair's record goes; the
        // address keeps its failures (one account must not clear the way
        // to others) and the name its count (the guessing goes on).
        if (Record* p = find(keys.pair))
            p->failures = 0, p->until = 0;
        tidy(keys.pair);
        tidy(keys.address);
        return 0;
    }
    Record& u = create(nameKey);
    u.failures++;
    u.last = now;
    if (Record* a = find(keys.address)) {
        a->failures++;
        a->last = now;
        if (a->failures > addressAllowance)
            a->until = now + delayAfter(auth, a->failures - addressAllowance);
    }
    // The pair's record was made when the check began and held since.
    Record* p = find(keys.pair);
    if (!p)
        return clampMs(delayAfter(auth, 1));
    p->failures++;
    p->last = now;
    uint64_t delay = u.failures >= nameAttacked ? loginDelayMax(auth) : delayAfter(auth, p->failures);
    p->until = now + delay;
    const Record* a = find(keys.address);
    if (a && a->until > p->until)
        delay = a->until - now;
    return clampMs(delay);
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
    return throttle->admit(auth, keys, nowMs(), waitMs);
}

unsigned loginEnd(http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict)
{
    Throttle* throttle = areaThrottle(auth);
    return throttle ? throttle->end(auth, keys, verdict, nowMs()) : 0;
}

}  // namespace tvrhttp::auth
