#ifndef DMBUS_BRIDGE_DBUS_CALLERS_H
#define DMBUS_BRIDGE_DBUS_CALLERS_H

/* The D-Bus callers' bounds and turns. Every method call for us is taken
 * into the queue of its caller (its unique name) and made into a bus
 * request later, in turn: the users (uids) with calls in their queues take
 * turns, one call each, and within a user its callers do. A call *waits*
 * from when it is taken in until the bridge is done with it (answered,
 * refused, or, for a call that wants no answer, once the bus answered its
 * request); it is *under way* from its conversion on. Each caller, and each
 * user over all its callers, has at most limits.calls calls and
 * .under_way bytes under way (a larger call alone) and .waiting bytes
 * waiting (a larger call alone): past the first two a call stays in its
 * queue, past the third it is refused. All callers together have at most
 * .total bytes waiting: past it a user over its share (the total divided
 * among the users that wait, dmbus::share) is refused, and one within it
 * takes the place of the newest queued call of the user most over its
 * share. Root and the bridge's own user are reserved: held to the total
 * only, never giving way (their processes may wait on each other). A
 * call's bytes: its text and byte arrays, 64 a value, and 1 KiB for the
 * message itself.
 *
 * Replies: the answer to a call is queued to its caller and handed to
 * libdbus in turn (users in turn, then their callers, one reply each)
 * while libdbus's own queue is short, so that no caller's replies stand in
 * front of another's in the bridge. A reply counts to its caller's user
 * from when it is made until the dbus-daemon has written it to the caller:
 * in the bridge's queue, and then, once handed over, until the daemon says
 * (org.freedesktop.DBus.Debug.Stats) it holds no more for the caller. A
 * user whose replies not yet taken reach its share of limits.replies is
 * asked after (the daemon's answer) and its calls wait; past its share for
 * sure, its calls are refused with LimitsExceeded. The signals of the
 * notifications a caller enabled are queued and counted the same way, as
 * its replies: they are its user's, not the bridge's. */

#include "dbus_refusals.h"
#include "dmbus_bridge.h"

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class DbusCallers {
public:
    /* What the callers' state asks of the rest of the bridge; the unit
     * tests give their own. */
    class Road {
    public:
        virtual ~Road() = default;
        /* Makes a taken call into a bus request (answering it on failure). */
        virtual void convert(DBusMessage* call) = 0;
        /* Answers the call with org.freedesktop.DBus.Error.LimitsExceeded. */
        virtual void refuse(DBusMessage* call, const std::string& why) = 0;
        /* The uid of a unique name's connection, later (none: stopping). */
        virtual void askUid(const std::string& name, std::function<void(std::optional<uint32_t>)> ready) = 0;
        /* Bytes the dbus-daemon holds for the name, asked behind everything
         * sent before; none when it cannot tell. */
        virtual void askHeld(const std::string& name, std::function<void(std::optional<size_t>)> ready) = 0;
        /* Hands a reply to libdbus; false when it could not. */
        virtual bool send(DBusMessage* reply) = 0;
        /* Bytes in libdbus's outgoing queue. */
        virtual size_t outgoing() = 0;
        /* Monotonic ms, never 0. */
        virtual int64_t now() = 0;
        /* serve() again after this pass. */
        virtual void again() = 0;
        /* serve() again at `at` (a pace ends). */
        virtual void wakeAt(int64_t at) = 0;
        /* Whether this refusal is said in full (dbus_refusal_say). */
        virtual bool say(uint32_t uid, dbus_refusal kind) = 0;
    };

    DbusCallers(const dmbus_bridge_caller_limits_t& limits, uint32_t ownUid, Road& road);
    /* Queued calls and replies go unanswered; calls still alive outlive
     * their records. */
    ~DbusCallers();
    DbusCallers(const DbusCallers&) = delete;
    DbusCallers& operator=(const DbusCallers&) = delete;

    /* Takes a method call for us, measured at `cost` bytes
     * (dbus_msg_over_limits), into its caller's queue, or refuses it. */
    void take(DBusMessage* call, size_t cost);
    /* Makes queued calls into bus requests, callers in turn, as far as their
     * bounds let them (at most 1 MiB and 64 calls a pass, at least one), and
     * hands queued replies to libdbus in turn while its queue is short. */
    void serve();
    /* The answer to a taken call: queued to its caller (a reference taken);
     * false when the call is none of ours (send it yourself). */
    bool answer(DBusMessage* call, DBusMessage* reply);
    /* A signal of a subscription the caller `owner` made (a notification):
     * queued to it as its replies are (a reference taken) and counted to
     * its user alike; past its share and known so, dropped. false when the
     * caller is not known (send it yourself). */
    bool signal(const std::string& owner, DBusMessage* signal);
    /* A unique name left the bus: its queued calls that want an answer go,
     * and its replies; calls that want no answer stay charged to its user
     * until the bus answered. */
    void gone(const std::string& uniqueName);
    /* The uid of a taken call's caller; everybody for another message. */
    static uint32_t uidOf(DBusMessage* call);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/* The bridge's callers (appconfig.callers, the bridge's connection). */
void dbus_callers_take(DBusMessage* call, size_t cost);
void dbus_callers_serve(void);
bool dbus_callers_answer(DBusMessage* call, DBusMessage* reply);
bool dbus_callers_signal(const char* owner, DBusMessage* signal);
uint32_t dbus_call_uid(DBusMessage* call);
void dbus_callers_gone(const char* uniqueName);
/* Stop: queued calls and replies go unanswered. */
void dbus_callers_cleanup(void);

#endif
