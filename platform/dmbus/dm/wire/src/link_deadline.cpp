// The frame clock: a frame that has started must be whole within the
// timeout, so that peers that trickle bytes or stop in the middle of a
// frame do not hold their buffer and their descriptor for ever. A peer
// that sends nothing is not timed at all.
#include "link.h"

#include <chrono>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <tvrtrace/tvrtrace.h>

#include "guard.h"

namespace dmbus::wire {

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Link::~Link()
{
    if (expiry_)
        dmbus_timer_destroy(expiry_);
}

void Link::afterRead(peer_info_t* peer, bool partial, bool tookFrames)
{
    // Peers we connected to (the system bus) send what they send: only
    // the peers that came to us are timed.
    if (!limits_.frameTimeoutMs || (!partial && partial_.empty()) || peer_isClient(peer))
        return;  // (nothing under way, nor now)
    auto it = partial_.find(peer);
    if (it != partial_.end() && partial && !tookFrames)
        return;  // the same frame, still under way: its clock runs on
    if (it != partial_.end())
        drop(it);
    if (!partial)
        return;
    started_.emplace_back(peer, nowMs());
    partial_.emplace(peer, std::prev(started_.end()));
    if (!armed_)
        arm(limits_.frameTimeoutMs);
}

void Link::forget(peer_info_t* peer)
{
    auto it = partial_.find(peer);
    if (it != partial_.end())
        drop(it);
}

void Link::drop(std::unordered_map<peer_info_t*, Started::iterator>::iterator it)
{
    started_.erase(it->second);
    partial_.erase(it);
    if (started_.empty() && expiry_) {
        // Nothing under way: no timer outlives the last frame (nor the
        // loop library, which frees the timers left at its exit).
        dmbus_timer_destroy(expiry_);
        expiry_ = nullptr;
        armed_ = false;
    }
}

void Link::arm(uint32_t ms)
{
    if (!expiry_) {
        expiry_ = dmbus_timer_create();
        if (!expiry_)
            return;  // no clock: frames are only not timed
        dmbus_timer_setHandler(expiry_, onExpiry);
        dmbus_timer_setUserData(expiry_, this);
    }
    armed_ = dmbus_timer_start(expiry_, ms);
}

void Link::onExpiry(dmbus_timer_t*, void* self)
{
    guard(0, [&] {
        static_cast<Link*>(self)->expire();
        return 0;
    });
}

void Link::expire()
{
    armed_ = false;
    int64_t now = nowMs();
    while (!started_.empty()) {
        auto [peer, since] = started_.front();
        int64_t age = now - since;
        if (age < int64_t(limits_.frameTimeoutMs)) {
            // Frames that completed meanwhile left the list: wait for the
            // oldest one left.
            arm(uint32_t(int64_t(limits_.frameTimeoutMs) - age));
            return;
        }
        if (peer_waitsForShare(peer)) {
            // Not read while its user is at its share: not its slowness.
            // Its clock starts again.
            started_.front().second = now;
            started_.splice(started_.end(), started_, started_.begin());
            continue;
        }
        drop(partial_.find(peer));
        TRACE_WARNING("Bus peer %d did not complete a frame within %u ms, closing it", peer_getFd(peer),
                      limits_.frameTimeoutMs);
        peer_close(peer);
    }
}

}  // namespace dmbus::wire
