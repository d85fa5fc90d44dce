/* D-Bus method calls: the bridge's own interfaces by table, every other call
 * on an object of ours as a call of the bus function of the same name. */
#include "dbus_dmbus.h"

#include "dbus_interface.h"
#include "dbus_intf_reply.h"
#include "dbus_introspectable_intf.h"
#include "dbus_properties_intf.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_instance_intf.h"
#include "dmbus_interface.h"
#include "dmbus_notification_intf.h"

#include <cstring>
#include <vector>

// Interface names mapped to their handlers, ended by a null entry; dbus_msg_is_ours and
// dbus_msg_handle_std_intf both walk it until interface is null, so the sentinel must stay last.
static const message_handler_t dbus_msg_handlers[] = {
    {"org.freedesktop.DBus.Properties", org_freedesktop_DBus_properties},
    {"org.freedesktop.DBus.Introspectable", org_freedesktop_DBus_introspectable},
    {"com.tevrano.dmbus.Instance", com_tevrano_dmbus_Instance},
    {"com.tevrano.dmbus.Notification", com_tevrano_dmbus_Notification},
    {nullptr, nullptr},
};

bool dbus_msg_is_ours(DBusMessage* message)
{
    // A call without an interface is never ours, even on one of our paths.
    const char* iface = dbus_message_get_interface(message);
    if (!iface) {
        return false;
    }
    // A table interface counts as ours on any path, with no member or path check.
    for (const message_handler_t* entry = dbus_msg_handlers; entry->interface; entry++) {
        if (strcmp(entry->interface, iface) == 0) {
            return true;
        }
    }
    // Otherwise, in short-circuit order: a member must exist, the path must decode into our
    // prefix, and the interface must belong to that bus path.
    std::string path;
    return dbus_message_get_member(message) && dbus_msg_bus_path(message, path) &&
           dbus_verify_interface(iface, path.c_str());
}

int dbus_msg_handle_method_call(DBusMessage* message)
{
    // Any result but HANDLED from a table handler, including an unknown interface, falls through
    // to the bus-function route.
    int result = dbus_msg_handle_std_intf(message);
    if (result == DBUS_HANDLER_RESULT_HANDLED) {
        return result;
    }
    return dbus_msg_method_call_forward(message);
}

int dbus_msg_handle_std_intf(DBusMessage* message)
{
    TRACE_INFO("Searching std interface");
    const char* iface = dbus_message_get_interface(message);
    if (!iface) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The first match's handler decides the result alone; no later entry is tried.
    for (const message_handler_t* entry = dbus_msg_handlers; entry->interface; entry++) {
        if (strcmp(entry->interface, iface) == 0) {
            TRACE_INFO("Interface found, start handling message ...");
            return entry->handler(message);
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

int dbus_msg_method_call_forward(DBusMessage* message)
{
    // NULL covers a foreign path or interface, a missing member, and a request that could not be
    // created.
    request_t* req = dbus_msg_method_call_to_dmbus_request(message);
    if (!req) {
        /* libdbus answers with its unknown-method error. */
        TRACE_INFO("Failed to translate mbus message to dmbus request");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    TRACE_INFO("Sending dmbus request");
    // dmbus_function_call_done answers the call when the bus replies, so HANDLED here keeps
    // libdbus from answering it.
    dmbus_send_request(message, req, dmbus_function_call_done);
    TRACE_INFO("Result handled");
    return DBUS_HANDLER_RESULT_HANDLED;
}

namespace {

/* With -N: the last argument names the others when it is an array of
 * strings with one name for each of them. */
bool argument_names(DBusMessage* message, std::vector<std::string>& names)
{
    DBusMessageIter args;
    // A call with no arguments has no last argument, so it has no names.
    if (!dbus_message_iter_init(message, &args)) {
        TRACE_INFO("Last argument type = 0x%x", 0);
        TRACE_NOTICE("Last argument is not an array");
        return false;
    }
    size_t count = 0;
    DBusMessageIter last = args;
    // Counts every argument and leaves `last` on the final one.
    do {
        TRACE_NOTICE("Argument type = 0x%x", dbus_message_iter_get_arg_type(&args));
        last = args;
        count++;
    } while (dbus_message_iter_next(&args));
    int type = dbus_message_iter_get_arg_type(&last);
    TRACE_INFO("Last argument type = 0x%x", type);
    if (type != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&last) != DBUS_TYPE_STRING) {
        TRACE_NOTICE("Last argument is not an array");
        return false;
    }
    DBusMessageIter item;
    dbus_message_iter_recurse(&last, &item);
    // Collects the array's strings; a non-string element would end the loop early.
    for (; dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRING; dbus_message_iter_next(&item)) {
        const char* name = nullptr;
        dbus_message_iter_get_basic(&item, &name);
        names.emplace_back(name);
    }
    // Example: three arguments whose last is an array of two strings gives 2 == 3 - 1, so the
    // names hold. An array of one string there is an ordinary argument, and the names are cleared
    // so the caller sees none.
    if (names.size() != count - 1) {
        TRACE_NOTICE("Last argument does not name the %zu others: an ordinary argument", count - 1);
        names.clear();
        return false;
    }
    return true;
}

} // namespace

request_t* dbus_msg_method_call_to_dmbus_request(DBusMessage* message)
{
    std::string path;
    const char* member = dbus_message_get_member(message);
    if (!dbus_msg_bus_path(message, path) || !member ||
        !dbus_verify_interface(dbus_message_get_interface(message), path.c_str())) {
        TRACE_ERROR("Invalid path specified");
        return nullptr;
    }
    std::vector<std::string> names;
    // With the option off, argument_names is never called and every argument goes in unnamed.
    bool usenames = appconfig.named_args && argument_names(message, names);
    TRACE_INFO("Using dmbus object path: [%s]", path.c_str());
    TRACE_NOTICE("Creating request, using named arguments = [%s]", usenames ? "yes" : "no");
    // Every request uses key notation and slash-separated paths; named arguments only add a flag.
    uint32_t attrs = request_attr_key_notation | request_attr_slash_separator;
    if (usenames) {
        attrs |= request_function_named_args;
    }
    request_t* req = request_create_executeFunction(path.c_str(), member, attrs);
    if (!req) {
        TRACE_ERROR("Failed to create dmbus request");
        return nullptr;
    }
    DBusMessageIter args;
    argument_value_list_t* params = request_parameterList(req);
    if (dbus_message_iter_init(message, &args)) {
        size_t index = 0;
        do {
            // Since the names number count - 1, this stops exactly at the last argument, the array
            // of names, which is not sent.
            if (usenames && index == names.size()) {
                break; /* the names themselves */
            }
            // Unnamed arguments get an empty name and keep their positions.
            const char* name = usenames ? names[index].c_str() : "";
            if (usenames) {
                TRACE_INFO("Adding named argument %s", name);
            }
            /* Converted in place: a large value is not copied again. */
            argument_value_t* param = argument_valueCreate(name);
            if (!param) {
                TRACE_ERROR("Failed to create dmbus request");
                request_destroy(req);
                return nullptr;
            }
            // The conversion's result is ignored: an argument it cannot convert is still appended,
            // as an untyped value.
            dbus_arg_to_dmbus_variant(&args, argument_value(param));
            // When appending fails, the argument is dropped and the loop goes on with the next
            // one.
            if (!argument_valueAppend(params, param)) {
                argument_valueDestroy(param);
            }
            index++;
        } while (dbus_message_iter_next(&args));
    }
    return req;
}

void dmbus_send_reply_to_dbus(DBusMessage* message, DBusMessage* dbus_reply)
{
    dbus_send_reply(message, dbus_reply);
}

bool dmbus_function_call_done(request_t* req, dmbus_t*, peer_info_t*, void* userdata)
{
    TRACE_ENTER();
    // The userdata is the D-Bus call this request answers.
    auto* message = static_cast<DBusMessage*>(userdata);
    reply_t* reply = request_reply(req);
    reply_item_t* item = reply_firstItem(reply);
    // failed means no reply, or a first item that is not a function return; it sets the return
    // value.
    bool failed = !reply || reply_item_type(item) != reply_type_function_return;
    // A bus error is passed on as such, yet still counts as failed.
    if (reply && reply_item_type(item) == reply_type_error) {
        intf_send_bus_error(message, item);
    } else if (failed) {
        dbus_send_error(message, reply ? "Unexpected reply items recieved" : "No reply available");
    } else {
        DBusMessage* answer = dbus_message_new_method_return(message);
        bool ok = answer != nullptr;
        if (ok) {
            /* The return value, then the returned arguments' values. */
            dbus_args_writer args(answer);
            args.add(reply_item_returnValue(item));
            argument_value_list_t* out = reply_item_returnArguments(item);
            for (argument_value_t* a = argument_valueFirstArgument(out); a && !args.failed;
                 a = argument_valueNextArgument(a)) {
                args.add(argument_value(a));
            }
            ok = !args.failed;
        }
        if (ok) {
            dmbus_send_reply_to_dbus(message, answer);
        } else {
            // The partly built reply is released before the generic error is sent in its place.
            if (answer) {
                dbus_message_unref(answer);
            }
            dbus_send_error(message, "Failed to build the D-Bus reply");
        }
    }
    // The request is finished on every path, after the call is answered.
    dmbus_request_finish(req);
    TRACE_LEAVE();
    // True whenever the bus returned a function result, even when its D-Bus reply could not be
    // built.
    return !failed;
}
