/* Bus notification requests for a D-Bus object: one match rule per service,
 * object path and interface, shared by every request that waits for its
 * signals. */
#include "dmbus_dbus.h"

#include "dbus_interface.h"
#include "dmbus_bridge.h"
#include "dmbus_subscriptions.h"

std::string dbus_match_rule(const char* service, const char* interface, const char* path)
{
    // All values are single-quoted. For example, "org.a", "org.a.I" and "/x" give
    // type='signal',sender='org.a',interface='org.a.I',path='/x'.
    return std::string("type='signal',sender='") + service + "',interface='" + interface + "',path='" + path + "'";
}

// A subscription that already exists for the same service, path and interface takes the new
// request without adding another rule. Otherwise the rule is added, the service's current owner is
// looked up, and a new subscription is stored. If storing fails, the rule is removed again, so no
// rule stays without a subscription.
bool dmbus_notification_req_to_dbus_match(request_t* req, peer_info_t* peer)
{
    std::string service, path, iface;
    if (!appconfig.dbus_conn) {
        return false;
    }
    if (!dmbus_parse_path(request_path(req), service, path, iface, request_attributes(req))) {
        TRACE_ERROR("Invalid path provided in request [%s]", dbus_text(request_path(req)).c_str());
        return false;
    }
    if (dbus_subscription_t* sub = dmbus_subscription_search(nullptr, service.c_str(), path.c_str(), iface.c_str())) {
        dmbus_subscription_add(req, peer, sub);
        return true;
    }
    /* The parts are validated D-Bus names: no quote can end a value early. */
    std::string rule = dbus_match_rule(service.c_str(), iface.c_str(), path.c_str());
    TRACE_INFO("Add dbus match using rule [%s]", rule.c_str());
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(appconfig.dbus_conn, rule.c_str(), &error);
    if (dbus_error_is_set(&error)) {
        TRACE_ERROR("Match Error (%s)", error.message);
        dbus_error_free(&error);
        return false;
    }
    // The owner is empty when the service has no owner at the moment; it is then stored as null.
    // The error is freed either way, since the lookup result alone decides.
    std::string owner = dbus_get_unique_name(appconfig.dbus_conn, service.c_str(), &error);
    dbus_error_free(&error);
    TRACE_NOTICE("%s is owned by %s", service.c_str(), owner.empty() ? "(null)" : owner.c_str());
    dbus_subscription_t* sub = dmbus_subscription_store(owner.empty() ? nullptr : owner.c_str(), service.c_str(),
                                                        path.c_str(), iface.c_str());
    if (!sub) {
        TRACE_ERROR("Failed to store the dmbus request");
        dbus_bus_remove_match(appconfig.dbus_conn, rule.c_str(), nullptr);
        return false;
    }
    dmbus_subscription_add(req, peer, sub);
    return true;
}

void dbus_remove_match(const char* service, const char* interface, const char* path)
{
    // The rule text is rebuilt from the name dmbus_subscription_service_name gives for the stored
    // service, so it matches the text added in dmbus_notification_req_to_dbus_match. A null error
    // means the removal's outcome is not reported.
    std::string rule = dbus_match_rule(dmbus_subscription_service_name(service), interface, path);
    TRACE_INFO("Remove dbus match using rule [%s]", rule.c_str());
    if (!appconfig.dbus_conn) {
        return;
    }
    dbus_bus_remove_match(appconfig.dbus_conn, rule.c_str(), nullptr);
}
