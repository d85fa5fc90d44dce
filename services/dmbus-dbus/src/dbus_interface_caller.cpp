/* Who sent a method call: the uid of its connection, asked of the
 * dbus-daemon once per unique name (without blocking the loop) and kept
 * until the name leaves the bus. Unique names are never reused. */
#include "dbus_interface.h"

#include "dmbus_bridge.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Lookup {
    DBusPendingCall* pending = nullptr;
    std::vector<dbus_caller_ready> waiting;
};

std::unordered_map<std::string, uint32_t> known_uids;
std::unordered_map<std::string, std::unique_ptr<Lookup>> lookups;

/* uid: the caller's (kept when `keep`); none: the bridge stops. */
void finish(const std::string& name, std::optional<uint32_t> uid, bool keep)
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
    if (keep && uid) {
        known_uids[name] = *uid;
    }
    for (dbus_caller_ready& ready : lookup->waiting) {
        ready(uid);
    }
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
    finish(name, known ? uid : ACL_EVERYBODY, known);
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
              dbus_connection_send_with_reply(appconfig.dbus_conn, call, &lookup->pending, -1) && lookup->pending;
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

void dbus_caller_identify(DBusMessage* call, dbus_caller_ready ready)
{
    const char* sender = dbus_message_get_sender(call);
    if (!appconfig.dbus_conn) {
        ready(std::nullopt);
        return;
    }
    if (!sender) {
        ready(ACL_EVERYBODY);
        return;
    }
    auto hit = known_uids.find(sender);
    if (hit != known_uids.end()) {
        ready(hit->second);
        return;
    }
    auto it = lookups.find(sender);
    if (it != lookups.end()) {
        it->second->waiting.push_back(std::move(ready));
        return;
    }
    auto lookup = std::make_unique<Lookup>();
    lookup->waiting.push_back(std::move(ready));
    Lookup* raw = lookup.get();
    lookups.emplace(sender, std::move(lookup));
    if (!ask(sender, raw)) {
        TRACE_ERROR("Failed to ask the user id of D-Bus caller %s", sender);
        finish(sender, ACL_EVERYBODY, false);
    }
}

void dbus_caller_forget(const char* uniqueName)
{
    if (uniqueName) {
        known_uids.erase(uniqueName);
    }
}

void dbus_caller_cleanup(void)
{
    while (!lookups.empty()) {
        std::string name = lookups.begin()->first;
        if (DBusPendingCall* pending = lookups.begin()->second->pending) {
            dbus_pending_call_cancel(pending);
        }
        finish(name, std::nullopt, false);
    }
    known_uids.clear();
}

size_t dbus_caller_count(void)
{
    return known_uids.size();
}
