#ifndef DMBUS_BRIDGE_DMBUS_INTERFACE_H
#define DMBUS_BRIDGE_DMBUS_INTERFACE_H

/* The bridge on the bus: its context and system-bus peer, the objects
 * "org", "com" and "net" it serves, and the requests it sends for D-Bus
 * callers. */

#include <dbus/dbus.h>

#include <dmbus/dmbus.h>

/* ---- context (dmbus_interface.cpp) ------------------------------------------- */

bool dmbus_create_ctx(void);
bool dmbus_connect(void);
bool dmbus_bridge_connect_system(void);
/* The system-bus peer now (appconfig.system_bus, refreshed); NULL while
 * the router is away. Every use of the system bus goes through it. */
peer_info_t* dmbus_bridge_system_bus(void);
bool dmbus_send_start_notification(void);
/* Whether the top-level bus object `name` is one the bridge serves itself
 * (for bus clients calling D-Bus): one the system bus accepted from it, or,
 * before its verdict came, one it announces. */
bool dmbus_bridge_serves(const char* name);
/* Subscriptions and enabled notifications go, the stopping notification is
 * sent and flushed, the context destroyed and the library left. */
void dmbus_cleanup_ctx(void);

/* ---- serving (dmbus_interface_serve.cpp) ------------------------------------- */

bool dmbus_bridge_get_object(peer_info_t* peer, datamodel_t* datamodel, request_t* req);
bool dmbus_bridge_execute_function(peer_info_t* peer, datamodel_t* datamodel, request_t* req);
/* Answers a function call with an error item and an untyped return value. */
void dmbus_answer_function_error(peer_info_t* peer, request_t* req, uint32_t code, const char* desc);
/* Only root and the bridge's own user may make it act on D-Bus. */
bool dmbus_caller_may_use_dbus(request_t* req);

/* ---- sending for D-Bus callers (dmbus_interface_send.cpp) ---------------------- */

/* Sends req, made for the D-Bus method call `message`, on behalf of the
 * call's sender, and ties the answer to the call: `handler` answers it
 * when the bus is done. Always disposes of req; answers the call itself
 * when the request cannot be sent. */
void dmbus_send_request(DBusMessage* message, request_t* req, request_doneHandler handler);
void dmbus_request_destroyed(request_t* req, void* userdata);
void dmbus_request_canceled(request_t* req, void* userdata);

/* Sends req to the system bus as it is; false when it could not (req is
 * destroyed then, dmbus_error says why). */
bool dmbus_send_to_system_bus(request_t* req);
using dmbus_send_step = bool (*)(request_t* req);

/* Sends req on behalf of the caller of `message` (a call taken in, whose
 * caller's uid is known by then: dbus_call_uid) with `send`. false when it
 * could not (dmbus_error says why; req is gone then). */
bool dmbus_send_for_caller(DBusMessage* message, request_t* req, dmbus_send_step send = dmbus_send_to_system_bus);

/* Done handlers' common steps: drop the call reference the request holds
 * (it was answered) and destroy the request. */
void dmbus_request_finish(request_t* req);
/* Ends every request still waiting for the bus (shutdown). */
void dmbus_request_cleanup(void);
/* Closes on the bus the requests of a D-Bus caller that left, for calls
 * that wanted an answer (nobody reads it). */
void dmbus_request_caller_gone(const char* uniqueName);

#endif
