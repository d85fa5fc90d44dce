#include "dbus_refusals.h"

#include "dmbus_bridge.h"

#include <time.h>

#include <algorithm>
#include <unordered_map>

namespace {

constexpr int64_t kIntervalMs = 10000;
constexpr size_t kRecords = 1024;
/* The record that users past the others share. */
constexpr uint64_t kShared = ~uint64_t(0);

struct Record {
    int64_t since = 0; /* start of its interval */
    size_t more = 0;   /* refusals counted since */
};

std::unordered_map<uint64_t, Record> records;
dmbus_timer_t* timer = nullptr;
int64_t timer_at = 0; /* when it fires; 0: not armed */

const char* counted_as(uint64_t key)
{
    if (key == kShared) {
        return "D-Bus calls of users past the records refused";
    }
    switch (dbus_refusal(key & 0xFF)) {
    case dbus_refusal::caller_bytes: return "D-Bus calls refused past a caller's bytes waiting";
    case dbus_refusal::user_bytes: return "D-Bus calls refused past its bytes waiting";
    case dbus_refusal::share: return "D-Bus calls refused past its share of the total";
    case dbus_refusal::gave_way: return "queued D-Bus calls refused for other users'";
    }
    return "D-Bus calls refused";
}

void on_timer(dmbus_timer_t*, void*);

/* The timer fires at `at` or sooner. */
void arm(int64_t at, int64_t now)
{
    if (timer_at && timer_at <= at) {
        return;
    }
    if (!timer && (timer = dmbus_timer_create()) != nullptr) {
        dmbus_timer_setHandler(timer, on_timer);
    }
    if (timer && dmbus_timer_start(timer, uint32_t(std::max<int64_t>(at - now, 1)))) {
        timer_at = at;
    }
}

void say_count(uint64_t key, const Record& r)
{
    if (r.more == 0) {
        return;
    }
    if (key == kShared) {
        TRACE_WARNING("%zu more %s in the last %lld s", r.more, counted_as(key), (long long) (kIntervalMs / 1000));
    } else {
        TRACE_WARNING("uid %u: %zu more %s in the last %lld s", unsigned(key >> 8), r.more, counted_as(key),
                      (long long) (kIntervalMs / 1000));
    }
}

/* Says and drops the records whose interval ended (all of them with
 * `all`); the timer is armed for the next end of one that counts. */
void flush(bool all)
{
    int64_t now = dbus_now_ms();
    int64_t next = -1;
    for (auto it = records.begin(); it != records.end();) {
        int64_t left = it->second.since + kIntervalMs - now;
        if (left > 0 && !all) {
            if (it->second.more) {
                next = next < 0 ? left : std::min(next, left);
            }
            ++it;
            continue;
        }
        say_count(it->first, it->second);
        it = records.erase(it);
    }
    if (next >= 0) {
        arm(now + next, now);
    }
}

void on_timer(dmbus_timer_t*, void*)
{
    timer_at = 0;
    flush(false);
}

} // namespace

bool dbus_refusal_say(uint32_t uid, dbus_refusal kind)
{
    uint64_t key = uint64_t(uid) << 8 | uint64_t(kind);
    if (!records.count(key) && records.size() >= kRecords) {
        flush(false);
        if (records.size() >= kRecords) {
            key = kShared;
        }
    }
    int64_t now = dbus_now_ms();
    Record& r = records[key];
    if (r.since && now - r.since < kIntervalMs) {
        if (r.more++ == 0) {
            arm(r.since + kIntervalMs, now);
        }
        return false;
    }
    say_count(key, r); /* a count no timer said */
    r = Record{now, 0};
    return true;
}

int64_t dbus_now_ms(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::max<int64_t>(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, 1);
}

void dbus_refusals_cleanup(void)
{
    flush(true);
    if (timer) {
        dmbus_timer_destroy(timer);
        timer = nullptr;
    }
    timer_at = 0;
}
