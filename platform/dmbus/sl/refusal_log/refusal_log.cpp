/*
 * Limits refusal warnings per uid and kind: say() returns true when the caller should trace a
 * line, and false while that key's kIntervalMs window is open, counting the skipped ones. A
 * one-shot loop timer runs flush() when a window ends, tracing the counts and dropping expired
 * entries. Once kRecords entries exist, new keys share the past_ count.
 */
#include "refusal_log.h"

#include <time.h>

#include <algorithm>
#include <exception>

#include <tvrtrace/tvrtrace.h>

namespace dmbus {

int64_t RefusalLog::monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

RefusalLog::~RefusalLog()
{
    try {
        // Traces every remaining count; a destructor must not throw.
        flush(true);
    } catch (const std::exception&) {
    }
    if (timer_)
        dmbus_timer_destroy(timer_);
}

bool RefusalLog::say(uint32_t uid, uint8_t kind)
{
    // A since of 0 means never said, so the clock is raised to at least 1.
    int64_t now = std::max<int64_t>(clock_(), 1);
    // The uid sits above the kind's low 8 bits: uid 1000, kind 2 gives 256002.
    uint64_t key = uint64_t(uid) << 8 | kind;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Users refused once and never again are forgotten at the bound.
        if (entries_.size() >= kRecords)
            flush(false);
        // Still full after dropping expired entries: counted in the shared bucket.
        if (entries_.size() >= kRecords)
            return count(past_, now);
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    // Counts the timer never traced, for example because it could not be armed.
    if (e.since && now - e.since >= int64_t(kIntervalMs) && e.more)  // no timer said them
        TRACE_WARNING("uid %u: %zu more %s in the last %u s", uid, e.more, countedAs_(kind), kIntervalMs / 1000);
    return count(e, now);
}

bool RefusalLog::count(Entry& e, int64_t now)
{
    if (e.since && now - e.since < int64_t(kIntervalMs)) {
        // The first skipped line arms the timer for the rest of the window.
        if (e.more++ == 0)
            arm(uint32_t(e.since + kIntervalMs - now));
        return false;
    }
    e.since = now;
    e.more = 0;
    return true;
}

void RefusalLog::flush(bool all)
{
    int64_t now = clock_();
    int64_t next = -1;
    if (past_.more) {
        int64_t left = past_.since + int64_t(kIntervalMs) - now;
        // all ignores unfinished windows so nothing stays untold.
        if (left > 0 && !all) {
            next = left;
        } else {
            TRACE_WARNING("%zu more %s in the last %u s", past_.more, others_, kIntervalMs / 1000);
            past_.more = 0;
        }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        int64_t left = e.since + int64_t(kIntervalMs) - now;
        if (left > 0 && !all) {
            if (e.more)
                next = next < 0 ? left : std::min(next, left);
            ++it;
            continue;
        }
        if (e.more)
            TRACE_WARNING("uid %u: %zu more %s in the last %u s", uint32_t(it->first >> 8), e.more,
                          countedAs_(uint8_t(it->first & 0xFF)), kIntervalMs / 1000);
        // Expired entries go, which makes room under the bound.
        it = entries_.erase(it);
    }
    if (next >= 0)
        arm(uint32_t(next));
}

void RefusalLog::onTimer(dmbus_timer_t*, void* self)
{
    auto* log = static_cast<RefusalLog*>(self);
    // Cleared first so that flush can arm the timer again.
    log->armed_ = false;
    try {
        log->flush(false);
    } catch (const std::exception&) {
        TRACE_ERROR("Out of memory while counting refusals");
    }
}

void RefusalLog::arm(uint32_t ms)
{
    if (armed_)
        return;
    if (!timer_) {
        timer_ = dmbus_timer_create();
        if (!timer_)
            return;  // the counts are said with the next full line instead
        dmbus_timer_setHandler(timer_, onTimer);
        dmbus_timer_setUserData(timer_, this);
    }
    // armed_ stays false when start fails, so a later count retries.
    armed_ = dmbus_timer_start(timer_, std::max<uint32_t>(ms, 1));
}

}  // namespace dmbus
