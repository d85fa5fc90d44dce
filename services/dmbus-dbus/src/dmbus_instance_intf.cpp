/* com.tevrano.dmbus.Instance: Add(s key, u index) -> s path and
 * Delete(s key) on a template's object path, as add-instance and
 * delete-instance requests answered when the bus is done. */
#include "dmbus_instance_intf.h"

#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dbus_intf_reply.h"
#include "dmbus_bridge.h"
#include "dmbus_dbus.h"
#include "dmbus_interface.h"

#include <cstdlib>
#include <string>

namespace {

/* A key names one instance: never a path below it, never the template. */
bool valid_key(const std::string& key)
{
    // Example: "eth0" is valid; "" and "a/b" are not.
    return !key.empty() && key.find('/') == std::string::npos;
}

/* The misnomer is kept: it is the Add request's done handler. */
bool introspectable_dmbus_add_done(request_t* req, dmbus_t*, peer_info_t*, void* userdata)
{
    TRACE_ENTER();
    auto* message = static_cast<DBusMessage*>(userdata);
    object_t* object = nullptr;
    if (intf_reply_object(req, message, &object)) {
        TRACE_INFO("Create dbus reply message");
        // The object's path is asked for in key notation with '/' separators; it is answered as
        // "/" plus that path, made valid UTF-8. A missing object or path gets an error answer
        // instead.
        char* path = object ? object_pathChar(object, path_attr_key_notation | path_attr_slash_separator) : nullptr;
        if (!path) {
            dbus_send_error(message, "Unexpected reply items recieved");
        } else {
            std::string answer = dbus_text(("/" + std::string(path)).c_str());
            // The path is freed once it is copied into `answer`.
            free(path);
            DBusMessage* reply = dbus_message_new_method_return(message);
            const char* text = answer.c_str();
            intf_send_built(message, reply,
                            reply && dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
        }
    }
    // Runs whether or not an answer was built: it drops the call reference and destroys the
    // request.
    dmbus_request_finish(req);
    TRACE_LEAVE();
    return true;
}

// Both requests name objects in key notation with '/' separators, the form the path from the call
// is in.
constexpr uint32_t kAttrs = request_attr_key_notation | request_attr_slash_separator;

void instance_dmbus_add_instance(DBusMessage* message, const std::string& path, uint32_t index,
                                 const std::string& key)
{
    TRACE_INFO("Create dmbus create instance request using path %s", path.c_str());
    // The call is answered later, by introspectable_dmbus_add_done, once the bus is done.
    intf_send(message, request_create_addInstance(path.c_str(), index, key.c_str(), kAttrs),
              introspectable_dmbus_add_done);
}

void instance_dmbus_delete_instance(DBusMessage* message, const std::string& path, const std::string& key)
{
    TRACE_INFO("Create dmbus create instance request using path %s", path.c_str());
    // The key becomes one more segment. Example: "/a/b" and "x" give "/a/b/x"; "/a/" and "x" give
    // "/a/x".
    std::string instance = path + (path.back() == '/' ? "" : "/") + key;
    intf_send(message, request_create_deleteInstance(instance.c_str(), kAttrs), intf_empty_done);
}

} // namespace

int com_tevrano_dmbus_Instance(DBusMessage* message)
{
    std::string path;
    DBusMessageIter args;
    variant_t key{};
    variant_t index{};
    bool haveKey = false;
    if (dbus_message_iter_init(message, &args)) {
        // The first argument is the key; the index is read only when a second argument exists, and
        // otherwise stays as initialised.
        haveKey = dbus_arg_to_dmbus_variant(&args, &key);
        if (dbus_message_iter_next(&args)) {
            dbus_arg_to_dmbus_variant(&args, &index);
        }
    }
    // Any key type is turned into text; the malloc'd copy is freed right after it is copied.
    char* text = haveKey ? variant_char(&key) : nullptr;
    std::string keyText = text ? text : "";
    free(text);
    // The member is checked before the arguments, so an unknown method is reported even when its
    // arguments are also wrong.
    bool add = dbus_message_has_member(message, "Add");
    if (!add && !dbus_message_has_member(message, "Delete")) {
        TRACE_ERROR("Invalid method");
        dbus_answer_error(message, "Invalid method");
    } else if (!haveKey) {
        dbus_answer_error(message, "Missing argument(s)");
    } else if (!valid_key(keyText)) {
        TRACE_ERROR("Invalid key [%s]", dbus_text(keyText.c_str()).c_str());
        dbus_answer_error(message, "Invalid key");
    } else if (!dbus_msg_bus_path(message, path)) {
        dbus_answer_error(message, "Invalid path");
    } else if (add) {
        instance_dmbus_add_instance(message, path, variant_uint32(&index), keyText);
    } else {
        instance_dmbus_delete_instance(message, path, keyText);
    }
    // Both variants are cleaned on every branch, including when they were never filled.
    variant_cleanup(&key);
    variant_cleanup(&index);
    // Always handled: each branch answers the call or hands it to a bus request that answers it.
    return DBUS_HANDLER_RESULT_HANDLED;
}
