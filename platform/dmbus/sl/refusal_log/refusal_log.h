// Warnings about refused users, at most one line per user and kind of
// refusal an interval: a user that is refused thousands of times a second
// must not fill the log. The first refusal of an interval is said in full
// (by the caller); the others are counted and said in one line when the
// interval ends, at the latest when the log goes. The records are bounded:
// users past them (only thousands of users refused within one interval
// fill them) share one record, said as one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <dmbus/sl/timer.h>

namespace dmbus {

class RefusalLog {
public:
    // Interval of one user's lines of one kind.
    static constexpr uint32_t kIntervalMs = 10000;
    // Records of users and kinds; at the bound those whose interval ended
    // are dropped, and while none did the others share one.
    static constexpr size_t kRecords = 1024;

    // What a count of refusals of a kind is said as ("subscriptions
    // refused"), and of the users past the records.
    using CountedAs = const char* (*)(uint8_t kind);
    // Milliseconds of a monotonic clock (another for a test).
    using Clock = int64_t (*)();
    static int64_t monotonicMs();
    RefusalLog(CountedAs countedAs, const char* others, Clock clock = monotonicMs)
        : countedAs_(countedAs), others_(others), clock_(clock)
    {
    }
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;
    ~RefusalLog();

    // Whether this refusal of uid is to be said in full now; false when it
    // is counted for the line at the end of the interval.
    bool say(uint32_t uid, uint8_t kind);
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

    CountedAs countedAs_;
    const char* others_;
    Clock clock_;
    std::unordered_map<uint64_t, Entry> entries_;
    Entry past_;  // users refused while the records were full
    dmbus_timer_t* timer_ = nullptr;
    bool armed_ = false;
};

}  // namespace dmbus
