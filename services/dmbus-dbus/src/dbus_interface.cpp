/* The private D-Bus connection: set-up, the message filter, dispatch after
 * each pass of the loop, and the answers to method calls. */
#include "dbus_interface.h"

#include "dbus_callers.h"
#include "dbus_dmbus.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_notification_intf.h"

#include <dmbus_daemon/daemon.h>

#include <cstring>

namespace {

// Set by the Disconnected signal and cleared by dbus_init; dbus_connection_lost reports it.
bool lost = false;

const char* or_null(const char* text)
{
    return text ? text : "(null)";
}

/* Names that leave the bus end what we keep for them. */
void name_owner_changed(DBusMessage* message)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    DBusError error;
    dbus_error_init(&error);
    // Only a unique name (leading ':') whose new owner is empty counts as gone. Changes to
    // well-known names, and messages whose arguments do not parse, are ignored. The error is freed
    // in every case.
    if (dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                              DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
        if (name[0] == ':' && newOwner[0] == '\0') {
            dbus_name_vanished(name);
        }
    }
    dbus_error_free(&error);
}

/* A method call that is not addressed to us reached the filter only
 * through a match rule: it is not ours to answer. */
bool addressed_to_us(DBusMessage* message)
{
    const char* dest = dbus_message_get_destination(message);
    // A call without a destination is taken as ours. Otherwise the destination must be our unique
    // name or the configured service name.
    if (!dest) {
        return true;
    }
    const char* unique = dbus_bus_get_unique_name(appconfig.dbus_conn);
    return (unique && strcmp(dest, unique) == 0) ||
           (appconfig.dbus_service_name && strcmp(dest, appconfig.dbus_service_name) == 0);
}

// The filter works in this order. Disconnected ends the loop. A method call that is not addressed
// to us is swallowed. One over the limits gets an error answer. One that is not ours is left for
// libdbus. Every other call is taken along with its measured cost. Signals over the limits are
// dropped before NameOwnerChanged is handled or any subscriber sees them.
DBusHandlerResult dbus_cb_handle_msg(DBusConnection*, DBusMessage* message, void*)
{
    int type = dbus_message_get_type(message);
    TRACE_INFO("DBUS - Message available for handling");
    TRACE_INFO("===> msg type      = %d", type);
    TRACE_INFO("===> msg path      = %s", or_null(dbus_message_get_path(message)));
    TRACE_INFO("===> msg interface = %s", or_null(dbus_message_get_interface(message)));
    TRACE_INFO("===> msg member    = %s", or_null(dbus_message_get_member(message)));
    TRACE_INFO("===> msg sender    = %s", or_null(dbus_message_get_sender(message)));

    if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_has_path(message, DBUS_PATH_LOCAL) &&
        dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        TRACE_ERROR("Lost the connection to D-Bus, stop");
        // exit_on_disconnect is off, so this flag and exit_app are what stop the loop.
        lost = true;
        exit_app = true;
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    switch (type) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: {
        TRACE_INFO("DBus method call");
        if (!addressed_to_us(message)) {
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        size_t cost = 0;
        // The message is measured once here, and the same cost goes to dbus_callers_take.
        // Measuring also notes the bytes for the heap give-back.
        std::string over = dbus_msg_over_limits(message, &cost);
        if (!over.empty()) {
            // The dispatch still holds the message, so the answer_ form takes its own reference
            // before one is released.
            dbus_answer_error(message, over.c_str());
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        if (!dbus_msg_is_ours(message)) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED; /* libdbus answers: no such method */
        }
        /* Made into a bus request after the dispatch, callers in turn. */
        dbus_callers_take(message, cost);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    case DBUS_MESSAGE_TYPE_SIGNAL:
        TRACE_INFO("DBus signal");
        // Measuring a signal notes its bytes too, so large signals also lead to the heap being
        // given back.
        if (!dbus_msg_over_limits(message).empty()) {
            return DBUS_HANDLER_RESULT_HANDLED; /* no bus subscriber gets it */
        }
        // NameOwnerChanged is acted on first; the signal then still goes through
        // dbus_msg_handle_signal like any other.
        if (dbus_message_has_sender(message, DBUS_SERVICE_DBUS) &&
            dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            name_owner_changed(message);
        }
        return DBusHandlerResult(dbus_msg_handle_signal(message));
    default:
        TRACE_INFO("This message type is not handled");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
}

// A private connection is closed before its last reference goes, and the watches are removed in
// between. Clearing appconfig.dbus_conn makes dbus_empty_queue and dbus_cleanup return early
// afterwards.
void close_connection()
{
    DBusConnection* connection = appconfig.dbus_conn;
    dbus_connection_close(connection);
    dbus_watch_uninstall(connection);
    dbus_connection_unref(connection);
    appconfig.dbus_conn = nullptr;
}

/* Every name that leaves the bus, for dbus_name_vanished. */
const char* const name_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged'";

} // namespace

bool dbus_init(void)
{
    lost = false;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(appconfig.dbus_type, &error);
    // An error is reported to the daemon, but whether to go on is decided by the connection itself
    // being null.
    if (dbus_error_is_set(&error)) {
        TRACE_ERROR("Connection Error (%s)", error.message);
        daemon_failedBecause("cannot connect to the D-Bus %s bus: %s",
                             appconfig.dbus_type == DBUS_BUS_SYSTEM ? "system" : "session", error.message);
        dbus_error_free(&error);
    }
    if (!connection) {
        TRACE_ERROR("Connection Null");
        return false;
    }
    /* A lost daemon ends our loop; libdbus would _exit() the process. */
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    appconfig.dbus_conn = connection;

    const char* service = appconfig.dbus_service_name ? appconfig.dbus_service_name : "";
    // The service name must be a valid bus name and not a unique name (leading ':'); an absent
    // name, taken as "", fails validation.
    if (!dbus_validate_bus_name(service, nullptr) || service[0] == ':') {
        TRACE_ERROR("Name Error (invalid service name %s)", dbus_text(service).c_str());
        close_connection();
        return false;
    }
    // Any reply other than primary owner fails, including being queued or the name existing, and
    // -1 on error. The daemon is told only for ret >= 0, since an error was already reported
    // above.
    int ret = dbus_bus_request_name(connection, service, DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
    if (dbus_error_is_set(&error)) {
        TRACE_ERROR("Name Error (%s)", error.message);
        daemon_failedBecause("cannot own the D-Bus name %s: %s", service, error.message);
        dbus_error_free(&error);
    }
    if (ret != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        TRACE_ERROR("Not Primary Owner (%d)", ret);
        if (ret >= 0) {
            daemon_failedBecause("the D-Bus name %s is owned by another connection", service);
        }
        close_connection();
        return false;
    }
    // The NameOwnerChanged rule is added before the filter, and the connection is closed if the
    // rule cannot be added.
    dbus_bus_add_match(connection, name_rule, &error);
    if (dbus_error_is_set(&error)) {
        TRACE_ERROR("Match Error (%s)", error.message);
        daemon_failedBecause("cannot add a D-Bus match rule: %s", error.message);
        dbus_error_free(&error);
        close_connection();
        return false;
    }
    if (!dbus_watch_install(connection)) {
        close_connection();
        return false;
    }
    if (!dbus_connection_add_filter(connection, dbus_cb_handle_msg, nullptr, nullptr)) {
        TRACE_ERROR("Failed to set dbus filter callback function");
        close_connection();
        return false;
    }
    // The connection for caller questions is opened only after every step above succeeded.
    dbus_caller_open();
    return true;
}

void dbus_empty_queue(void)
{
    DBusConnection* connection = appconfig.dbus_conn;
    if (!connection) {
        return;
    }
    TRACE_INFO("DBUS dispatch message(s)");
    // Dispatches until libdbus has no queued data left, then dispatches what the caller connection
    // read.
    while (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        dbus_connection_dispatch(connection);
    }
    dbus_caller_dispatch();
    TRACE_INFO("DBUS dispatch done");
}

void dbus_cleanup(void)
{
    // A second call, or one after a failed dbus_init, finds no connection and does nothing.
    // Otherwise caller state is cleaned first, while the connection still exists, then the
    // give-back timer is stopped, the filter removed and the connection closed.
    if (!appconfig.dbus_conn) {
        return;
    }
    dbus_caller_cleanup();
    dbus_callers_cleanup();
    dbus_dmbus_give_back_stop();
    dbus_connection_remove_filter(appconfig.dbus_conn, dbus_cb_handle_msg, nullptr);
    close_connection();
}

bool dbus_connection_lost(void)
{
    return lost;
}

void dbus_send_reply(DBusMessage* message, DBusMessage* dbus_reply)
{
    // Three cases. A call that wants no answer gets nothing sent. An answer to a taken call is
    // queued to its caller. Anything else is sent directly, and a null reply or a missing
    // connection is logged as a failure. In every case one reference of the reply and one of the
    // call are released.
    if (message && dbus_message_get_no_reply(message)) {
        /* The dbus-daemon would refuse an answer nobody asked for. */
    } else if (dbus_reply && message && dbus_callers_answer(message, dbus_reply)) {
        /* Queued to its caller, handed over in turn. */
    } else if (!dbus_reply || !appconfig.dbus_conn || !dbus_connection_send(appconfig.dbus_conn, dbus_reply, nullptr)) {
        TRACE_ERROR("Failed to send dbus reply");
    }
    if (dbus_reply) {
        dbus_message_unref(dbus_reply);
    }
    if (message) {
        dbus_message_unref(message);
    }
}

void dbus_send_error_named(DBusMessage* message, const char* name, const char* error)
{
    DBusMessage* reply = nullptr;
    // An error reply is built only when an answer is wanted; otherwise the reply stays null and
    // dbus_send_reply only releases the call.
    if (message && !dbus_message_get_no_reply(message)) {
        reply = dbus_message_new_error(message, name, dbus_text(error).c_str());
    }
    dbus_send_reply(message, reply);
}

void dbus_send_error(DBusMessage* message, const char* error)
{
    dbus_send_error_named(message, DBUS_ERROR_FAILED, error);
}

void dbus_answer_error(DBusMessage* message, const char* error)
{
    // dbus_send_reply releases one reference of the call, so the reference added here keeps the
    // dispatch's own reference intact.
    dbus_message_ref(message);
    dbus_send_error(message, error);
}

void dbus_answer_error_named(DBusMessage* message, const char* name, const char* error)
{
    dbus_message_ref(message);
    dbus_send_error_named(message, name, error);
}

void dbus_answer_reply(DBusMessage* message, DBusMessage* dbus_reply)
{
    dbus_message_ref(message);
    dbus_send_reply(message, dbus_reply);
}

// Asks the daemon's GetNameOwner and blocks with libdbus's default time-out (-1). Any failure on
// the way gives "", and the send may fill `error`.
std::string dbus_get_unique_name(DBusConnection* connection, const char* name, DBusError* error)
{
    std::string owner;
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                     "GetNameOwner");
    if (!call) {
        return owner;
    }
    if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return owner;
    }
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, -1, error);
    dbus_message_unref(call);
    if (!reply) {
        return owner;
    }
    const char* text = nullptr;
    // A reply that is an error, or has no string argument, leaves `owner` empty.
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text) {
        owner = text;
    }
    dbus_message_unref(reply);
    return owner;
}

bool dbus_verify_interface(const char* iface, const char* path)
{
    // Needs an interface and a non-empty path. The interface's length must equal the service
    // name's length plus the path's; for example, service "com.x" and path "/a/b" need a
    // 9-character interface. It is then compared with dmbus_dbus_interface of the dotted path.
    if (!iface || !path || !*path) {
        TRACE_ERROR("Invalid interface specified, translation failed");
        return false;
    }
    const char* service = appconfig.dbus_service_name ? appconfig.dbus_service_name : "";
    TRACE_INFO("Verifying interface name [%s] - length = %d", iface, int(strlen(iface)));
    TRACE_INFO("Must start with [%s] - length = %d", service, int(strlen(service)));
    TRACE_INFO("Must end with [%s] - length = %d", path, int(strlen(path)));
    if (strlen(iface) != strlen(service) + strlen(path)) {
        TRACE_ERROR("Invalid interface specified, translation failed");
        return false;
    }
    // Drops the leading '/' and turns the remaining slashes into dots, so "/a/b" becomes "a.b".
    std::string dotted = path + 1;
    for (char& c : dotted) {
        c = c == '/' ? '.' : c;
    }
    if (dmbus_dbus_interface(dotted) != iface) {
        TRACE_ERROR("Invalid interface specified, translation failed");
        return false;
    }
    return true;
}

void dbus_name_vanished(const char* uniqueName)
{
    // A unique name that left ends both its waiting callers and the notifications it owned.
    dbus_callers_gone(uniqueName);
    notification_dmbus_owner_gone(uniqueName);
}
