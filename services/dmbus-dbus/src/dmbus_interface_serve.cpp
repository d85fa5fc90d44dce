/* Bus requests for "org", "com" and "net": notification requests become
 * D-Bus signal subscriptions, function calls D-Bus method calls. */
#include "dmbus_interface.h"

#include "dmbus_bridge.h"
#include "dmbus_dbus.h"

#include <unistd.h>

// A request may reach D-Bus only when its user is root (uid 0) or the user the bridge runs as (its
// effective uid). Both handlers below refuse any other user with dmbus_error_access_denied.
bool dmbus_caller_may_use_dbus(request_t* req)
{
    uint32_t uid = request_userID(req);
    return uid == 0 || uid == uint32_t(geteuid());
}

// Logs the path, attributes, depth, user and source pid of a request at info level. It changes
// nothing in the request.
static void trace_request(const char* what, request_t* req)
{
    TRACE_INFO("%s", what);
    TRACE_INFO("    Request path   = [%s]", request_path(req));
    TRACE_INFO("    Request attrib = [0x%X]", request_attributes(req));
    TRACE_INFO("    depth          = [%d]", int(request_depth(req)));
    TRACE_INFO("    User ID        = [%d]", int(request_userID(req)));
    TRACE_INFO("    Source PID     = [%d]", int(request_getPid(req)));
}

bool dmbus_bridge_get_object(peer_info_t* peer, datamodel_t* datamodel, request_t* req)
{
    TRACE_ENTER();
    uint32_t attrs = request_attributes(req);
    trace_request("Get object request", req);
    // The reply is opened before the object is written and closed at 166 on every branch. An
    // access or notification error therefore goes into the same reply as the object already
    // written.
    dmbus_replyBegin(peer, req, 0);
    bool result = default_getObject(peer, datamodel_root(datamodel), request_depth(req), attrs, req);
    if (!result) {
        TRACE_NOTICE("get object %s FAILED", request_path(req));
    } else if (attrs & request_notify_all) {
        if (!dmbus_caller_may_use_dbus(req)) {
            TRACE_ERROR("Fail request: uid %u may not follow D-Bus signals", request_userID(req));
            dmbus_writeError(peer, req, dmbus_error_access_denied, error_string(dmbus_error_access_denied),
                             request_path(req));
            result = false;
        } else if (!dmbus_notification_req_to_dbus_match(req, peer)) {
            TRACE_ERROR("Fail request");
            dmbus_writeError(peer, req, dmbus_error_invalid_notification_type,
                             error_string(dmbus_error_invalid_notification_type), request_path(req));
            result = false;
        }
    }
    dmbus_replyEnd(peer, req);
    // The request is marked done on failure too, because the reply written above is complete
    // either way.
    request_setDone(req);
    TRACE_LEAVE();
    return result;
}

bool dmbus_bridge_execute_function(peer_info_t* peer, datamodel_t* datamodel, request_t* req)
{
    TRACE_ENTER();
    trace_request("Execute function request", req);
    // The call context is made before the access check. The refused branch and the failed-forward
    // branch must therefore destroy it, and only a forwarded call keeps it.
    function_call_t* fcall = fcall_create(peer, req, nullptr, datamodel_root(datamodel));
    dmbus_error_t code;
    if (!fcall) {
        code = dmbus_error_no_memory;
        TRACE_ERROR("Failed to create dmbus function call ctx");
    } else if (!dmbus_caller_may_use_dbus(req)) {
        code = dmbus_error_access_denied;
        TRACE_ERROR("uid %u may not call D-Bus methods", request_userID(req));
        fcall_destroy(fcall);
    } else if (dmbus_execute_req_forward(fcall)) {
        TRACE_INFO("Forwarded to dbus");
        // Busy rather than done: the D-Bus method's return answers this request later.
        request_setBusy(req);
        TRACE_LEAVE();
        return true;
    } else {
        code = dmbus_error_not_found;
        TRACE_ERROR("Failed to send dbus message");
        fcall_destroy(fcall);
    }
    // The global dmbus_error is set before the reply is written, so later readers see this
    // failure's code.
    dmbus_error = code;
    dmbus_answer_function_error(peer, req, code, error_string(code));
    TRACE_LEAVE();
    return false;
}

// Adds the error to the reply's error list, then writes a complete function return carrying an
// empty value followed by that list. The caller gets the usual return shape with the error
// attached.
void dmbus_answer_function_error(peer_info_t* peer, request_t* req, uint32_t code, const char* desc)
{
    variant_t empty{};
    reply_addError(request_reply(req), code, desc, "");
    dmbus_replyBegin(peer, req, code);
    dmbus_writeFunctionReturnBegin(peer, req);
    dmbus_writeReturnValue(peer, req, &empty);
    default_sendErrorList(peer, req);
    dmbus_writeFunctionReturnEnd(peer, req);
    dmbus_replyEnd(peer, req);
}
