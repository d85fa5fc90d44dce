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
// A few checks at a time per address, and one per address and name once
// that pair has failed: checks sent in parallel are not all checked before
// the first failure counts.
#include "auth/auth_internal.h"
#include "trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dmbus/sl/peer.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

using namespace tvrhttp;

namespace {

constexpr unsigned defaultDelay = 1000;      // ms
constexpr unsigned defaultDelayMax = 30000;  // ms
constexpr size_t maxRecords = 4096;
// A record whose last failure is this old is forgotten.
constexpr uint64_t forgetAfter = 15 * 60 * 1000;  // ms
// Failures of one address (all names together) before it waits itself: a
// user may mistype a few names.
constexpr unsigned addressAllowance = 10;
// Failures of one name (from anywhere) from which it counts as attacked.
constexpr unsigned nameAttacked = 10;
// Checks under way at once: per address and name, and per address.
constexpr unsigned pairInFlight = 1;
constexpr unsigned addressInFlight = 8;
// When a check must wait for another under way.
constexpr unsigned busyRetry = 1000;  // ms

using auth::Record;
using Records = std::unordered_map<std::string, Record>;

uint64_t delayAfter(const http_authCookie_t* auth, unsigned failures)
{
    if (failures == 0)
        return 0;
    uint64_t base = auth->loginDelay ? auth->loginDelay : defaultDelay;
    return std::min(base << std::min(failures - 1, 32u), auth::loginDelayMax(auth));
}

// The client's address: IPv4, or the /64 an IPv6 client holds (one host
// may use all of it); a local socket's clients share one key.
std::string addressOf(http_request_t* rq)
{
    peer_info_t* peer = http_requestPeer(rq);
    int fd = peer ? peer_getFd(peer) : -1;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, text, sizeof text);
    } else if (sa.ss_family == AF_INET6) {
        in6_addr a = reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        } else {
            memset(&a.s6_addr[8], 0, 8);
            inet_ntop(AF_INET6, &a, text, sizeof text);
        }
    } else {
        return "local";
    }
    return text;
}

bool forgotten(const Record& r, uint64_t now)
{
    return r.inFlight == 0 && r.until <= now && r.last + forgetAfter < now;
}

// Room for a new record: the forgotten ones go, then, when the table is
// still full, one with the fewest failures that no check holds (a flood of
// new names does not wipe out the record of the name it is after). False
// when every record is held.
bool makeRoom(Records& records, uint64_t now)
{
    if (records.size() < maxRecords)
        return true;
    for (auto it = records.begin(); it != records.end();)
        it = forgotten(it->second, now) ? records.erase(it) : std::next(it);
    if (records.size() < maxRecords)
        return true;
    auto least = records.end();
    for (auto it = records.begin(); it != records.end(); ++it)
        if (it->second.inFlight == 0 &&
            (least == records.end() || it->second.failures < least->second.failures ||
             (it->second.failures == least->second.failures && it->second.last < least->second.last)))
            least = it;
    if (least == records.end())
        return false;
    records.erase(least);
    return true;
}

Record* find(Records& records, const std::string& key)
{
    auto it = records.find(key);
    return it == records.end() ? nullptr : &it->second;
}

Record* obtain(Records& records, const std::string& key, uint64_t now)
{
    if (Record* r = find(records, key))
        return r;
    if (!makeRoom(records, now))
        return nullptr;
    return &records[key];
}

// A record that counts nothing and holds nothing goes.
void tidy(Records& records, const std::string& key)
{
    auto it = records.find(key);
    if (it != records.end() && it->second.failures == 0 && it->second.inFlight == 0)
        records.erase(it);
}

}  // namespace

namespace tvrhttp::auth {

uint64_t loginDelayMax(const http_authCookie_t* auth)
{
    return auth->loginDelayMax ? auth->loginDelayMax : defaultDelayMax;
}

LoginKeys loginKeys(http_request_t* rq, const char* user)
{
    // A long name is known by its start: the table's memory stays bounded.
    std::string name = std::string(user ? user : "").substr(0, 256);
    std::string address = addressOf(rq);
    LoginKeys keys;
    keys.address = "a:" + address;
    keys.pair = "p:" + address + '\0' + name;
    keys.name = "u:" + name;
    return keys;
}

Admit loginAdmit(http_authCookie_t* auth, const LoginKeys& keys, unsigned* waitMs)
{
    *waitMs = 0;
    Records* records = areaRecords(auth);
    if (!records)
        return Admit::busy;
    uint64_t now = auth::nowMs();
    Record* a = find(*records, keys.address);
    Record* p = find(*records, keys.pair);
    uint64_t until = 0;
    if (a && a->failures > addressAllowance)
        until = a->until;
    if (p)
        until = std::max(until, p->until);
    if (until > now) {
        *waitMs = static_cast<unsigned>(std::min<uint64_t>(until - now, UINT32_MAX));
        return Admit::wait;
    }
    // A client with failures on record for the name has one check under
    // way at a time; one without (a page of several Basic requests) is not
    // held up, but no address has more than a few at once.
    if ((p && p->failures > 0 && p->inFlight >= pairInFlight) || (a && a->inFlight >= addressInFlight)) {
        *waitMs = busyRetry;
        return Admit::wait;
    }
    a = obtain(*records, keys.address, now);
    p = a ? obtain(*records, keys.pair, now) : nullptr;
    if (!a || !p) {
        HT_ERROR(zone::auth, "login records full");
        *waitMs = busyRetry;
        return Admit::busy;
    }
    a->inFlight++;
    p->inFlight++;
    return Admit::go;
}

unsigned loginEnd(http_authCookie_t* auth, const LoginKeys& keys, bool accepted)
{
    Records* records = areaRecords(auth);
    if (!records)
        return 0;
    uint64_t now = auth::nowMs();
    for (const std::string* key : {&keys.address, &keys.pair})
        if (Record* r = find(*records, *key); r && r->inFlight > 0)
            r->inFlight--;
    if (accepted) {
        // The password is known from here: the pair's record goes; the
        // address keeps its failures (one account must not clear the way
        // to others) and the name its count (the guessing goes on).
        if (Record* p = find(*records, keys.pair))
            p->failures = 0, p->until = 0;
        tidy(*records, keys.pair);
        tidy(*records, keys.address);
        return 0;
    }
    Record* u = obtain(*records, keys.name, now);
    if (u)
        u->failures++, u->last = now;
    Record* a = find(*records, keys.address);
    if (a) {
        a->failures++;
        a->last = now;
        if (a->failures > addressAllowance)
            a->until = now + delayAfter(auth, a->failures - addressAllowance);
    }
    Record* p = find(*records, keys.pair);
    if (!p)
        p = obtain(*records, keys.pair, now);
    if (!p) {
        HT_ERROR(zone::auth, "unable to record a failed login");
        return static_cast<unsigned>(delayAfter(auth, 1));
    }
    p->failures++;
    p->last = now;
    uint64_t delay = delayAfter(auth, p->failures);
    if (u && u->failures >= nameAttacked)
        delay = loginDelayMax(auth);
    p->until = now + delay;
    if (a && a->until > p->until)
        delay = a->until - now;
    return static_cast<unsigned>(std::min<uint64_t>(delay, UINT32_MAX));
}

}  // namespace tvrhttp::auth
