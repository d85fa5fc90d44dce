// The router's refusals of users, said at most once per user and kind an
// interval (the log's rules are the loop's RefusalLog).
#pragma once

#include <cstdint>

#include <refusal_log.h>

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
    share,       // a request on another's behalf past the user's share of the budget
};

class RefusalLog : public dmbus::RefusalLog {
public:
    explicit RefusalLog(Clock clock = monotonicMs);
    bool say(uint32_t uid, Refusal kind) { return dmbus::RefusalLog::say(uid, uint8_t(kind)); }
};

}  // namespace sysbus
