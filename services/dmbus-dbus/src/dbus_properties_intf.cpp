/* org.freedesktop.DBus.Properties: Get, GetAll and Set become get and set
 * requests on the bus, answered when the bus is done. */
#include "dbus_properties_intf.h"

#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"
#include "dbus_intf_reply.h"

#include <cstring>

namespace {

// Linear search by exact name over the object's parameters. A null object skips the loop, and a
// null name never matches, so both give null.
parameter_t* find_parameter(object_t* obj, const char* name)
{
    for (parameter_t* p = obj ? object_firstParameter(obj) : nullptr; p; p = object_nextParameter(p)) {
        if (name && strcmp(parameter_name(p), name) == 0) {
            return p;
        }
    }
    return nullptr;
}

void properties_dbus_send_reply_parameter(DBusMessage* message, object_t* object, const char* name)
{
    TRACE_ENTER();
    /* The bus may answer with more than the one parameter asked for. */
    parameter_t* param = find_parameter(object, name);
    // A missing name or an unknown parameter is answered with a D-Bus error rather than an empty
    // method return.
    if (!param) {
        TRACE_WARNING("No parameters available");
        dbus_send_error(message, "No such property");
        TRACE_LEAVE();
        return;
    }
    // The reply is only filled when libdbus could allocate it; intf_send_built gets the reply
    // together with whether the variant went in.
    DBusMessage* reply = dbus_message_new_method_return(message);
    DBusMessageIter args;
    if (reply) {
        dbus_message_iter_init_append(reply, &args);
    }
    intf_send_built(message, reply, reply && dbus_msg_add_variant(parameter_getValue(param), &args));
    TRACE_LEAVE();
}

// Builds one a{sv} dictionary: each entry is the parameter's name as D-Bus text and its value
// wrapped in a variant. The flag chains every step, so the first failure ends the loop and skips
// closing the outer array. A null object gives an empty dictionary.
void properties_dbus_send_reply_parameters(DBusMessage* message, object_t* object)
{
    TRACE_ENTER();
    DBusMessage* reply = dbus_message_new_method_return(message);
    DBusMessageIter args;
    DBusMessageIter dict;
    bool ok = reply != nullptr;
    if (ok) {
        dbus_message_iter_init_append(reply, &args);
        ok = dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    }
    TRACE_INFO("Looping over parameters ...");
    for (parameter_t* p = object ? object_firstParameter(object) : nullptr; p && ok; p = object_nextParameter(p)) {
        TRACE_INFO("Adding parameter %s to dbus message", dbus_text(parameter_name(p)).c_str());
        DBusMessageIter entry;
        // The name is passed through dbus_text first because libdbus aborts on a string that is
        // not valid UTF-8. It is held in a std::string so the char pointer stays valid until
        // append_basic copies it.
        std::string name = dbus_text(parameter_name(p));
        const char* text = name.c_str();
        ok = dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &text) &&
             dbus_msg_add_variant(parameter_getValue(p), &entry) && dbus_message_iter_close_container(&dict, &entry);
    }
    TRACE_INFO("done");
    // The outer array is closed only when every entry was written; otherwise the false flag
    // reaches intf_send_built.
    ok = ok && dbus_message_iter_close_container(&args, &dict);
    intf_send_built(message, reply, ok);
    TRACE_LEAVE();
}

// Completion callback shared by the Get and GetAll requests; userdata is the D-Bus call being
// answered. Nothing is sent here unless intf_reply_object yields the object, and the request is
// finished on every path.
bool properties_dmbus_get_done(request_t* req, dmbus_t*, peer_info_t*, void* userdata)
{
    TRACE_ENTER();
    auto* message = static_cast<DBusMessage*>(userdata);
    object_t* object = nullptr;
    if (intf_reply_object(req, message, &object)) {
        TRACE_INFO("Create dbus reply message");
        if (dbus_message_has_member(message, "GetAll")) {
            properties_dbus_send_reply_parameters(message, object);
        } else {
            // The wanted name is read back from the request's first parameter, where
            // properties_dmbus_get_single_parameter put it, instead of parsing the D-Bus message
            // again.
            argument_value_t* asked = argument_valueFirstArgument(request_parameterList(req));
            properties_dbus_send_reply_parameter(message, object, asked ? argument_valueName(asked) : nullptr);
        }
    }
    dmbus_request_finish(req);
    TRACE_LEAVE();
    return true;
}

void properties_dmbus_get_all_parameters(DBusMessage* message, const std::string& path)
{
    TRACE_INFO("Create dmbus get request using path %s", path.c_str());
    // Gets the whole object; properties_dmbus_get_done sees the GetAll member and replies with
    // every parameter the bus returned.
    intf_send(message, request_create_getObject(path.c_str(), 0, 0x1007), properties_dmbus_get_done);
}

void properties_dmbus_get_single_parameter(DBusMessage* message, const std::string& path, const std::string& name)
{
    TRACE_INFO("Create dmbus get request using path %s", path.c_str());
    request_t* req = request_create_getObject(path.c_str(), 0, 0x1007);
    if (req) {
        TRACE_INFO("Adding parameter name %s", name.c_str());
        // The parameter is added by name with no value, which names the single property asked for.
        request_addParameter(req, name.c_str(), nullptr);
    }
    intf_send(message, req, properties_dmbus_get_done);
}

/* The value (under `value`, when there is one) is converted in place into
 * the request: a large one is not copied again. */
void properties_dmbus_set_parameter(DBusMessage* message, const std::string& path, const std::string& name,
                                    DBusMessageIter* value)
{
    TRACE_INFO("Create dmbus set request using path %s", path.c_str());
    // Ownership on failure: when the argument cannot be made, the request is destroyed; when
    // appending fails, both the argument and the request are destroyed. Either way req is null
    // when it reaches intf_send.
    request_t* req = request_create_setObject(path.c_str(), 0x1003);
    argument_value_t* param = req ? argument_valueCreate(name.c_str()) : nullptr;
    if (param) {
        TRACE_INFO("Adding parameter name %s", name.c_str());
        if (value) {
            // With no value after the name, the argument keeps whatever argument_valueCreate gave
            // it.
            dbus_arg_to_dmbus_variant(value, argument_value(param));
        }
        if (!argument_valueAppend(request_parameterList(req), param)) {
            argument_valueDestroy(param);
            request_destroy(req);
            req = nullptr;
        }
    } else if (req) {
        request_destroy(req);
        req = nullptr;
    }
    /* Answered once the bus applied (or refused) the value. */
    intf_send(message, req, intf_empty_done);
}

/* The next argument when it is a string. */
bool next_string(DBusMessageIter* args, std::string& text)
{
    // The iterator still stands on the previous argument, so it advances first. It returns false
    // at the end or on a non-string, and then leaves text unchanged.
    if (!dbus_message_iter_next(args) || dbus_message_iter_get_arg_type(args) != DBUS_TYPE_STRING) {
        return false;
    }
    const char* value = nullptr;
    dbus_message_iter_get_basic(args, &value);
    text = value;
    return true;
}

} // namespace

// Expects (interface, name[, value]). The interface must be a string that dbus_verify_interface
// accepts for the bus path derived from the message before any member is looked at. For example,
// Get("x.y", "Foo") reaches properties_dmbus_get_single_parameter with name "Foo", while GetAll
// ignores any name.
int org_freedesktop_DBus_properties(DBusMessage* message)
{
    DBusMessageIter args;
    if (!dbus_message_iter_init(message, &args)) {
        TRACE_ERROR("Missing argument(s)");
        dbus_answer_error(message, "Missing argument(s)");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    std::string path;
    const char* iface = nullptr;
    // A first argument that is not a string leaves iface null, and the check below rejects the
    // call as an invalid interface.
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&args, &iface);
    }
    if (!iface || !dbus_msg_bus_path(message, path) || !dbus_verify_interface(iface, path.c_str())) {
        TRACE_ERROR("Invalid interface");
        dbus_answer_error(message, "Invalid interface");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    std::string name;
    bool haveName = next_string(&args, name);
    // This only records that some argument follows the name; its type is left to
    // dbus_arg_to_dmbus_variant.
    bool haveValue = haveName && dbus_message_iter_next(&args);
    if (dbus_message_has_member(message, "GetAll")) {
        properties_dmbus_get_all_parameters(message, path);
    } else if (!dbus_message_has_member(message, "Get") && !dbus_message_has_member(message, "Set")) {
        TRACE_ERROR("Invalid method");
        dbus_answer_error(message, "Invalid method");
    } else if (!haveName) {
        TRACE_ERROR("Missing argument(s)");
        dbus_answer_error(message, "Missing argument(s)");
    } else if (dbus_message_has_member(message, "Get")) {
        properties_dmbus_get_single_parameter(message, path, name);
    } else {
        properties_dmbus_set_parameter(message, path, name, haveValue ? &args : nullptr);
    }
    // Every branch, including the error answers, reports the message as handled.
    return DBUS_HANDLER_RESULT_HANDLED;
}
