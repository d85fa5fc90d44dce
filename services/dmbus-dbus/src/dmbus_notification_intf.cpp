/* com.tevrano.dmbus.Notification: Enable(i depth) -> u id opens a bus
 * notification request on the call's object, whose notifications go out as
 * signals; Disable(u id) ends it. Each request belongs to the D-Bus client
 * that enabled it: only that client may end it, and it ends when that
 * client leaves the bus. */
#include "dmbus_notification_intf.h"

#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Enabled {
    request_t* req = nullptr;
    std::string owner; /* unique name of the D-Bus client */
};

/* By request id (bit 31 set). */
std::unordered_map<uint32_t, Enabled> enabled;

void end_request(request_t* req)
{
    enabled.erase(request_id(req));
    request_setCancelHandler(req, nullptr);
    request_destroy(req);
}

bool notification_dbus_send_signal(DBusMessage* signal)
{
    if (!signal) {
        return false;
    }
    TRACE_INFO("Sending dbus signal");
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
    for (reply_item_t* item = reply_firstItem(request_reply(req)); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) == reply_type_notification) {
            notification_dbus_send_signal(dmbus_notification_to_dbus_signal(reply_item_notification(item)));
        }
    }
    TRACE_LEAVE();
    return true;
}

void notification_dmbus_request_cancel(request_t* req, void*)
{
    end_request(req);
}

void notification_dmbus_enable(DBusMessage* message, const std::string& path, int32_t depth)
{
    TRACE_INFO("Create dmbus get request using path %s", path.c_str());
    request_t* req = request_create_getObject(path.c_str(), uint32_t(depth), 0x1fc3);
    if (!req) {
        TRACE_ERROR("Failed to create dmbus request");
        dbus_answer_error(message, "Out of memory");
        return;
    }
    std::string owner = dbus_message_get_sender(message) ? dbus_message_get_sender(message) : "";
    dmbus_send_for_caller(message, req, [message, req, owner](bool sent) {
        if (!sent) {
            dbus_answer_error(message, error_string(dmbus_error));
            return;
        }
        request_setReplyHandler(req, notification_dmbus_signal_dbus);
        request_setCancelHandler(req, notification_dmbus_request_cancel);
        enabled[request_id(req)] = Enabled{req, owner};
        DBusMessage* reply = dbus_message_new_method_return(message);
        dbus_uint32_t id = request_id(req) & 0x7FFFFFFFu;
        if (reply) {
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        }
        dbus_answer_reply(message, reply);
    });
}

void notification_dmbus_disable(DBusMessage* message, uint32_t id)
{
    auto it = enabled.find(id | 0x80000000u);
    const char* sender = dbus_message_get_sender(message);
    if (it == enabled.end() || !sender || it->second.owner != sender) {
        dbus_answer_error(message, "Invalid id specified");
        return;
    }
    end_request(it->second.req);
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
    std::vector<request_t*> gone;
    for (const auto& [id, entry] : enabled) {
        if (uniqueName && entry.owner == uniqueName) {
            gone.push_back(entry.req);
        }
    }
    for (request_t* req : gone) {
        end_request(req);
    }
}

void notification_dmbus_cleanup(void)
{
    while (!enabled.empty()) {
        end_request(enabled.begin()->second.req);
    }
}

size_t notification_dmbus_count(void)
{
    return enabled.size();
}
