/* D-Bus signals as bus notifications of type 101, written to every bus
 * request that subscribed to them. */
#include "dbus_dmbus.h"

#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_subscriptions.h"

// Builds a notify_dbus_signal notification named after the signal's member, with one parameter
// "parameters" that holds the converted arguments as a list. An argument that fails to convert is
// left out, so the list can be shorter than the signal's arguments. Returns nullptr when the
// notification or its parameter cannot be made; otherwise the caller owns the result and must
// destroy it.
notification_t* dbus_signal_to_dmbus_notification(DBusMessage* message)
{
    notification_t* n = notification_create(notify_dbus_signal);
    if (!n) {
        return nullptr;
    }
    notification_setName(n, dbus_message_get_member(message));
    variant_t list{};
    variant_initialize(&list, variant_type_array);
    DBusMessageIter args;
    variant_t value{};
    if (dbus_message_iter_init(message, &args)) {
        do {
            // Cleaned before each conversion and once more after the loop, so whatever the last
            // pass left in `value` is released as well.
            variant_cleanup(&value);
            if (dbus_arg_to_dmbus_variant(&args, &value)) {
                variant_list_add(list.data.list, &value);
            }
        } while (dbus_message_iter_next(&args));
    }
    variant_cleanup(&value);
    notification_parameter_t* param = notification_parameter_createVariant("parameters", &list);
    variant_cleanup(&list);
    // On failure the parameter, if made, and the notification are both destroyed, and the caller
    // gets nullptr.
    if (!param || !notification_addParameter(n, param)) {
        if (param) {
            notification_parameter_destroy(param);
        }
        notification_destroy(n);
        return nullptr;
    }
    return n;
}

int dbus_msg_handle_signal(DBusMessage* message)
{
    TRACE_ENTER();
    const char* sender = dbus_message_get_sender(message);
    const char* path = dbus_message_get_path(message);
    const char* iface = dbus_message_get_interface(message);
    // A subscription is looked up only when sender, path and interface are all present; any of
    // them missing drops the signal below.
    dbus_subscription_t* sub = (sender && path && iface) ? dmbus_subscription_search(nullptr, sender, path, iface)
                                                         : nullptr;
    request_list_t* requests = dmbus_subscription_requests(sub);
    if (!sub || llist_isEmpty(requests)) {
        TRACE_NOTICE("No subscriptions available, drop dbus signal");
        // A subscription that exists but has no requests left takes its match rule and itself with
        // it.
        if (sub) {
            /* Nobody waits any more: the rule goes, under the name it was made with. */
            dbus_remove_match(sender, iface, path);
            dmbus_subscription_remove(sub);
        }
        TRACE_LEAVE();
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // One notification is built per signal and reused for every request, with only its object path
    // changed before each write. Requests without peer data are skipped. If the conversion fails,
    // nobody gets the signal, yet it still counts as handled.
    if (notification_t* n = dbus_signal_to_dmbus_notification(message)) {
        for (request_t* req = request_list_first(requests); req; req = request_list_next(requests, req)) {
            auto* peer = static_cast<peer_info_t*>(request_data(req));
            if (!peer) {
                continue;
            }
            TRACE_INFO("Found request with path %s", request_path(req));
            notification_setObjectPath(n, request_path(req));
            dmbus_replyBegin(peer, req, 0);
            dmbus_writeNotification(peer, req, n);
            dmbus_replyEnd(peer, req);
        }
        notification_destroy(n);
    }
    TRACE_LEAVE();
    return DBUS_HANDLER_RESULT_HANDLED;
}
