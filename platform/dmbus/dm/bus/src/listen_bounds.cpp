// Connections at a context's own listen sockets: one user or address holds
// at most its bound, and all together stay below the descriptor limit less
// a reserve, so that a host flooded with connections still gets its system
// bus back after a router restart and can open its files. At the total, the
// share rule says who pays: the principal most over its share, for a
// newcomer below its own, never one within it.
#include "listen_bounds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <tvrtrace/tvrtrace.h>

#include "bus_internal.h"
#include "loopback_owner.h"
#include "share.h"

namespace dmbus::bus {

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The soft descriptor limit now (the host raised it at start; a test may
// have lowered it).
uint64_t descriptorLimit()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    if (rl.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX / 2;
    return uint64_t(rl.rlim_cur);
}

// Descriptors the process has open now (the count's own aside); -1 when
// they cannot be counted.
long openDescriptors()
{
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    long n = 0;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    bool ok = errno == 0;
    ::closedir(d);
    return ok && n > 0 ? n - 1 : -1;
}

// A connection with nothing under way gives way first.
bool idle(peer_info_t* peer)
{
    auto* bp = static_cast<BusPeer*>(peer_getProtocolData(peer));
    return !bp || (bp->served.empty() && bp->pending.empty());
}

}  // namespace

std::string principalText(const PrincipalKey& key)
{
    char text[INET6_ADDRSTRLEN] = "?";
    switch (key.kind) {
    case peer_principal_uid:
        return "uid " + std::to_string(key.value);
    case peer_principal_ipv4: {
        in_addr a{};
        a.s_addr = htonl(uint32_t(key.value));
        inet_ntop(AF_INET, &a, text, sizeof text);
        if (key.value == kUnknownLoopback.key)
            return std::string("address ") + text + " (loopback peers of unknown owner)";
        return std::string("address ") + text;
    }
    case peer_principal_ipv6: {
        in6_addr a{};
        for (int i = 0; i < 8; i++)
            a.s6_addr[i] = uint8_t(key.value >> (56 - 8 * i));
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return std::string("addresses ") + text + "/64";
    }
    default:
        return "?";
    }
}

ListenBounds::~ListenBounds()
{
    // What was counted is said, at the latest as the context goes.
    sayCounted(true);
    if (warnTimer_)
        dmbus_timer_destroy(warnTimer_);
}

void ListenBounds::set(uint32_t perPrincipal, uint32_t total, const char* perSetting, const char* totalSetting)
{
    perPrincipal_ = perPrincipal;
    total_ = total ? total : kDefaultTotal;
    if (perSetting && *perSetting)
        perSetting_ = perSetting;
    if (totalSetting && *totalSetting)
        totalSetting_ = totalSetting;
}

uint64_t ListenBounds::reserveOf(uint64_t limit)
{
    return std::min(kReserve, limit / 4);
}

size_t ListenBounds::totalWithin(uint64_t limit) const
{
    uint64_t room = limit - reserveOf(limit);
    return size_t(std::min(uint64_t(total_), room));
}

bool ListenBounds::full(peer_info_t* newcomer, uint64_t limit)
{
    uint64_t reserve = reserveOf(limit);
    if (slots_.size() >= totalWithin(limit))
        return true;
    // The descriptors are counted only near the limit: by the newcomer's
    // (the lowest free one) or by what the last count found besides ours.
    int fd = peer_getFd(newcomer);
    uint64_t lowest = fd >= 0 ? uint64_t(fd) + 1 : 0;
    if (lowest + reserve < limit && slots_.size() + 1 + others_ + reserve < limit)
        return false;
    long open = openDescriptors();
    uint64_t used = open >= 0 ? std::max(uint64_t(open), lowest) : lowest;
    others_ = used > slots_.size() + 1 ? size_t(used - slots_.size() - 1) : 0;
    return used + reserve > limit;
}

void ListenBounds::add(Principal& p, peer_info_t* peer)
{
    // What may fail comes first, so that a failure leaves all as it was.
    p.peers.reserve(p.peers.size() + 1);
    slots_.emplace(peer, Slot{&p, p.peers.size()});
    p.peers.push_back(peer);
}

void ListenBounds::remove(Principal& p, size_t index)
{
    slots_.erase(p.peers[index]);
    if (index + 1 != p.peers.size()) {
        p.peers[index] = p.peers.back();
        slots_[p.peers[index]].index = index;
    }
    p.peers.pop_back();
    if (p.peers.empty())
        principals_.erase(p.key);
}

void ListenBounds::evict(Principal& victim, size_t share, size_t total)
{
    size_t index = victim.peers.size() - 1;
    for (size_t i = victim.peers.size(); i-- > 0;) {
        if (idle(victim.peers[i])) {
            index = i;
            break;
        }
    }
    peer_info_t* peer = victim.peers[index];
    if (say(gaveWay))
        TRACE_WARNING("Connection of %s closed to make room at the listen sockets: it holds %zu connections, past "
                      "its share of %zu of their total %zu (%s)",
                      principalText(victim.key).c_str(), victim.peers.size(), share, total, totalSetting_.c_str());
    remove(victim, index);
    peer_close(peer);
}

bool ListenBounds::admit(peer_info_t* peer)
{
    // The link charged it to its uid or address as it came; root's and
    // our own user's are reserved.
    peer_principal_t who{};
    if (!peer_getPrincipal(peer, &who) || who.kind == peer_principal_none)
        return false;  // gone before it could be told whose it is
    PrincipalKey key{who.kind, who.key};
    bool exempt = (who.flags & PEER_PRINCIPAL_RESERVED) != 0;
    auto it = principals_.find(key);
    size_t has = it == principals_.end() ? 0 : it->second.peers.size();
    if (!exempt && perPrincipal_ && has >= perPrincipal_) {
        if (say(atBound))
            TRACE_WARNING("Connection of %s refused: it has %zu connections at the listen sockets, the most one %s "
                          "may have (%s)",
                          principalText(key).c_str(), has, key.kind == peer_principal_uid ? "user" : "address",
                          perSetting_.c_str());
        return false;
    }
    // Past the total, or into the reserve however the process came to use
    // its descriptors (its own files count there too).
    uint64_t limit = descriptorLimit();
    if (full(peer, limit)) {
        size_t total = totalWithin(limit);
        share::Census<Principal*> census(total);
        for (auto& [k, p] : principals_)
            census.count(&p, p.peers.size(), p.exempt, k == key ? share::asking : share::holder);
        if (!has)
            census.count(nullptr, 0, exempt, share::asking);
        Principal* const* victim = census.givesWayTo(1);
        if (!victim) {
            if (say(atTotal))
                TRACE_WARNING("Connection of %s refused: the listen sockets hold %zu connections, their total (%s), "
                              "and it holds %zu, its share being %zu",
                              principalText(key).c_str(), slots_.size(), totalSetting_.c_str(), has, census.share());
            return false;
        }
        evict(**victim, census.share(), total);
    }
    // (The victim's record may have gone: look again.)
    auto [at, made] = principals_.try_emplace(key);
    Principal& p = at->second;
    if (made) {
        p.key = key;
        p.exempt = exempt;
    }
    try {
        add(p, peer);
    } catch (...) {
        if (p.peers.empty())
            principals_.erase(at);
        throw;
    }
    return true;
}

void ListenBounds::leave(peer_info_t* peer)
{
    auto it = slots_.find(peer);
    if (it == slots_.end())
        return;
    Slot slot = it->second;
    remove(*slot.principal, slot.index);
}

bool ListenBounds::say(Warning w)
{
    int64_t now = nowMs();
    if (warnSince_[w] && now - warnSince_[w] < int64_t(kWarnIntervalMs)) {
        if (warnMore_[w]++ == 0) {
            if (!warnTimer_ && (warnTimer_ = dmbus_timer_create())) {
                dmbus_timer_setHandler(warnTimer_, onWarnTimer);
                dmbus_timer_setUserData(warnTimer_, this);
            }
            if (warnTimer_)
                dmbus_timer_start(warnTimer_, uint32_t(warnSince_[w] + kWarnIntervalMs - now));
        }
        return false;
    }
    warnSince_[w] = now;
    warnMore_[w] = 0;
    return true;
}

void ListenBounds::onWarnTimer(dmbus_timer_t*, void* self)
{
    guard(0, [&] {
        static_cast<ListenBounds*>(self)->sayCounted(false);
        return 0;
    });
}

// The counts of the intervals that ended (all of them), and the next
// refusal of that kind is said in full again.
void ListenBounds::sayCounted(bool all)
{
    static const char* const kWhat[kWarnings] = {
        "refused at the listen sockets: their user or address had the most it may have",
        "refused at the listen sockets: their total was reached",
        "closed at the listen sockets to make room for newcomers below their share",
    };
    int64_t now = nowMs();
    int64_t next = 0;
    for (int w = 0; w < kWarnings; w++) {
        if (!warnMore_[w])
            continue;
        int64_t end = warnSince_[w] + kWarnIntervalMs;
        if (now < end && !all) {
            next = next ? std::min(next, end) : end;
            continue;
        }
        TRACE_WARNING("%zu more connections %s in the last %u s (%s)", warnMore_[w], kWhat[w],
                      kWarnIntervalMs / 1000, w == atBound ? perSetting_.c_str() : totalSetting_.c_str());
        warnMore_[w] = 0;
        warnSince_[w] = 0;
    }
    if (next && warnTimer_)
        dmbus_timer_start(warnTimer_, uint32_t(next - now));
}

ListenBounds& listenBounds(dmbus_t* ctx)
{
    if (!ctx->listen)
        ctx->listen = new ListenBounds;
    return *ctx->listen;
}

}  // namespace dmbus::bus

bool dmbus_setListenLimits(dmbus_t* dmbus, const dmbus_listen_limits_t* limits)
{
    if (!dmbus || !limits)
        return dmbus::wire::invalid();
    return dmbus::wire::guard(false, [&] {
        dmbus::bus::listenBounds(dmbus).set(limits->per_principal, limits->total, limits->per_principal_setting,
                                            limits->total_setting);
        return true;
    });
}
