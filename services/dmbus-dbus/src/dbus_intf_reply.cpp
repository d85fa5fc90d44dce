/*
 * Turns the bus's reply to a request made for a D-Bus method call into that call's answer.
 * intf_send starts the request with a done handler. That handler either reads the reply's first
 * item through intf_reply_object or scans all items as intf_empty_done does, then answers with
 * intf_send_bus_error or intf_send_built. When intf_reply_object returns false it has already
 * answered; when it returns true, answering is left to its caller.
 */
#include "dbus_intf_reply.h"

#include "dbus_interface.h"
#include "dmbus_interface.h"

#include <cstring>
#include <string>

void intf_send(DBusMessage* message, request_t* req, request_doneHandler done)
{
    // A null request has no done handler that could answer the call, so the call is answered here
    // and nothing is sent.
    if (!req) {
        TRACE_ERROR("Failed to create dmbus request");
        dbus_answer_error(message, "Out of memory");
        return;
    }
    dmbus_send_request(message, req, done);
}

void intf_send_bus_error(DBusMessage* message, reply_item_t* item)
{
    const char* info = reply_item_errorInfo(item);
    const char* description = reply_item_errorDescription(item);
    // Only an out-of-range error whose info starts with "uid " gets the limits error name:
    // description "Too many" with info "uid 1000 has ..." gives "Too many: uid 1000 has ...".
    if (reply_item_error(item) == dmbus_error_out_of_range && info && strncmp(info, "uid ", 4) == 0) {
        std::string text = std::string(description ? description : "") + ": " + info;
        dbus_send_error_named(message, DBUS_ERROR_LIMITS_EXCEEDED, text.c_str());
        return;
    }
    dbus_send_error(message, description);
}

bool intf_reply_object(request_t* req, DBusMessage* message, object_t** object)
{
    *object = nullptr;
    reply_t* reply = request_reply(req);
    reply_item_t* item = reply_firstItem(reply);
    if (!reply) {
        TRACE_ERROR("No replies available");
        dbus_send_error(message, "No reply available");
        return false;
    }
    // Only the first item decides: an error item becomes the D-Bus error, notification and
    // function-return items are refused, and any other type yields its object, which may be null.
    switch (reply_item_type(item)) {
    case reply_type_error:
        intf_send_bus_error(message, item);
        return false;
    case reply_type_notification:
    case reply_type_function_return:
        dbus_send_error(message, "Unexpected reply items recieved");
        return false;
    default:
        *object = reply_item_object(item);
        return true;
    }
}

void intf_send_built(DBusMessage* message, DBusMessage* reply, bool ok)
{
    if (ok && reply) {
        dbus_send_reply(message, reply);
        return;
    }
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_send_error(message, "Failed to build the D-Bus reply");
}

bool intf_empty_done(request_t* req, dmbus_t*, peer_info_t*, void* userdata)
{
    TRACE_ENTER();
    auto* message = static_cast<DBusMessage*>(userdata);
    reply_item_t* error = nullptr;
    // Stops at the first error item; a reply with no items, or with only non-error items, gets an
    // empty method return.
    for (reply_item_t* item = reply_firstItem(request_reply(req)); item && !error; item = reply_nextItem(item)) {
        if (reply_item_type(item) == reply_type_error) {
            error = item;
        }
    }
    if (error) {
        intf_send_bus_error(message, error);
    } else {
        dbus_send_reply(message, dbus_message_new_method_return(message));
    }
    dmbus_request_finish(req);
    TRACE_LEAVE();
    return true;
}
