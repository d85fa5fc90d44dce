/* Bus requests made for D-Bus method calls: sent on behalf of the caller,
 * answered when the bus is done, and never left unanswered. */
#include "dmbus_interface.h"

#include "dbus_interface.h"
#include "dmbus_bridge.h"

#include <unordered_set>

/* Requests waiting for the bus's answer to a D-Bus call: a client request
 * is ours to free, also when the bridge stops first. */
static std::unordered_set<request_t*> waiting;

bool dmbus_send_to_system_bus(request_t* req)
{
    TRACE_INFO("Sending dmbus request");
    peer_info_t* bus = dmbus_bridge_system_bus();
    bool ok = bus && dmbus_sendRequest(appconfig.dmbus, bus, req);
    if (!ok) {
        dmbus_error_t code = bus ? dmbus_error : dmbus_error_not_connected;
        TRACE_ERROR("Failed to send dmbus request (0x%8.8x - %s)", unsigned(code), error_string(code));
        request_destroy(req);
        dmbus_error = code;
    }
    return ok;
}

void dmbus_send_for_caller(DBusMessage* message, request_t* req, dmbus_sent_handler sent, dmbus_send_step send)
{
    dbus_message_ref(message);
    dbus_caller_identify(message, [message, req, send, sent = std::move(sent)](std::optional<uint32_t> uid) {
        bool ok = false;
        if (uid) {
            /* The bus judges the D-Bus caller, not the bridge. */
            request_setOnBehalfOf(req, *uid);
            ok = send(req);
        } else {
            /* stopping */
            request_destroy(req);
            dmbus_error = dmbus_error_request_cancelled;
        }
        sent(ok, uid.value_or(ACL_EVERYBODY));
        dbus_message_unref(message);
    });
}

void dmbus_send_request(DBusMessage* message, request_t* req, request_doneHandler handler)
{
    bool noReply = dbus_message_get_no_reply(message);
    dmbus_send_for_caller(message, req, [message, req, handler, noReply](bool sent, uint32_t) {
        if (!sent) {
            if (!noReply) {
                dbus_answer_error(message, error_string(dmbus_error));
            }
            return;
        }
        if (noReply) {
            /* The request still travels; nobody waits for its answer. */
            TRACE_INFO("No reply needed, destroy request");
            request_destroy(req);
            return;
        }
        request_setDoneHandler(req, handler);
        request_setCancelHandler(req, dmbus_request_canceled);
        request_setData(req, message);
        request_setDestroyHandler(req, dmbus_request_destroyed);
        dbus_message_ref(message);
        waiting.insert(req);
    });
}

void dmbus_request_destroyed(request_t* req, void* userdata)
{
    waiting.erase(req);
    if (userdata) {
        request_setData(req, nullptr);
        dbus_message_unref(static_cast<DBusMessage*>(userdata));
    }
}

void dmbus_request_canceled(request_t* req, void* userdata)
{
    waiting.erase(req);
    if (userdata) {
        request_setData(req, nullptr);
        /* The caller hears of it rather than waiting for its own time-out. */
        dbus_send_error(static_cast<DBusMessage*>(userdata), error_string(dmbus_error_request_cancelled));
    }
    request_setCancelHandler(req, nullptr);
    request_destroy(req);
}

void dmbus_request_finish(request_t* req)
{
    waiting.erase(req);
    request_setData(req, nullptr);
    request_setDestroyHandler(req, nullptr);
    request_setCancelHandler(req, nullptr);
    TRACE_NOTICE("Calling request_destroy");
    request_destroy(req);
}

void dmbus_request_cleanup(void)
{
    /* The destroy handler releases each call. */
    while (!waiting.empty()) {
        request_destroy(*waiting.begin());
    }
}
