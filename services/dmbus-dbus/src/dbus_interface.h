#ifndef DMBUS_BRIDGE_DBUS_INTERFACE_H
#define DMBUS_BRIDGE_DBUS_INTERFACE_H

/* The bridge's private D-Bus connection, run by the bus event loop: its
 * descriptors are custom peers of the bus connection, its time-outs bus
 * timers, and its queued messages are dispatched after every pass. */

#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

/* ---- connection (dbus_interface.cpp) --------------------------------------- */

/* Opens the connection (appconfig.dbus_type), owns the service name,
 * installs watches, time-outs and the filter. */
bool dbus_init(void);
/* Dispatches every queued message. */
void dbus_empty_queue(void);
/* Closes and releases the connection; the bus context must still exist. */
void dbus_cleanup(void);
/* True once the dbus-daemon connection is gone. */
bool dbus_connection_lost(void);

/* Sends the reply (the answer to a taken call through its caller's queue,
 * dbus_callers_answer); releases one reference of it and one of the call it
 * answers. A NULL reply counts as a failed send. A call that wants no
 * answer gets none: the reply is only released. */
void dbus_send_reply(DBusMessage* message, DBusMessage* dbus_reply);
/* Answers with org.freedesktop.DBus.Error.Failed and the text (made valid
 * UTF-8); releases one reference of the call. */
void dbus_send_error(DBusMessage* message, const char* error);
/* The same with the error's name. */
void dbus_send_error_named(DBusMessage* message, const char* name, const char* error);
/* The same for a call the dispatch still holds: takes its own reference. */
void dbus_answer_error(DBusMessage* message, const char* error);
void dbus_answer_error_named(DBusMessage* message, const char* name, const char* error);
void dbus_answer_reply(DBusMessage* message, DBusMessage* dbus_reply);

/* The unique name that owns `name` (blocking); "" when none. */
std::string dbus_get_unique_name(DBusConnection* connection, const char* name, DBusError* error);

/* Whether the interface of a call belongs to its decoded object path. */
bool dbus_verify_interface(const char* iface, const char* path);

/* ---- watches and time-outs (dbus_interface_watch.cpp) ----------------------- */

bool dbus_watch_install(DBusConnection* connection);
/* Removes what dbus_watch_install set (and every remaining watch and time-out). */
void dbus_watch_uninstall(DBusConnection* connection);

/* ---- who a caller is (dbus_interface_caller.cpp) ----------------------------- */

/* Calls `ready` with the uid of the connection that owns the unique name,
 * once the dbus-daemon answered (one question per name at a time). A name
 * the daemon cannot name (it left already, as a sender of a no-reply call
 * may) is everybody (0xFFFFFFFF): it gets no right that is not everyone's.
 * When the bridge stops first, `ready` gets no uid. */
using dbus_caller_ready = std::function<void(std::optional<uint32_t> uid)>;
void dbus_caller_ask_uid(const char* uniqueName, dbus_caller_ready ready);
/* Calls `ready` with the bytes the dbus-daemon holds for the unique name
 * (its OutgoingBytes), asked on the bridge's own connection behind every
 * reply sent before; 0 once the name left; none when the daemon does not
 * tell (no statistics, or not for the bridge's user). No answer once
 * dbus_caller_cleanup ran. */
using dbus_caller_held = std::function<void(std::optional<size_t> bytes)>;
void dbus_caller_ask_held(const char* uniqueName, dbus_caller_held ready);
/* Opens the connection the questions go on (the bridge's own when it
 * cannot); dbus_caller_dispatch dispatches what it read. */
void dbus_caller_open(void);
void dbus_caller_dispatch(void);
/* Answers every waiting `ready` without a uid, drops the questions of what
 * the daemon holds, and closes that connection. */
void dbus_caller_cleanup(void);

/* Called for every name that leaves the bus (NameOwnerChanged). */
void dbus_name_vanished(const char* uniqueName);

#endif
