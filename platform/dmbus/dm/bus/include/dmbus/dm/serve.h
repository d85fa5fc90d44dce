#ifndef DMBUS_DM_SERVE_H
#define DMBUS_DM_SERVE_H

#include <stdbool.h>
#include <stdint.h>

#include <dmbus/dm/context.h>
#include <dmbus/dm/request.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>
#include <dmbus/utils/variant.h>

DMBUS_BEGIN_DECLS

/* Serving requests.
 *
 * Identity: request_userID and request_getPid of a served request are
 *  - the stamp in the request, when it came over a client peer of the
 *    context (its system bus: the router stamps every forwarded request
 *    from SO_PEERCRED);
 *  - the SO_PEERCRED credentials of the peer for a request from a local
 *    (IPC) peer accepted on one of the context's listen sockets; whatever
 *    the sender wrote is ignored;
 *  - ACL_EVERYBODY (0xFFFFFFFF) and pid 0 for any other peer (TCP).
 *
 * Lifetime of a served request: after its handler returns, the framework
 * ends the answer with a done unless the handler called request_setDone or
 * request_setBusy. It is freed once done, except a get or find with any
 * bit of request_notify_all whose handler returned true: that subscription
 * lives until the client closes it. A busy request lives until
 * request_setDone. Whatever its state, a served request ends when its
 * client closes it (the closeRequest slot), its peer goes or the context
 * is destroyed: its function calls are cancelled (cancel handler) and
 * freed, and it leaves every request_list_t. */

typedef bool (*request_handler_t)(peer_info_t* peer, datamodel_t* dm, request_t* req);

/* One slot per request kind; a NULL slot takes the framework default. */
typedef struct _request_handlers_t {
    request_handler_t getObject;
    request_handler_t setObject;
    request_handler_t createInstance;
    request_handler_t deleteInstance;
    request_handler_t findObjects;
    request_handler_t executeFunction;
    request_handler_t closeRequest;
    dmbus_notifyHandler notify;
    request_handler_t openSession;
} request_handlers_t;

/* Copies the table. */
DMBUS_API bool dmbus_setRequestHandlers(dmbus_t* dmbus, const request_handlers_t* handlers);
/* The context's own table, modifiable; it starts with the default handlers
 * below in the request slots and no notify handler. */
DMBUS_API request_handlers_t* dmbus_getRequestHandlers(dmbus_t* dmbus);
/* Sets the notify slot. */
DMBUS_API bool dmbus_setNotifyHandler(dmbus_t* dmbus, dmbus_notifyHandler handler);

/* ---- the framework's handlers (each writes a whole answer and done) ----- */
DMBUS_API bool default_getObjectHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
DMBUS_API bool default_setObjectHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
DMBUS_API bool default_createInstanceHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
DMBUS_API bool default_deleteInstanceHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
DMBUS_API bool default_findObjectsHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
DMBUS_API bool default_executeFunctionHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
/* Ends the served request that the client closed (see the lifetime above). */
DMBUS_API bool default_closeRequestHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);
/* Answers done. A bare user name grants nothing: the caller's identity
 * stays what the transport gives. */
DMBUS_API bool default_openSessionHandler(peer_info_t* peer, datamodel_t* dm, request_t* req);

/* ---- building blocks ---------------------------------------------------------
 * default_getObject writes the object items of the standard get answer for
 * req's path below root into the open reply message (between
 * dmbus_replyBegin and dmbus_replyEnd); it neither begins, ends nor
 * finishes the answer. A path that root does not hold gives an error item
 * dmbus_error_not_found (nothing with request_notify_only) and true; false
 * only when the answer could not be written. With any bit of
 * request_notify_all and true, req becomes a subscription of the data
 * model's changes (no subscription when root holds no such path). */
DMBUS_API bool default_getObject(peer_info_t* peer, object_t* root, uint32_t depth, uint32_t attrs, request_t* req);
/* Writes the error items gathered in request_reply(req) and empties it. */
DMBUS_API bool default_sendErrorList(peer_info_t* peer, request_t* req);

/* ---- reply writing ------------------------------------------------------------
 * One reply message per begin/end; a request may get many (one per later
 * notification). Items go between begin and end; the message goes into
 * the peer's output at end. Error items written between
 * dmbus_writeFunctionReturnBegin and ...End come before the function-return
 * item. All fail (false, dmbus_error) on a request that is not served, a
 * message not begun, or a peer that is gone. */
DMBUS_API bool dmbus_replyBegin(peer_info_t* peer, request_t* req, uint32_t error);
DMBUS_API bool dmbus_replyEnd(peer_info_t* peer, request_t* req);
DMBUS_API bool dmbus_writeObject(peer_info_t* peer, request_t* req, object_t* obj, uint32_t depth, uint32_t attrs);
DMBUS_API bool dmbus_writeError(peer_info_t* peer, request_t* req, uint32_t code, const char* desc, const char* info);
DMBUS_API bool dmbus_writeNotification(peer_info_t* peer, request_t* req, notification_t* n);
DMBUS_API bool dmbus_writeFunctionReturnBegin(peer_info_t* peer, request_t* req);
DMBUS_API bool dmbus_writeReturnValue(peer_info_t* peer, request_t* req, const variant_t* value);
/* An out-argument of the function return (a copy). */
DMBUS_API bool dmbus_writeReturnArgument(peer_info_t* peer, request_t* req, const char* name, const variant_t* value);
DMBUS_API bool dmbus_writeFunctionReturnEnd(peer_info_t* peer, request_t* req);

/* The answer is complete: a done goes to the client (an open reply message
 * is ended first). See the lifetime above for what follows. */
DMBUS_API void request_setDone(request_t* req);
/* The handler returns and the answer comes later. */
DMBUS_API void request_setBusy(request_t* req);
DMBUS_API bool request_isDone(const request_t* req);
DMBUS_API bool request_isBusy(const request_t* req);

DMBUS_END_DECLS

#endif
