/* Bus function calls below "org", "com" and "net": the path names a D-Bus
 * service, object and interface, the function is the method. The D-Bus
 * reply (or its error) answers the bus request. */
#include "dmbus_dbus.h"

#include "dbus_dmbus.h"
#include "dmbus_bridge.h"
#include "dmbus_interface.h"

#include <cstring>

namespace {

void dbus_function_call_done(DBusPendingCall* pending, void* userdata);

// Cancel handler installed by dmbus_execute_req_forward; userdata is the pending call. After the
// pending call is cancelled and the bridge's reference dropped, fcall's user data and handler are
// cleared so neither is reached again.
void dmbus_function_call_canceled(function_call_t* fcall, void* userdata)
{
    TRACE_ENTER();
    auto* pending = static_cast<DBusPendingCall*>(userdata);
    if (pending) {
        /* The notify never runs now; a late reply is dropped by libdbus. */
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
    fcall_setUserData(fcall, nullptr);
    fcall_setCancelHandler(fcall, nullptr);
    TRACE_LEAVE();
}

// An error reply becomes a function error whose text is the error name, followed by ": " and the
// message when there is one. For example, "org.x.Failed" with "boom" gives "org.x.Failed: boom". A
// reply over the limits becomes a function error with that text; otherwise the first argument is
// written as the return value.
void answer(peer_info_t* peer, request_t* req, DBusMessage* reply)
{
    variant_t value{};
    if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        /* A failure stays a failure on the bus. */
        const char* message = nullptr;
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &message, DBUS_TYPE_INVALID);
        std::string text = std::string(dbus_message_get_error_name(reply)) + (message ? ": " : "") +
                           (message ? message : "");
        dmbus_answer_function_error(peer, req, dmbus_error_function_failed, text.c_str());
        return;
    }
    // An empty text means the reply is within the bridge's limits.
    std::string over = dbus_msg_over_limits(reply);
    if (!over.empty()) {
        dmbus_answer_function_error(peer, req, dmbus_error_function_failed, over.c_str());
        return;
    }
    DBusMessageIter args;
    if (reply && dbus_message_iter_init(reply, &args)) {
        dbus_arg_to_dmbus_variant(&args, &value); /* the first argument only */
    }
    dmbus_replyBegin(peer, req, 0);
    dmbus_writeFunctionReturnBegin(peer, req);
    dmbus_writeReturnValue(peer, req, &value);
    dmbus_writeFunctionReturnEnd(peer, req);
    dmbus_replyEnd(peer, req);
    // The converted value is freed once the reply has been written.
    variant_cleanup(&value);
}

// Notify callback for a sent method call. The cancel handler and the user data are cleared before
// the pending call is released, so fcall no longer refers to it. The request is answered only
// while both it and its peer still exist, and fcall is destroyed in every case.
void dbus_function_call_done(DBusPendingCall* pending, void* userdata)
{
    TRACE_ENTER();
    auto* fcall = static_cast<function_call_t*>(userdata);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    fcall_setUserData(fcall, nullptr);
    fcall_setCancelHandler(fcall, nullptr);
    dbus_pending_call_unref(pending);
    request_t* req = fcall_request(fcall);
    peer_info_t* peer = fcall_peer(fcall);
    if (req && peer) {
        answer(peer, req, reply);
        request_setDone(req);
    }
    if (reply) {
        dbus_message_unref(reply);
    }
    fcall_destroy(fcall);
    TRACE_LEAVE();
}

} // namespace

DBusMessage* dmbus_execute_req_to_dbus_msg(request_t* req)
{
    std::string service, path, iface;
    const char* member = request_functionName(req);
    // The request path is split into service, object path and interface, with the roles of '/' and
    // '.' following the request attributes. Each part is validated before it reaches libdbus.
    if (!dmbus_parse_path(request_path(req), service, path, iface, request_attributes(req))) {
        TRACE_ERROR("Invalid path provided in request");
        return nullptr;
    }
    argument_value_list_t* params = request_parameterList(req);
    TRACE_INFO("Execute function request");
    TRACE_INFO("    Service        = [%s]", service.c_str());
    TRACE_INFO("    Path           = [%s]", path.c_str());
    TRACE_INFO("    Interface      = [%s]", iface.c_str());
    TRACE_INFO("    Method         = [%s]", dbus_text(member).c_str());
    TRACE_INFO("    Request attrib = [0x%X]", request_attributes(req));
    TRACE_INFO("    Nr. Of Args    = [%d]", int(llist_size(params)));
    TRACE_INFO("    User ID        = [%d]", int(request_userID(req)));
    TRACE_INFO("    Source PID     = [%d]", int(request_getPid(req)));
    // The member must pass libdbus's validator before dbus_message_new_method_call, which would
    // abort the process on an invalid name.
    if (!member || !dbus_validate_member(member, nullptr)) {
        TRACE_ERROR("Invalid method name for D-Bus");
        return nullptr;
    }
    DBusMessage* message = dbus_message_new_method_call(service.c_str(), path.c_str(), iface.c_str(), member);
    if (!message) {
        return nullptr;
    }
    dbus_args_writer args(message);
    variant_t names{};
    variant_initialize(&names, variant_type_array);
    bool any = false;
    // Each argument is taken out of the request and destroyed, even after a failure, so the list
    // is always left empty. Only names of values that were actually appended are collected,
    // keeping them in step with the values.
    while (argument_value_t* arg = argument_valueTakeArgumentFirst(params)) {
        TRACE_INFO("Adding argument type %d", int(variant_type(argument_value(arg))));
        /* A value without an argument form is left out, and its name too. */
        if (!args.failed && args.add(argument_value(arg))) {
            variant_list_addChar(names.data.list, argument_valueName(arg));
            any = true;
        }
        argument_valueDestroy(arg);
    }
    // With -N, at least one appended argument and a service name starting with the fixed prefix,
    // the names follow as one extra array argument. For example, a=1 and b=2 go out as (1, 2,
    // ["a", "b"]).
    if (!args.failed && any && appconfig.named_args &&
        service.compare(0, strlen("com.tevrano"), "com.tevrano") == 0) {
        args.add(&names);
    }
    variant_cleanup(&names);
    // A single failed append drops the whole message, so nothing partial is sent.
    if (args.failed) {
        dbus_message_unref(message);
        return nullptr;
    }
    return message;
}

bool dmbus_execute_req_forward(function_call_t* fcall)
{
    DBusMessage* message = dmbus_execute_req_to_dbus_msg(fcall_request(fcall));
    if (!message) {
        TRACE_ERROR("Failed to translate dmbus request to dbus message");
        return false;
    }
    TRACE_INFO("Sending dbus message");
    DBusPendingCall* pending = nullptr;
    // libdbus leaves pending null when the connection is already disconnected, so a null pending
    // call counts as not sent.
    bool sent = appconfig.dbus_conn && dbus_connection_send_with_reply(appconfig.dbus_conn, message, &pending,
                                                                         DBUS_TIMEOUT_USE_DEFAULT) &&
                pending;
    // Once send_with_reply has queued the message, the bridge's own reference is no longer needed.
    dbus_message_unref(message);
    if (!sent || !dbus_pending_call_set_notify(pending, dbus_function_call_done, fcall, nullptr)) {
        TRACE_ERROR("Failed to send dbus message");
        if (pending) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
        }
        return false;
    }
    // From here on the pending call belongs to fcall until dbus_function_call_done or the cancel
    // handler releases it.
    fcall_setUserData(fcall, pending);
    fcall_setCancelHandler(fcall, dmbus_function_call_canceled);
    return true;
}
