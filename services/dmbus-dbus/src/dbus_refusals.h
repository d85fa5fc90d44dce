#ifndef DMBUS_BRIDGE_DBUS_REFUSALS_H
#define DMBUS_BRIDGE_DBUS_REFUSALS_H

/* Warnings about refused D-Bus calls, at most one line per user and kind of
 * refusal in 10 s: a caller refused thousands of times a second must not
 * fill the log. The first refusal of an interval is said in full, the others
 * counted and said in one line when the interval ends (at the latest when
 * the bridge stops). At most 1,024 records: past them, while none of them
 * ended its interval, the users refused share one. */

#include <cstdint>

enum class dbus_refusal : uint8_t {
    caller_bytes, /* a caller past its bytes waiting */
    user_bytes,   /* a user past its bytes waiting */
    share,        /* a user past its share of the total */
    gave_way,     /* a queued call refused for another user's */
    replies,      /* a user past its share of replies not taken */
    signals,      /* a signal dropped for a subscriber past that share */
};

/* The monotonic clock in ms, never 0. */
int64_t dbus_now_ms(void);
/* Whether this refusal is to be said in full now (false: counted). */
bool dbus_refusal_say(uint32_t uid, dbus_refusal kind);
/* Says the counts left and drops the records and the timer. */
void dbus_refusals_cleanup(void);

#endif
