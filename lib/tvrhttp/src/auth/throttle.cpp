// Failed logins slow down: one record per client address and one per user
// name count failures, and each failure puts the next check of either key
// off by a delay that doubles with every failure. A check that goes ahead
// while a failure is on record holds its keys until its answer, so that
// many attempts at once are checked one after another.
#include "auth/auth_internal.h"
#include "trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dmbus/sl/peer.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unordered_map>

using namespace tvrhttp;

namespace {

constexpr unsigned defaultDelay = 1000;     // ms
constexpr unsigned defaultDelayMax = 30000; // ms
constexpr size_t maxRecords = 4096;
// A record whose delay ran out this long ago is forgotten.
constexpr uint64_t forgetAfter = 15 * 60 * 1000; // ms

struct Record {
    unsigned failures = 0;
    uint64_t until = 0;           // no check before this time (ms)
    const void* holder = nullptr; // the request whose check holds the key
};

using Records = std::unordered_map<std::string, Record>;

Records* recordsOf(http_authCookie_t* auth, bool create)
{
    if (!auth->_failures && create)
        auth->_failures = new (std::nothrow) Records;
    return static_cast<Records*>(auth->_failures);
}

uint64_t delayAfter(const http_authCookie_t* auth, unsigned failures)
{
    if (failures == 0)
        return 0;
    uint64_t base = auth->loginDelay ? auth->loginDelay : defaultDelay;
    uint64_t max = auth->loginDelayMax ? auth->loginDelayMax : defaultDelayMax;
    return std::min(base << std::min(failures - 1, 32u), max);
}

// The client's address: IPv4, or the /64 an IPv6 client holds (one host
// may use all of it); a local socket's clients share one key.
std::string addressKey(http_request_t* rq)
{
    peer_info_t* peer = http_requestPeer(rq);
    int fd = peer ? peer_getFd(peer) : -1;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return "a:";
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
        return "a:local";
    }
    return std::string("a:") + text;
}

// Room for a new record: the forgotten ones go, then, when the table is
// still full, the one with the fewest failures (an attacker's flood of new
// names does not wipe out the record of the name it is after).
void makeRoom(Records& records, uint64_t now)
{
    if (records.size() < maxRecords)
        return;
    for (auto it = records.begin(); it != records.end();)
        it = it->second.until + forgetAfter < now ? records.erase(it) : std::next(it);
    if (records.size() < maxRecords)
        return;
    auto least = std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.second.failures != b.second.failures ? a.second.failures < b.second.failures
                                                      : a.second.until < b.second.until;
    });
    records.erase(least);
}

// A long name is known by its start: the table's memory stays bounded.
std::string userKey(const char* user)
{
    return "u:" + std::string(user ? user : "").substr(0, 256);
}

Record* find(Records* records, const std::string& key)
{
    if (!records)
        return nullptr;
    auto it = records->find(key);
    return it == records->end() ? nullptr : &it->second;
}

}  // namespace

namespace tvrhttp::auth {

unsigned loginDelay(http_authCookie_t* auth, http_request_t* rq, const char* user)
{
    Records* records = recordsOf(auth, false);
    if (!records || records->empty())
        return 0;
    uint64_t now = auth::nowMs();
    Record* keys[] = {find(records, addressKey(rq)), user ? find(records, userKey(user)) : nullptr};
    uint64_t until = 0;
    for (Record* r : keys)
        if (r && r->holder != rq && r->until > now)
            until = std::max(until, r->until);
    if (until > now)
        return static_cast<unsigned>(std::min<uint64_t>(until - now, UINT32_MAX));
    // This check goes ahead: with failures on record it holds the keys for
    // one delay (a check that never ends lets go then).
    for (Record* r : keys)
        if (r && r->failures) {
            r->holder = rq;
            r->until = std::max(r->until, now + delayAfter(auth, r->failures));
        }
    return 0;
}

unsigned loginResult(http_authCookie_t* auth, http_request_t* rq, const char* user, bool accepted)
{
    uint64_t now = auth::nowMs();
    std::string keys[] = {addressKey(rq), userKey(user)};
    Records* records = recordsOf(auth, !accepted);
    if (accepted) {
        // The password is known: the name's record goes; the address keeps
        // its failures (one account must not clear the way to others).
        if (records) {
            records->erase(keys[1]);
            if (Record* r = find(records, keys[0]); r && r->holder == rq)
                r->holder = nullptr;
        }
        return 0;
    }
    if (!records) {
        HT_ERROR(zone::auth, "unable to record a failed login");
        return delayAfter(auth, 1);
    }
    uint64_t delay = 0;
    try {
        for (const std::string& key : keys) {
            if (key == "u:" && !user)
                continue;
            if (!find(records, key))
                makeRoom(*records, now);
            Record& r = (*records)[key];
            ++r.failures;
            r.holder = nullptr;
            r.until = now + delayAfter(auth, r.failures);
            delay = std::max(delay, r.until - now);
        }
    } catch (...) {
        HT_ERROR(zone::auth, "unable to record a failed login");
        delay = delayAfter(auth, 1);
    }
    return static_cast<unsigned>(std::min<uint64_t>(delay, UINT32_MAX));
}

void loginsForget(http_authCookie_t* auth)
{
    delete recordsOf(auth, false);
    auth->_failures = nullptr;
}

}  // namespace tvrhttp::auth

extern "C" {

TVRHTTP_API unsigned http_authCookieLoginDelay(http_authCookie_t* auth, http_request_t* rq, const char* user)
{
    if (!auth || !rq)
        return 0;
    try {
        return auth::loginDelay(auth, rq, user);
    } catch (...) {
        return 0;
    }
}

TVRHTTP_API unsigned http_authCookieLoginResult(http_authCookie_t* auth, http_request_t* rq, const char* user,
                                                bool accepted)
{
    return auth && rq ? auth::loginResult(auth, rq, user, accepted) : 0;
}

}  // extern "C"
