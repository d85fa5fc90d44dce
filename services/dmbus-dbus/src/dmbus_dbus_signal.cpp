/* A bus notification as a D-Bus signal: object path from the notification's
 * path, interface "<service>.dmbus.Notification", member its name, one
 * a{sv} of its parameters. */
#include "dmbus_dbus.h"

#include "dmbus_bridge.h"

namespace {

/* "/" + the path with '.' turned into '/', escaped; with -P the service in
 * front; the root is "/" (or the prefix alone). */
std::string signal_path(const char* objectPath)
{
    std::string path = objectPath ? objectPath : "";
    if (!path.empty() && (path[0] == '.' || path[0] == '/')) {
        path.erase(0, 1);
    }
    for (char& c : path) {
        c = c == '.' ? '/' : c;
    }
    std::string out = dmbus_dbus_path(path, true);
    while (!out.empty() && out.back() == '/') {
        out.pop_back(); /* the prefix of the root */
    }
    return "/" + out;
}

bool add_parameters(notification_t* notification, DBusMessage* signal)
{
    DBusMessageIter args;
    DBusMessageIter dict;
    dbus_message_iter_init_append(signal, &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict)) {
        return false;
    }
    for (notification_parameter_t* p = notification_firstParameter(notification); p; p = notification_nextParameter(p)) {
        DBusMessageIter entry;
        if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) {
            dbus_message_iter_abandon_container(&args, &dict);
            return false;
        }
        std::string name = dbus_text(notification_parameter_name(p));
        const char* text = name.c_str();
        if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &text) ||
            !dbus_msg_add_variant(notification_parameter_variant(p), &entry)) {
            dbus_message_iter_abandon_container(&dict, &entry);
            dbus_message_iter_abandon_container(&args, &dict);
            return false;
        }
        dbus_message_iter_close_container(&dict, &entry);
    }
    return dbus_message_iter_close_container(&args, &dict);
}

} // namespace

DBusMessage* dmbus_notification_to_dbus_signal(notification_t* notification)
{
    std::string path = signal_path(notification_objectPath(notification));
    std::string iface = dmbus_dbus_service_interface("dmbus.Notification");
    const char* member = notification_name(notification);
    TRACE_INFO("Creating signal for object [%s] and interface [%s.Notification]", dbus_text(path.c_str()).c_str(),
               iface.c_str());
    /* libdbus aborts on a name it does not accept: such a notification
     * gives no signal. */
    if (!dbus_validate_path(path.c_str(), nullptr) || !dbus_validate_interface(iface.c_str(), nullptr) ||
        !member || !dbus_validate_member(member, nullptr)) {
        TRACE_NOTICE("Notification %s on %s has no D-Bus name, no signal", dbus_text(member).c_str(),
                     dbus_text(path.c_str()).c_str());
        return nullptr;
    }
    DBusMessage* signal = dbus_message_new_signal(path.c_str(), iface.c_str(), member);
    if (signal && !add_parameters(notification, signal)) {
        dbus_message_unref(signal);
        return nullptr;
    }
    return signal;
}
