/* Who a caller is: the uid of a unique name's connection, asked of the
 * dbus-daemon without blocking the loop. The callers' records keep the
 * answer until the name leaves the bus; unique names are never reused.
 * The questions go on a connection of their own: on the bridge's one, the
 * daemon's answer would queue behind every message sent to the bridge, and
 * a new caller's first call would wait for a flood it has no part in. */
#include "dbus_interface.h"

#include "dmbus_bridge.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace {

struct Lookup {
    DBusPendingCall* pending = nullptr;
    dbus_caller_ready ready;
};

std::unordered_map<std::string, std::unique_ptr<Lookup>> lookups;
DBusConnection* asking = nullptr; /* the questions' own connection, if it opened */

DBusConnection* question_line()
{
    return asking && dbus_connection_get_is_connected(asking) ? asking : appconfig.dbus_conn;
}

void finish(const std::string& name, std::optional<uint32_t> uid)
{
    auto it = lookups.find(name);
    if (it == lookups.end()) {
        return;
    }
    std::unique_ptr<Lookup> lookup = std::move(it->second);
    lookups.erase(it);
    if (lookup->pending) {
        dbus_pending_call_unref(lookup->pending);
    }
    lookup->ready(uid);
}

void on_reply(DBusPendingCall* pending, void* data)
{
    std::string name = *static_cast<std::string*>(data);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_uint32_t uid = 0;
    bool known = reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                 dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &uid, DBUS_TYPE_INVALID);
    if (!known) {
        TRACE_WARNING("No user id for D-Bus caller %s: everybody", name.c_str());
    }
    if (reply) {
        dbus_message_unref(reply);
    }
    finish(name, known ? uid : ACL_EVERYBODY);
}

void free_name(void* data)
{
    delete static_cast<std::string*>(data);
}

bool ask(const std::string& name, Lookup* lookup)
{
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                     "GetConnectionUnixUser");
    const char* text = name.c_str();
    bool ok = call && dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
              dbus_connection_send_with_reply(question_line(), call, &lookup->pending, -1) && lookup->pending;
    if (call) {
        dbus_message_unref(call);
    }
    if (!ok) {
        return false;
    }
    auto* data = new std::string(name);
    if (!dbus_pending_call_set_notify(lookup->pending, on_reply, data, free_name)) {
        delete data;
        dbus_pending_call_cancel(lookup->pending);
        return false;
    }
    return true;
}

} // namespace

void dbus_caller_open(void)
{
    DBusError error;
    dbus_error_init(&error);
    asking = dbus_bus_get_private(appconfig.dbus_type, &error);
    if (dbus_error_is_set(&error)) {
        TRACE_WARNING("No connection of its own for asking who a D-Bus caller is (%s): asked on the bridge's",
                      error.message);
        dbus_error_free(&error);
    }
    if (!asking) {
        return;
    }
    dbus_connection_set_exit_on_disconnect(asking, FALSE);
    if (!dbus_watch_install(asking)) {
        dbus_connection_close(asking);
        dbus_connection_unref(asking);
        asking = nullptr;
    }
}

void dbus_caller_dispatch(void)
{
    while (asking && dbus_connection_get_dispatch_status(asking) == DBUS_DISPATCH_DATA_REMAINS) {
        dbus_connection_dispatch(asking);
    }
}

void dbus_caller_ask_uid(const char* uniqueName, dbus_caller_ready ready)
{
    if (!appconfig.dbus_conn) {
        ready(std::nullopt);
        return;
    }
    if (!uniqueName || !*uniqueName) {
        ready(ACL_EVERYBODY);
        return;
    }
    std::string name = uniqueName;
    if (lookups.count(name)) {
        TRACE_ERROR("The user id of D-Bus caller %s is asked already", uniqueName);
        ready(ACL_EVERYBODY);
        return;
    }
    auto lookup = std::make_unique<Lookup>();
    lookup->ready = std::move(ready);
    Lookup* raw = lookup.get();
    lookups.emplace(name, std::move(lookup));
    if (!ask(name, raw)) {
        TRACE_ERROR("Failed to ask the user id of D-Bus caller %s", uniqueName);
        finish(name, ACL_EVERYBODY);
    }
}

void dbus_caller_cleanup(void)
{
    while (!lookups.empty()) {
        std::string name = lookups.begin()->first;
        if (DBusPendingCall* pending = lookups.begin()->second->pending) {
            dbus_pending_call_cancel(pending);
        }
        finish(name, std::nullopt);
    }
    if (asking) {
        dbus_connection_close(asking);
        dbus_watch_uninstall(asking);
        dbus_connection_unref(asking);
        asking = nullptr;
    }
}
