#ifndef DMBUS_BRIDGE_DBUS_DMBUS_H
#define DMBUS_BRIDGE_DBUS_DMBUS_H

/* From D-Bus to the bus: argument values, object paths, method calls that
 * become bus function calls, and signals that become bus notifications. */

#include <dbus/dbus.h>

#include <dmbus/dmbus.h>

#include <string>

/* ---- values and paths (dbus_dmbus_value.cpp) ------------------------------ */

/* Converts the argument under the iterator into value (overwritten):
 * basic types, 'o' and 'g' as strings, ay as a byte array, other arrays and
 * structs as lists, arrays of dict entries as maps (an empty one included),
 * variants unwrapped; 'h' and anything else leave an untyped value and give
 * false. */
bool dbus_arg_to_dmbus_variant(DBusMessageIter* arg, variant_t* value);

/* The bus path (slash notation) of a D-Bus object path of ours: escapes
 * decoded, and with -P the service prefix taken off. False for a path
 * outside that prefix. The root is "/". */
bool dbus_path_to_dmbus_path(const char* objectPath, std::string& busPath);
/* The object path of a method call, decoded; false as above. */
bool dbus_msg_bus_path(DBusMessage* message, std::string& busPath);

/* ---- what one message may cost (dbus_dmbus_limits.cpp) -------------------- */

/* The values one D-Bus message may become (each item, field and entry
 * value one; a byte array one), and its bytes of text and byte arrays. */
#define DBUS_DMBUS_MAX_VALUES 131072u
#define DBUS_DMBUS_MAX_BYTES (8u * 1024u * 1024u)

/* "" when the message's arguments stay within both limits; else the error
 * text that names the limit passed. Measured without converting; `cost`
 * (when given) gets what the conversion would cost: its text and bytes
 * and 64 bytes a value. */
std::string dbus_msg_over_limits(DBusMessage* message, size_t* cost = nullptr);
/* Counts heap a conversion handled; dbus_dmbus_give_back, at the end of
 * each pass, returns the free heap to the system once a second passed
 * without any handled after much was (a timer): large blocks stay in the
 * heap until then (daemon_begin). */
void dbus_dmbus_note_bytes(size_t bytes);
void dbus_dmbus_give_back(void);
/* Drops the timer. */
void dbus_dmbus_give_back_stop(void);

/* ---- method calls into the bus (dbus_dmbus_call.cpp) ----------------------- */

typedef int (*dbus_interface_handler_t)(DBusMessage* message);
typedef struct _message_handler {
    const char* interface;
    dbus_interface_handler_t handler;
} message_handler_t;

/* Whether a method call is one the bridge serves: one of its own
 * interfaces, or the interface that belongs to its object path (checked
 * without converting its arguments). */
bool dbus_msg_is_ours(DBusMessage* message);
/* Every method call for the bridge: its own interfaces, else a bus function. */
int dbus_msg_handle_method_call(DBusMessage* message);
int dbus_msg_handle_std_intf(DBusMessage* message);
int dbus_msg_method_call_forward(DBusMessage* message);
/* NULL when the call is not one of a bus function of ours. */
request_t* dbus_msg_method_call_to_dmbus_request(DBusMessage* message);
bool dmbus_function_call_done(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);
/* Sends the answer to a forwarded call; releases one reference of each. */
void dmbus_send_reply_to_dbus(DBusMessage* message, DBusMessage* dbus_reply);

/* ---- signals (dbus_dmbus_signal.cpp) ---------------------------------------- */

int dbus_msg_handle_signal(DBusMessage* message);
notification_t* dbus_signal_to_dmbus_notification(DBusMessage* message);

#endif
