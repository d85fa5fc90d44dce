/* Who a caller is: the uid of a unique name's connection, asked of the
 * dbus-daemon without blocking the loop. The callers' records keep the
 * answer until the name leaves the bus; unique names are never reused.
 * The questions go on a connection of their own: on the bridge's one, the
 * daemon's answer would queue behind every message sent to the bridge, and
 * a new caller's first call would wait for a flood it has no part in.
 * That connection owns the bridge's name with ".Identity" after it, so
 * that the shipped policy can keep every other connection from sending to
 * it (a unique name alone cannot be named in a policy).
 *
 * What the daemon holds for a caller is asked on the bridge's own
 * connection instead: the daemon has then read every reply sent before
 * the question. */
#include "dbus_interface.h"

#include "dmbus_bridge.h"

#include <cstring>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

/* ---- what the daemon holds for a caller ------------------------------------ */

struct HeldQuestion {
    dbus_caller_held ready;
};

std::unordered_set<DBusPendingCall*> held_questions;

/* OutgoingBytes of GetConnectionStats' a{sv}; none when not there. */
std::optional<size_t> outgoing_bytes(DBusMessage* reply)
{
    DBusMessageIter args;
    DBusMessageIter dict;
    if (!dbus_message_iter_init(reply, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
        return std::nullopt;
    }
    for (dbus_message_iter_recurse(&args, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        DBusMessageIter value;
        const char* key = nullptr;
        dbus_message_iter_recurse(&dict, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) {
            continue;
        }
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        if (strcmp(key, "OutgoingBytes") != 0 || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
            continue;
        }
        dbus_message_iter_recurse(&entry, &value);
        if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_UINT32) {
            dbus_uint32_t bytes = 0;
            dbus_message_iter_get_basic(&value, &bytes);
            return size_t(bytes);
        }
    }
    return std::nullopt;
}

void on_held(DBusPendingCall* pending, void* data)
{
    held_questions.erase(pending);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    std::optional<size_t> held;
    if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        held = outgoing_bytes(reply);
    } else if (reply && dbus_message_is_error(reply, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        held = 0; /* it left: the daemon dropped what it held */
    }
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_pending_call_unref(pending);
    static_cast<HeldQuestion*>(data)->ready(held);
}

void free_held(void* data)
{
    delete static_cast<HeldQuestion*>(data);
}

} // namespace

void dbus_caller_ask_held(const char* uniqueName, dbus_caller_held ready)
{
    DBusConnection* connection = appconfig.dbus_conn;
    DBusMessage* call = connection ? dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                                  "org.freedesktop.DBus.Debug.Stats",
                                                                  "GetConnectionStats")
                                   : nullptr;
    DBusPendingCall* pending = nullptr;
    bool ok = call && dbus_message_append_args(call, DBUS_TYPE_STRING, &uniqueName, DBUS_TYPE_INVALID) &&
              dbus_connection_send_with_reply(connection, call, &pending, -1) && pending;
    if (call) {
        dbus_message_unref(call);
    }
    auto* question = ok ? new HeldQuestion{std::move(ready)} : nullptr;
    if (!ok || !dbus_pending_call_set_notify(pending, on_held, question, free_held)) {
        if (pending) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
        }
        dbus_caller_held answer = question ? std::move(question->ready) : std::move(ready);
        delete question;
        answer(std::nullopt);
        return;
    }
    held_questions.insert(pending);
}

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
        return;
    }
    std::string name = std::string(appconfig.dbus_service_name ? appconfig.dbus_service_name : "") + ".Identity";
    int got = dbus_validate_bus_name(name.c_str(), nullptr)
                  ? dbus_bus_request_name(asking, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
                  : -1;
    if (got != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        TRACE_WARNING("The connection that asks who a D-Bus caller is does not own %s (%s): the policy cannot keep "
                      "others from sending to it",
                      name.c_str(), dbus_error_is_set(&error) ? error.message : "taken or not valid");
    }
    dbus_error_free(&error);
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
    /* Their answers would come to callers that are stopping. */
    for (DBusPendingCall* pending : held_questions) {
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
    held_questions.clear();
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
