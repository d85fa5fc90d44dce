/* com.tevrano.dmbus.Notification: Enable(i depth) -> u id opens a bus
 * notification request on the call's object, whose notifications go out as
 * signals; Disable(u id) ends it. Each request belongs to the D-Bus client
 * that enabled it: only that client may end it, and it ends when that
 * client leaves the bus. Enable is answered once the bus answered the
 * request: a refusal (a user past its subscription bound) is the caller's
 * error. When the router goes, the request is made again on the new one
 * under the same id. */
#include "dmbus_notification_intf.h"

#include "dbus_callers.h"
#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kAttributes = 0x1fc3;
/* A lost request is made again soon, then at most a second apart; the
 * hosts come back on the new router in about that time. */
constexpr uint32_t kFirstDelayMs = 50;
constexpr uint32_t kMaxDelayMs = 1000;

struct Enabled {
    request_t* req = nullptr; /* NULL while it waits to be made again */
    std::string owner;        /* unique name of the D-Bus client */
    std::string path;
    uint32_t depth = 0;
    uint32_t uid = 0; /* the client's, on whose behalf the bus is asked */
    bool remade = false; /* made again, not yet answered with the object */
    bool refused = false;
    DBusMessage* call = nullptr; /* the Enable call, until the bus answered */
    std::string why;             /* the bus's refusal of it */
};

/* By the id the client was given (bit 31 set); each request carries it as
 * its data. */
std::unordered_map<uint32_t, Enabled> enabled;
dmbus_timer_t* remake_timer = nullptr;
uint32_t remake_delay = kFirstDelayMs;

uint32_t key_of(void* data)
{
    return uint32_t(reinterpret_cast<uintptr_t>(data));
}

Enabled* entry_of(request_t* req)
{
    auto it = enabled.find(key_of(request_data(req)));
    return (it != enabled.end() && it->second.req == req) ? &it->second : nullptr;
}

void drop_request(Enabled& entry)
{
    if (entry.req) {
        request_setCancelHandler(entry.req, nullptr);
        request_destroy(entry.req);
        entry.req = nullptr;
    }
}

void end_enabled(uint32_t key)
{
    auto it = enabled.find(key);
    if (it != enabled.end()) {
        drop_request(it->second);
        if (it->second.call) {
            dbus_message_unref(it->second.call);
        }
        enabled.erase(it);
    }
}

/* The Enable call's answer, once the bus answered its request: the id, or
 * the bus's refusal (and the request ends). */
void answer_enable(uint32_t key)
{
    auto it = enabled.find(key);
    if (it == enabled.end() || !it->second.call) {
        return;
    }
    DBusMessage* call = it->second.call;
    it->second.call = nullptr;
    if (it->second.refused) {
        dbus_answer_error(call, it->second.why.c_str());
        end_enabled(key);
    } else {
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_uint32_t id = key & 0x7FFFFFFFu;
        if (reply) {
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        }
        dbus_answer_reply(call, reply);
    }
    dbus_message_unref(call);
}

void notification_dmbus_remake(dmbus_timer_t*, void*);

void remake_later(void)
{
    if (!remake_timer) {
        remake_timer = dmbus_timer_create();
        if (!remake_timer || !dmbus_timer_setHandler(remake_timer, notification_dmbus_remake)) {
            TRACE_ERROR("No timer to make notification requests again");
            return;
        }
    }
    dmbus_timer_start(remake_timer, remake_delay);
    remake_delay = std::min(remake_delay * 2, kMaxDelayMs);
}

/* The signal goes in turn with the replies of the client that enabled it,
 * counted to its user (dbus_callers.h). */
bool notification_dbus_send_signal(DBusMessage* signal, const Enabled* entry)
{
    if (!signal) {
        return false;
    }
    TRACE_INFO("Sending dbus signal");
    if (entry && dbus_callers_signal(entry->owner.c_str(), signal)) {
        dbus_message_unref(signal);
        return true;
    }
    bool ok = appconfig.dbus_conn && dbus_connection_send(appconfig.dbus_conn, signal, nullptr);
    if (!ok) {
        TRACE_ERROR("Failed to send dbus reply");
    }
    dbus_message_unref(signal);
    return ok;
}

bool notification_dmbus_signal_dbus(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    TRACE_ENTER();
    Enabled* entry = entry_of(req);
    for (reply_item_t* item = reply_firstItem(request_reply(req)); item; item = reply_nextItem(item)) {
        switch (reply_item_type(item)) {
        case reply_type_notification:
            notification_dbus_send_signal(dmbus_notification_to_dbus_signal(reply_item_notification(item)), entry);
            break;
        case reply_type_error:
            if (entry && entry->call) {
                /* Refused at once: the caller is told why. */
                std::string info = dbus_text(reply_item_errorInfo(item));
                entry->why = dbus_text(reply_item_errorDescription(item)) + (info.empty() ? "" : ": " + info);
                entry->refused = true;
            }
            /* A request made again before its host was back on the router. */
            if (entry && entry->remade) {
                TRACE_INFO("Notifications of %s not requested again: %s", entry->path.c_str(),
                             dbus_text(reply_item_errorDescription(item)).c_str());
                entry->refused = true;
            }
            break;
        default: break;
        }
    }
    TRACE_LEAVE();
    return true;
}

bool notification_dmbus_request_done(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    Enabled* entry = entry_of(req);
    if (entry && entry->call) {
        answer_enable(key_of(request_data(req)));
        return true;
    }
    if (entry && !entry->refused) {
        if (entry->remade) {
            TRACE_NOTICE("Notifications of %s follow again", entry->path.c_str());
        }
        entry->remade = false;
    } else if (entry) {
        /* Its host is not back yet: asked again, at most a second apart,
         * for as long as the client wants it. */
        drop_request(*entry);
        remake_later();
    }
    return true;
}

void notification_dmbus_request_cancel(request_t* req, void* userdata)
{
    Enabled* entry = entry_of(req);
    if (entry && !dmbus_bridge_system_bus()) {
        /* The router went; the framework connects again, and so do we. */
        TRACE_NOTICE("Notifications of %s wait for the system bus", entry->path.c_str());
        drop_request(*entry);
        remake_delay = kFirstDelayMs;
        remake_later();
        return;
    }
    if (entry && entry->call) {
        dbus_answer_error(entry->call, error_string(dmbus_error_request_cancelled));
    }
    end_enabled(key_of(userdata));
}

/* Sends a notification request to the system bus and attaches its
 * handlers; false when it could not be sent (req is gone then). */
bool notification_dmbus_send_request(request_t* req, request_replyHandler handler)
{
    if (!dmbus_send_to_system_bus(req)) {
        return false;
    }
    request_setReplyHandler(req, handler);
    request_setDoneHandler(req, notification_dmbus_request_done);
    request_setCancelHandler(req, notification_dmbus_request_cancel);
    return true;
}

void notification_dmbus_remake(dmbus_timer_t*, void*)
{
    if (!dmbus_bridge_system_bus()) {
        remake_later();
        return;
    }
    bool waiting = false;
    for (auto& [key, entry] : enabled) {
        if (entry.req) {
            continue;
        }
        request_t* req = request_create_getObject(entry.path.c_str(), entry.depth, kAttributes);
        if (!req) {
            waiting = true;
            continue;
        }
        request_setOnBehalfOf(req, entry.uid);
        request_setData(req, reinterpret_cast<void*>(uintptr_t(key)));
        if (notification_dmbus_send_request(req, notification_dmbus_signal_dbus)) {
            TRACE_NOTICE("Notifications of %s requested again", entry.path.c_str());
            entry.req = req;
            entry.remade = true;
            entry.refused = false;
        } else {
            waiting = true;
        }
    }
    if (waiting) {
        remake_later();
    } else {
        remake_delay = kFirstDelayMs;
    }
}

void notification_dmbus_enable(DBusMessage* message, const std::string& path, int32_t depth)
{
    TRACE_INFO("Create dmbus get request using path %s", path.c_str());
    request_t* req = request_create_getObject(path.c_str(), uint32_t(depth), kAttributes);
    if (!req) {
        TRACE_ERROR("Failed to create dmbus request");
        dbus_answer_error(message, "Out of memory");
        return;
    }
    if (!dmbus_send_for_caller(message, req, [](request_t* r) {
            return notification_dmbus_send_request(r, notification_dmbus_signal_dbus);
        })) {
        dbus_answer_error(message, error_string(dmbus_error));
        return;
    }
    /* The id the send gave it stays the client's for good; it is told once
     * the bus answered. */
    uint32_t key = request_id(req);
    request_setData(req, reinterpret_cast<void*>(uintptr_t(key)));
    Enabled& entry = enabled[key];
    entry.req = req;
    entry.owner = dbus_message_get_sender(message) ? dbus_message_get_sender(message) : "";
    entry.path = path;
    entry.depth = uint32_t(depth);
    entry.uid = dbus_call_uid(message);
    entry.call = dbus_message_ref(message);
}

void notification_dmbus_disable(DBusMessage* message, uint32_t id)
{
    auto it = enabled.find(id | 0x80000000u);
    const char* sender = dbus_message_get_sender(message);
    if (it == enabled.end() || !sender || it->second.owner != sender) {
        dbus_answer_error(message, "Invalid id specified");
        return;
    }
    end_enabled(it->first);
    dbus_answer_reply(message, dbus_message_new_method_return(message));
}

} // namespace

int com_tevrano_dmbus_Notification(DBusMessage* message)
{
    std::string path;
    DBusMessageIter args;
    variant_t value{};
    if (!dbus_message_iter_init(message, &args) || !dbus_arg_to_dmbus_variant(&args, &value)) {
        variant_setInt32(&value, -1);
    }
    if (dbus_message_has_member(message, "Enable")) {
        if (dbus_msg_bus_path(message, path)) {
            notification_dmbus_enable(message, path, variant_int32(&value));
        } else {
            dbus_answer_error(message, "Invalid path");
        }
    } else if (dbus_message_has_member(message, "Disable")) {
        notification_dmbus_disable(message, variant_uint32(&value));
    } else {
        TRACE_ERROR("Invalid method");
        dbus_answer_error(message, "Invalid method");
    }
    variant_cleanup(&value);
    return DBUS_HANDLER_RESULT_HANDLED;
}

void notification_dmbus_owner_gone(const char* uniqueName)
{
    std::vector<uint32_t> gone;
    for (const auto& [key, entry] : enabled) {
        if (uniqueName && entry.owner == uniqueName) {
            gone.push_back(key);
        }
    }
    for (uint32_t key : gone) {
        end_enabled(key);
    }
}

void notification_dmbus_cleanup(void)
{
    while (!enabled.empty()) {
        end_enabled(enabled.begin()->first);
    }
    if (remake_timer) {
        dmbus_timer_destroy(remake_timer);
        remake_timer = nullptr;
    }
    remake_delay = kFirstDelayMs;
}

size_t notification_dmbus_count(void)
{
    return enabled.size();
}
