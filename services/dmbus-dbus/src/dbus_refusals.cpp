/*
 * Keeps one RefusalLog, made lazily, that decides for each user id and kind of refusal whether a
 * refusal is said in full or only counted, and labels each kind's counts with counted_as. The
 * first dbus_refusal_say creates it, dbus_refusals_cleanup deletes it, and dbus_now_ms serves as
 * its clock.
 */
#include "dbus_refusals.h"

#include <algorithm>

#include <refusal_log.h>

namespace {

// Maps the kind byte back to the enum for the label of its counted line; a byte outside the enum
// falls through the switch to the generic text.
const char* counted_as(uint8_t kind)
{
    switch (dbus_refusal(kind)) {
    case dbus_refusal::caller_bytes: return "D-Bus calls refused past a caller's bytes waiting";
    case dbus_refusal::user_bytes: return "D-Bus calls refused past its bytes waiting";
    case dbus_refusal::share: return "D-Bus calls refused past its share of the total";
    case dbus_refusal::gave_way: return "queued D-Bus calls refused for other users'";
    case dbus_refusal::replies: return "D-Bus calls refused past its share of replies not taken";
    case dbus_refusal::signals: return "signals dropped past its share of replies not taken";
    }
    return "D-Bus calls refused";
}

/* Made at the first refusal, gone (its counts said) at clean-up: never at
 * exit, when the loop's timers may be gone before it. */
dmbus::RefusalLog* refusals = nullptr;

} // namespace

bool dbus_refusal_say(uint32_t uid, dbus_refusal kind)
{
    if (!refusals) {
        refusals = new dmbus::RefusalLog(counted_as, "D-Bus calls of users past the records refused", dbus_now_ms);
    }
    return refusals->say(uid, uint8_t(kind));
}

int64_t dbus_now_ms(void)
{
    // Clamped so the clock never gives 0: a monotonic reading of 0 becomes 1, while any later
    // reading passes through unchanged.
    return std::max<int64_t>(dmbus::RefusalLog::monotonicMs(), 1);
}

void dbus_refusals_cleanup(void)
{
    // Deleting a null pointer does nothing, so cleanup before any refusal, or a second cleanup, is
    // harmless; the reset lets a later refusal make a fresh log.
    delete refusals;
    refusals = nullptr;
}
