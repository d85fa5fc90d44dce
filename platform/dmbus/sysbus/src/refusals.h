// Warnings about refused users, at most one line per user and kind of
// refusal an interval: a user that is refused thousands of times a second
// must not fill the log. The first refusal of an interval is said in full;
// the others are counted and said in one line when the interval ends. The
// records are bounded: users past them (only thousands of users refused
// within one interval fill them) share one record, said as one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <dmbus/sl/timer.h>

namespace sysbus {

enum class Refusal : uint8_t {
    connection,
    subscription,
    announcement,
    setting,
    unread,
    descriptor,  // a newcomer refused at the descriptor reserve
    gaveWay,     // a connection closed to make room in it
    parked,      // a request on another's behalf past the user's parked bytes
};

class RefusalLog {
public:
    // Interval of one user's lines of one kind.
    static constexpr uint32_t kIntervalMs = 10000;
    // Records of users and kinds; at the bound those whose interval ended
    // are dropped, and while none did the others share one.
    static constexpr size_t kRecords = 1024;

    // Milliseconds of a monotonic clock (another for a test).
    using Clock = int64_t (*)();
    static int64_t monotonicMs();
    explicit RefusalLog(Clock clock = monotonicMs) : clock_(clock) {}
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;
    ~RefusalLog();

    // Whether this refusal of uid is to be said in full now; false when it
    // is counted for the line at the end of the interval.
    bool say(uint32_t uid, Refusal kind);
    size_t records() const { return entries_.size(); }

private:
    struct Entry {
        int64_t since = 0;  // start of its interval (ms)
        size_t more = 0;    // refusals counted since
    };
    static void onTimer(dmbus_timer_t* timer, void* self);
    // Whether the refusal that e records is said now (false: counted).
    bool count(Entry& e, int64_t now);
    void flush(bool all);
    void arm(uint32_t ms);

    Clock clock_;
    std::unordered_map<uint64_t, Entry> entries_;
    Entry others_;  // users refused while the records were full
    dmbus_timer_t* timer_ = nullptr;
    bool armed_ = false;
};

}  // namespace sysbus
