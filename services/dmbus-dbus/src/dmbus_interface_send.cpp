/* Bus requests made for D-Bus method calls: sent on behalf of the caller,
 * answered when the bus is done, and never left unanswered. */
#include "dmbus_interface.h"

#include "dbus_callers.h"
#include "dbus_interface.h"
#include "dmbus_bridge.h"

#include <cstring>
#include <unordered_set>
#include <vector>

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

bool dmbus_send_for_caller(DBusMessage* message, request_t* req, dmbus_send_step send)
{
    /* The bus judges the D-Bus caller, not the bridge. */
    request_setOnBehalfOf(req, dbus_call_uid(message));
    return send(req);
}

/* A call that wants no answer is done once the bus answered its request. */
static bool dmbus_request_done_quietly(request_t* req, dmbus_t*, peer_info_t*, void* userdata)
{
    TRACE_INFO("No reply needed: the bus answered");
    dbus_message_unref(static_cast<DBusMessage*>(userdata));
    dmbus_request_finish(req);
    return true;
}

void dmbus_send_request(DBusMessage* message, request_t* req, request_doneHandler handler)
{
    if (!dmbus_send_for_caller(message, req)) {
        dbus_answer_error(message, error_string(dmbus_error));
        return;
    }
    /* Also a call that wants no answer stays its caller's until the bus is
     * done with it: what the bus still holds for the caller counts. */
    request_setDoneHandler(req, dbus_message_get_no_reply(message) ? dmbus_request_done_quietly : handler);
    request_setCancelHandler(req, dmbus_request_canceled);
    request_setData(req, message);
    request_setDestroyHandler(req, dmbus_request_destroyed);
    dbus_message_ref(message);
    waiting.insert(req);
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

void dmbus_request_caller_gone(const char* uniqueName)
{
    std::vector<request_t*> gone;
    for (request_t* req : waiting) {
        auto* message = static_cast<DBusMessage*>(request_data(req));
        const char* sender = message ? dbus_message_get_sender(message) : nullptr;
        if (sender && uniqueName && strcmp(sender, uniqueName) == 0 && !dbus_message_get_no_reply(message)) {
            gone.push_back(req);
        }
    }
    /* The destroy handler releases each call; the bus stops working on it. */
    for (request_t* req : gone) {
        request_destroy(req);
    }
}

void dmbus_request_cleanup(void)
{
    /* The destroy handler releases each call. */
    while (!waiting.empty()) {
        request_destroy(*waiting.begin());
    }
}
