// Back-pressure lands on the client that causes it. The router reads every
// host as fast as it answers, so that no host ever holds answers for a
// client that does not read them; what piles up piles up here, at that
// client. Once its unsent answers pass its cap, or it has many requests
// under way, the router stops reading its requests until they go down; if
// its answers stay past the cap without it taking any for the stall time,
// or reach the hard cap, it is closed.
#include <time.h>

#include <algorithm>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/dm/frame.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include "router.h"

namespace sysbus {

namespace {

// Requests of one client under way at once (forwarded or parked): more
// wait in its socket.
constexpr size_t kMaxWaiting = 32;

int64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool Router::accepting(peer_info_t* peer)
{
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return true;
    PeerState* ps = it->second.get();
    if (ps->serving)
        return Link::accepting(peer);
    if (pendingFor(ps) >= dmbus::wire::kServeMark) {
        watchOutput(ps);
        return false;
    }
    // No user has parked as much as it may while all of them have not.
    if (ps->counted && parkedAll_ >= kUserParked) {
        auto u = users_.find(ps->uid);
        if (u != users_.end() && u->second.parkedBytes >= kUserParked) {
            if (!u->second.unread)
                TRACE_INFO("uid %u has %zu bytes of requests waiting: its connections are not read", ps->uid,
                           u->second.parkedBytes);
            u->second.unread = true;
            return false;
        }
    }
    // Taking it must leave the user within its share: while it has not the
    // room, its connections wait (reading them stopped short of it).
    if (ps->counted) {
        peer_principal_t who{peer_principal_uid, 0, ps->uid};
        if (connection_principalRoom(con_, &who) < kRequestGrowth)
            return false;
    }
    return ps->waiting < kMaxWaiting;
}

bool Router::roomFor(PeerState* ps, size_t len)
{
    if (ps->serving)
        return true;  // the link's own cap
    size_t out = pendingFor(ps);
    if (!limits_.clientCap || out + len <= limits_.clientCap)
        return true;
    if (refusals_.say(ps->uid, Refusal::unread))
        TRACE_WARNING("Client pid %u uid %u does not read its answers (%zu bytes waiting, past the cap of %zu), "
                      "closing it",
                      ps->pid, ps->uid, out, limits_.clientCap);
    closeClient(ps);
    return false;
}

void Router::watchOutput(PeerState* ps)
{
    if (ps->serving || (ps->load && ps->load->stuckSince))
        return;
    size_t out = pendingFor(ps);
    if (out < dmbus::wire::kServeMark)
        return;
    PeerLoad& l = loadOf(ps);
    l.stuckSince = std::max<int64_t>(nowMs(), 1);
    l.stuckSent = peer_outputSent(ps->peer);
    stuck_.push_back(ps);
    TRACE_INFO("Client pid %u uid %u: %zu bytes of answers wait, its requests wait too", ps->pid, ps->uid, out);
    if (stallMs_ && stuck_.size() == 1)
        armStallTimer(stallMs_);
}

void Router::closeClient(PeerState* ps)
{
    // Its answers go nowhere: the hosts learn that its requests are over.
    peer_close(ps->peer);
}

void Router::catchUp()
{
    // Answers that left their clients give room to the users' shares that
    // wait for it, and lagging subscribers get what their store holds as
    // they read.
    if (chargesWatched_)
        settleAll();
    size_t i = 0;
    while (i < lagging_.size() && refillLeft_) {
        PeerState* c = lagging_[i];
        refill(c);
        if (lagging_.size() > i && lagging_[i] == c)
            i++;
    }
    // The pass's refills are spent: the others go first in the next.
    if (i < lagging_.size())
        std::rotate(lagging_.begin(), lagging_.begin() + long(i), lagging_.end());
    if (!fanTurn_.empty())
        fanoutPass();
    if (fanWaitsDue_)
        releaseFanWaits();
    pumpDue();
    if (!stuck_.empty())
        refreshStuck(false);
}

void Router::drained(peer_info_t* peer)
{
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    PeerState* c = it->second.get();
    if (c->feedTurn)
        feedServer(c);
    settleCharges(c);
    if (c->lagging)
        refill(c);
    // Unwatched charges wait for the client's next answer.
    if ((!c->load || c->load->charges.empty() || !chargesWatched_) && !c->lagging && !c->feedTurn)
        peer_notifyDrained(peer, false);
}

void Router::refreshStuck(bool expire)
{
    int64_t now = nowMs();
    int64_t next = -1;
    std::vector<PeerState*> gone;
    for (size_t i = 0; i < stuck_.size();) {
        PeerState* ps = stuck_[i];
        PeerLoad& l = *ps->load;  // made when it got stuck
        size_t out = pendingFor(ps);
        if (out < dmbus::wire::kServeMark) {
            // It took them: its requests are read again.
            l.stuckSince = 0;
            stuck_.erase(stuck_.begin() + long(i));
            rest(ps);
            continue;
        }
        // What it took, not how much waits: answers that came after it got
        // stuck may keep the level up while it reads steadily.
        uint64_t sent = peer_outputSent(ps->peer);
        if (sent != l.stuckSent) {
            // It reads, slowly: the clock starts again.
            l.stuckSent = sent;
            l.stuckSince = now;
        } else if (expire && stallMs_ && now - l.stuckSince >= int64_t(stallMs_)) {
            if (refusals_.say(ps->uid, Refusal::unread))
                TRACE_WARNING("Client pid %u uid %u does not read its answers (%zu bytes waiting, none taken for %lld "
                              "ms), closing it",
                              ps->pid, ps->uid, out, (long long) (now - l.stuckSince));
            gone.push_back(ps);
            i++;
            continue;
        }
        int64_t due = l.stuckSince + int64_t(stallMs_) - now;
        next = next < 0 ? due : std::min(next, due);
        i++;
    }
    for (PeerState* ps : gone)
        closeClient(ps);
    if (expire && stallMs_ && next >= 0)
        armStallTimer(uint32_t(std::max<int64_t>(next, 1)));
}

void Router::onStallTimer(dmbus_timer_t*, void* self)
{
    try {
        static_cast<Router*>(self)->refreshStuck(true);
    } catch (const std::exception&) {
        TRACE_ERROR("Out of memory while looking at stuck clients");
    }
}

void Router::armStallTimer(uint32_t ms)
{
    if (!stallTimer_) {
        stallTimer_ = dmbus_timer_create();
        if (!stallTimer_)
            return;  // without a clock the caps still hold
        dmbus_timer_setHandler(stallTimer_, onStallTimer);
        dmbus_timer_setUserData(stallTimer_, this);
    }
    dmbus_timer_start(stallTimer_, ms);
}

}  // namespace sysbus
