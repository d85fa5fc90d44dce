// Connections per user: one user's processes together may hold only so
// many, so that nobody takes the router's descriptors from the others.
// Root and the bus's own user are the system itself and are not counted.
// Near the descriptor limit a reserve is kept for them and for the users
// below their share: the user holding the most connections gives way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <tvrtrace/tvrtrace.h>

#include "router.h"
#include "share.h"

namespace sysbus {

namespace {

// Descriptors kept for the system and the users below their share, of a
// limit of n: a little for the router itself (a trace, a pid file), and a
// part that grows with the limit for the connections let in while the
// user holding the most gives way.
size_t reserveOf(size_t n)
{
    return std::max<size_t>(8, n / 64);
}

// Descriptors open now, or 0 when they cannot be counted.
size_t openDescriptors()
{
    DIR* d = ::opendir("/proc/self/fd");
    if (d) {
        size_t n = 0;
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
        return n > 0 ? n - 1 : 0;  // the directory's own
    }
    // Without /proc, the low descriptors are those a daemon holds at start.
    size_t n = 0;
    for (int fd = 0; fd < 1024; fd++)
        n += ::fcntl(fd, F_GETFD) >= 0;
    return n;
}

}  // namespace

void Router::measureDescriptors()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        fdLimit_ = 0;
        return;
    }
    fdLimit_ = size_t(std::min<rlim_t>(rl.rlim_cur, SIZE_MAX));
    size_t open = openDescriptors();
    fdOthers_ = open > peers_.size() ? open - peers_.size() : 0;
    TRACE_INFO("Descriptors: %zu may be open, %zu are not peers', %zu kept in reserve", fdLimit_, fdOthers_,
               reserveOf(fdLimit_));
}

void Router::chargeToUser(PeerState* ps)
{
    if (ps->uid == dmbus::wire::kEverybody)
        return;  // no credentials: it stays with the peers of no principal
    peer_principal_t who{peer_principal_uid, privilegedUid(ps->uid) ? PEER_PRINCIPAL_RESERVED : 0u, ps->uid};
    peer_setPrincipal(ps->peer, &who);
}

bool Router::admit(PeerState* ps)
{
    if (ps->counted || privilegedUid(ps->uid))
        return withinDescriptors(ps);
    User& user = users_[ps->uid];
    if (limits_.userConnections && user.connections >= limits_.userConnections) {
        if (refusals_.say(ps->uid, Refusal::connection))
            TRACE_WARNING("Client pid %u uid %u refused: its user has %zu connections, the most one user may have",
                          ps->pid, ps->uid, user.connections);
        forgetIfUnused(ps->uid);
        return false;
    }
    if (!withinDescriptors(ps)) {
        forgetIfUnused(ps->uid);
        return false;
    }
    user.connections++;
    countedConns_++;
    ps->counted = true;
    return true;
}

bool Router::withinDescriptors(PeerState* ps)
{
    if (!fdLimit_)
        return true;
    size_t reserve = reserveOf(fdLimit_);
    // The newcomer's included, those that gave way and are not gone yet not.
    size_t inUse = fdOthers_ + peers_.size() - givenWay_.size();
    if (fdLimit_ <= reserve || inUse + reserve <= fdLimit_)
        return true;
    // What the users share: the descriptors short of the reserve and of the
    // router's own files. The system's connections (root's, the bus's
    // user's, those not yet told apart as the newcomer) come off first.
    size_t room = fdLimit_ - reserve;
    room = room > fdOthers_ ? room - fdOthers_ : 0;
    dmbus::share::Census<uint32_t> census(room);
    census.count(0, peers_.size() - countedConns_, true, dmbus::share::kept);
    bool privileged = privilegedUid(ps->uid);
    size_t mine = 0;
    bool counted = false;
    for (const auto& [uid, u] : users_) {
        bool me = !privileged && uid == ps->uid;
        census.count(uid, u.connections, false, me ? dmbus::share::asking : dmbus::share::holder);
        if (me) {
            mine = u.connections;
            counted = true;
        }
    }
    if (!privileged && !counted)
        census.count(ps->uid, 0, false, dmbus::share::asking);
    if (privileged || census.mayTake(1)) {
        if (const uint32_t* top = census.givesWay())
            makeRoom(*top, census.givesWayHolding(), inUse, census.share());
        return true;
    }
    if (refusals_.say(ps->uid, Refusal::descriptor))
        TRACE_WARNING("Client pid %u uid %u refused: %zu of the router's %zu descriptors are in use, and its user has "
                      "%zu connections, its share being %zu (%zu users)",
                      ps->pid, ps->uid, inUse, fdLimit_, mine, census.share(), census.holders());
    return false;
}

void Router::makeRoom(uint32_t top, size_t most, size_t inUse, size_t share)
{
    // One of its connections with nothing under way if it has one.
    PeerState* victim = nullptr;
    for (const auto& [peer, ps] : peers_) {
        if (!ps->counted || ps->uid != top || peer_type(peer) != peer_type_connection)
            continue;
        victim = ps.get();
        if (ps->waiting == 0 && !ps->load)
            break;
    }
    if (!victim)
        return;
    if (refusals_.say(top, Refusal::gaveWay))
        TRACE_WARNING("Client pid %u uid %u closed: %zu of the router's %zu descriptors are in use, and its user has "
                      "%zu connections, past its share of %zu",
                      victim->pid, victim->uid, inUse, fdLimit_, most, share);
    givenWay_.push_back(victim);
    closeClient(victim);
}

void Router::leave(PeerState* ps)
{
    if (!ps->counted)
        return;
    ps->counted = false;
    countedConns_--;
    auto it = users_.find(ps->uid);
    if (it == users_.end())
        return;
    if (--it->second.connections == 0)
        releaseShares(ps->uid);
    forgetIfUnused(ps->uid);
}

void Router::forgetIfUnused(uint32_t uid)
{
    auto it = users_.find(uid);
    if (it != users_.end() && it->second.unused())
        users_.erase(it);
}

}  // namespace sysbus
