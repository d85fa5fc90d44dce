#ifndef DMBUS_BRIDGE_DBUS_CALLERS_H
#define DMBUS_BRIDGE_DBUS_CALLERS_H

/* The D-Bus callers' bounds and turns. Every method call for us is taken
 * into the queue of its caller (its unique name) and made into a bus
 * request later, in turn: the users (uids) with calls in their queues take
 * turns, one call each, and within a user its callers do. A call *waits*
 * from when it is taken in until the bridge is done with it (answered,
 * refused, or, for a call that wants no answer, once the bus answered its
 * request); it is *under way* from its conversion on. Each caller, and each
 * user over all its callers, has at most appconfig.callers.calls calls and
 * .under_way bytes under way (a larger call alone) and .waiting bytes
 * waiting (a larger call alone): past the first two a call stays in its
 * queue, past the third it is refused. All callers together have at most
 * .total bytes waiting: past it a user over its share (the total divided
 * among the users that wait) is refused, and one within it takes the place
 * of the newest queued call of the user most over its share. Root and the
 * bridge's own user are bounded by that total only (their processes may
 * wait on each other). A call's bytes: its text and byte arrays, 64 a
 * value, and 1 KiB for the message itself. */

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>

/* Takes a method call for us, measured at `cost` bytes
 * (dbus_msg_over_limits), into its caller's queue, or refuses it: the
 * caller is told why with org.freedesktop.DBus.Error.LimitsExceeded, unless
 * it wants no answer. */
void dbus_callers_take(DBusMessage* call, size_t cost);
/* Makes queued calls into bus requests, callers in turn, as far as their
 * bounds let them; at most 1 MiB of them (at least one call) a pass, the
 * rest in the next. */
void dbus_callers_serve(void);
/* The uid of a taken call's caller; everybody for another message. */
uint32_t dbus_call_uid(DBusMessage* call);
/* A unique name left the bus: its queued calls that want an answer go, and
 * so do its requests under way that want one (closed on the bus); calls
 * that want no answer stay charged to its user until the bus answered. */
void dbus_callers_gone(const char* uniqueName);
/* Stop: queued calls go unanswered; each record goes with its last call. */
void dbus_callers_cleanup(void);

#endif
