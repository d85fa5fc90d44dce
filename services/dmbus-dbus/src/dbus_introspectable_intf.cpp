/* org.freedesktop.DBus.Introspectable: the XML of the bus object behind an
 * object path, built from what a get request returns. Every name is made
 * valid UTF-8 and XML-escaped: instance keys come from D-Bus callers. */
#include "dbus_introspectable_intf.h"

#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dbus_intf_reply.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"

#include <cstring>
#include <string>

namespace {

// The header and the Introspectable interface are appended verbatim to every reply; the Properties
// interface goes to every object that is not a template.
const char header[] = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

const char org_freedesktop_DBus_Introspectable_Intf[] =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

const char org_freedesktop_DBus_Properties_Intf[] =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "       <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "       <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "       <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Advertised only for templates that are not read-only, as introspectable_create_xml decides.
const char com_tevrano_dmbus_Instance_Intf[] =
    "  <interface name=\"com.tevrano.dmbus.Instance\">\n"
    "    <method name=\"Add\">\n"
    "       <arg name=\"key\" type=\"s\" direction=\"in\"/>\n"
    "       <arg name=\"index\" type=\"u\" direction=\"in\"/>\n"
    "       <arg name=\"object\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Delete\">\n"
    "      <arg name=\"key\" type=\"s\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Advertised on every node, template or not, after the object's other interfaces.
const char com_tevrano_dmbus_Notification_Intf[] =
    "  <interface name=\"com.tevrano.dmbus.Notification\">\n"
    "    <method name=\"Enable\">\n"
    "       <arg name=\"depth\" type=\"i\" direction=\"in\"/>\n"
    "       <arg name=\"id\" type=\"u\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Disable\">\n"
    "      <arg name=\"id\" type=\"u\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// sizeof minus one leaves out the terminating NUL, so each assert pins the exact text length; any
// edit to these strings fails the build until its number is updated.
static_assert(sizeof(header) - 1 == 143);
static_assert(sizeof(org_freedesktop_DBus_Introspectable_Intf) - 1 == 171);
static_assert(sizeof(org_freedesktop_DBus_Properties_Intf) - 1 == 638);

/* A name as an XML attribute value. */
std::string xml(const char* name)
{
    std::string out;
    for (char c : dbus_text(name)) {
        // Each of the five characters XML reserves is replaced by its entity, so a key such as
        // a<b"c becomes a&lt;b&quot;c inside the attribute.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Any type not listed, strings included, is advertised as "s"; lists become string arrays and
// custom values become a{sv} dictionaries.
const char* introspectable_dmbus_arg_to_signature(uint32_t type)
{
    switch (type) {
    case argument_type_int8:
    case argument_type_int16: return "n";
    case argument_type_int32: return "i";
    case argument_type_int64: return "x";
    case argument_type_uint8: return "y";
    case argument_type_uint16: return "q";
    case argument_type_uint32: return "u";
    case argument_type_uint64: return "t";
    case argument_type_bool: return "b";
    case argument_type_list: return "as";
    case argument_type_custom: return "a{sv}";
    case argument_type_variant: return "v";
    default: return "s";
    }
}

void introspectable_open_interface(object_t* object, std::string& out)
{
    // The interface name is derived from the object's key-notation path through
    // dmbus_dbus_interface; the path buffer starts at 64 bytes and is released once the name has
    // been appended.
    string_t path;
    string_initialize(&path, 64);
    object_path(object, &path, path_attr_key_notation);
    out += "  <interface name=\"" + xml(dmbus_dbus_interface(string_buffer(&path)).c_str()) + "\">\n";
    string_cleanup(&path);
}

void introspectable_add_properties(object_t* object, std::string& out)
{
    TRACE_INFO("Looping over parameters ...");
    for (parameter_t* p = object_firstParameter(object); p; p = object_nextParameter(p)) {
        // The property type comes from the parameter's current value. Read-only parameters get
        // access "read" and every other parameter gets "readwrite".
        std::string sig = dmbus_variant_signature(parameter_getValue(p));
        const char* access = parameter_isReadOnly(p) ? "read" : "readwrite";
        TRACE_INFO("Add parameter to xml: [%s] with signature [%s] and access = [%s]",
                   dbus_text(parameter_name(p)).c_str(), sig.c_str(), access);
        out += "    <property name=\"" + xml(parameter_name(p)) + "\" type=\"" + sig + "\" access=\"" + access +
               "\"/>\n";
    }
}

void introspectable_add_arguments(function_t* fn, std::string& out)
{
    TRACE_INFO("Looping over arguments ...");
    for (function_argument_t* a = function_firstArgument(fn); a; a = function_nextArgument(a)) {
        // An argument is "out" only when its attributes carry argument_attr_out; every other
        // argument is an input.
        const char* direction = (function_argumentAttributes(a) & argument_attr_out) ? "out" : "in";
        out += std::string("      <arg name=\"") + xml(function_argumentName(a)) + "\" type=\"" +
               introspectable_dmbus_arg_to_signature(function_argumentType(a)) + "\" direction=\"" + direction +
               "\"/>\n";
    }
    // With named_args set, every method also ends its inputs with a string array "names", after
    // the function's own arguments.
    if (appconfig.named_args) {
        out += "      <arg name=\"names\" type=\"as\" direction=\"in\"/>\n";
    }
}

void introspectable_add_methods(object_t* object, std::string& out)
{
    TRACE_INFO("Looping over methods ...");
    for (function_t* fn = object_firstFunction(object); fn; fn = object_nextFunction(fn)) {
        out += "    <method name=\"" + xml(function_name(fn)) + "\">\n";
        introspectable_add_arguments(fn, out);
        // Each method gets a return_value output typed by the function's own type, so a method
        // with no out arguments still shows one output.
        out += std::string("      <arg name=\"return_value\" type=\"") +
               introspectable_dmbus_arg_to_signature(function_type(fn)) + "\" direction=\"out\"/>\n";
        out += "    </method>\n";
    }
}

void introspectable_close_interface(std::string& out)
{
    out += "  </interface>\n";
}

/* A node line, when the encoded name is a valid object path element (a
 * name with other characters cannot be reached over D-Bus). */
void add_node(const char* what, const char* name, bool prefix, std::string& out)
{
    std::string node = dmbus_dbus_path(name ? name : "", prefix);
    // A name whose encoded element fails D-Bus path rules is dropped rather than advertised: an
    // element "a-b" makes "/a-b", which is not a valid path, so no node is written.
    if (node.empty() || !dbus_validate_path(("/" + node).c_str(), nullptr)) {
        TRACE_NOTICE("%s [%s] has no D-Bus object path, left out", what, dbus_text(name).c_str());
        return;
    }
    TRACE_INFO("Add %s to xml: [%s]", what, node.c_str());
    out += "  <node name=\"" + xml(node.c_str()) + "\"/>\n";
}

void introspectable_create_xml(DBusMessage* message, object_t* object)
{
    TRACE_ENTER();
    std::string out;
    out.reserve(1024);
    out += header;
    out += "<node>\n";
    out += org_freedesktop_DBus_Introspectable_Intf;
    // A template gets only Introspectable, optionally Instance, then Notification and its
    // instances as nodes. Any other object, a null one included, gets Properties, its own
    // interface when it has parameters or functions, Notification and its children as nodes.
    bool isTemplate = object && object_isTemplate(object);
    if (!isTemplate) {
        out += org_freedesktop_DBus_Properties_Intf;
        if (object && (object_hasParameters(object) || object_hasFunctions(object))) {
            introspectable_open_interface(object, out);
            introspectable_add_properties(object, out);
            introspectable_add_methods(object, out);
            introspectable_close_interface(out);
        }
        /* Prefixed names are relative to "/" only. */
        bool atTop = appconfig.prefix && dbus_message_has_path(message, "/");
        std::string busPath;
        // root is judged on the bus path the message maps to, separately from atTop, which looks
        // at the D-Bus path itself.
        bool root = dbus_msg_bus_path(message, busPath) && busPath == "/";
        TRACE_INFO("Looping over children ...");
        for (object_t* child = object ? object_firstChild(object) : nullptr; child; child = object_nextSibling(child)) {
            const char* name = object_name(child, path_attr_key_notation);
            /* The objects the bridge serves for bus clients lead to D-Bus
             * services, not to bus objects: nothing answers below them here. */
            if (root && dmbus_bridge_serves(name)) {
                TRACE_INFO("Top-level object %s is the bridge's own, left out", dbus_text(name).c_str());
                continue;
            }
            add_node("child", name, atTop, out);
        }
    } else if (!object_isReadOnly(object)) {
        out += com_tevrano_dmbus_Instance_Intf;
    }
    out += com_tevrano_dmbus_Notification_Intf;
    TRACE_INFO("Looping over instances ...");
    // Instances are listed only for templates and are never encoded with the prefix.
    for (object_t* inst = isTemplate ? object_firstInstance(object) : nullptr; inst; inst = object_nextInstance(inst)) {
        add_node("instance", object_name(inst, path_attr_key_notation), false, out);
    }
    out += "</node>\n";
    TRACE_INFO("XML =\n %s", out.c_str());

    DBusMessage* reply = dbus_message_new_method_return(message);
    const char* text = out.c_str();
    // If the reply cannot be created or the string cannot be appended, intf_send_built drops the
    // reply and answers an error instead.
    intf_send_built(message, reply, reply && dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
    TRACE_LEAVE();
}

bool introspectable_dmbus_get_done(request_t* req, dmbus_t*, peer_info_t*, void* userdata)
{
    TRACE_ENTER();
    auto* message = static_cast<DBusMessage*>(userdata);
    object_t* object = nullptr;
    // On false the call has already been answered with the error, so only the request is finished.
    if (intf_reply_object(req, message, &object)) {
        TRACE_INFO("Create dbus reply message");
        introspectable_create_xml(message, object);
    }
    dmbus_request_finish(req);
    TRACE_LEAVE();
    return true;
}

void introspectable_dmbus_get_full_object(DBusMessage* message, const std::string& path)
{
    TRACE_INFO("Create dmbus get request using path %s", path.c_str());
    // If request_create_getObject returns null, intf_send answers "Out of memory" and no done
    // handler runs.
    intf_send(message, request_create_getObject(path.c_str(), 0, 0x8101f), introspectable_dmbus_get_done);
}

} // namespace

int org_freedesktop_DBus_introspectable(DBusMessage* message)
{
    std::string path;
    // Every branch returns HANDLED: errors are answered here, and a successful call is answered
    // later by introspectable_dmbus_get_done.
    if (!dbus_message_has_member(message, "Introspect")) {
        TRACE_ERROR("Invalid method");
        dbus_answer_error(message, "Invalid method");
    } else if (!dbus_msg_bus_path(message, path)) {
        dbus_answer_error(message, "Invalid path");
    } else {
        introspectable_dmbus_get_full_object(message, path);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}
