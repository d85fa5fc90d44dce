#ifndef DMBUS_DM_REQUEST_H
#define DMBUS_DM_REQUEST_H

#include <stdbool.h>
#include <stdint.h>

#include <dmbus/dm/context.h>
#include <dmbus/dm/reply.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/variant.h>

DMBUS_BEGIN_DECLS

/* A bus request: made by a client (request_create_*) and sent with
 * dmbus_sendRequest, or received by a server and handed to its
 * request_handlers_t. */
typedef struct _request_t request_t;

/* The kinds; close and cancel are wire messages, not requests. */
typedef enum _request_type_t {
    request_type_invalid = 0,
    request_type_get_object = 1,
    request_type_set_object = 2,
    request_type_create_instance = 3,
    request_type_delete_instance = 4,
    request_type_find_objects = 5,
    request_type_execute_function = 6,
    request_type_open_session = 7,
} request_type_t;

/* Request attribute bits. Every bit is carried; the ones without a name
 * here have no meaning to the default handlers. */
typedef enum _request_attr_t {
    request_attr_key_notation = 0x1,        /* instances named by key in paths */
    request_attr_slash_separator = 0x2,     /* "/A/B/C" paths */
    request_get_parameters = 0x4,           /* parameters and values */
    request_get_children = 0x8,             /* child objects and templates */
    request_get_instances = 0x10,           /* instances */
    request_get_template_info = 0x20,       /* templates themselves */
    request_notify_value_changed = 0x40,
    request_notify_object_added = 0x80,
    request_notify_object_deleted = 0x100,
    request_notify_custom = 0x200,
    request_notify_all = 0x3C0,             /* a subscription: stays open after done */
    request_notify_only = 0x400,            /* no initial objects */
    request_notify_no_object_updates = 0x800,
    request_find_condition = 0x6000,        /* the pattern holds "name=value" */
    request_function_named_args = 0x8000,   /* arguments passed by name */
    request_get_hierarchical = 0x20000,     /* one object item per tree */
    request_get_functions = 0x80000,        /* function definitions in object items */
} request_attr_t;

/* Client-side handlers; userdata is the request's data (request_setData). */
typedef bool (*request_replyHandler)(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);
typedef bool (*request_doneHandler)(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);
typedef void (*request_cancelHandler)(request_t* req, void* userdata);
typedef void (*request_destroyHandler)(request_t* req, void* userdata);

/* ---- creation (NULL with dmbus_error on failure) -------------------------
 * path: dot notation, or slash notation with request_attr_slash_separator;
 * "/" or "" is the root. depth: 0 the object itself, 0xFFFFFFFF unlimited. */
DMBUS_API request_t* request_create_getObject(const char* path, uint32_t depth, uint32_t attrs);
/* Parameters carry the names and values to set. */
DMBUS_API request_t* request_create_setObject(const char* path, uint32_t attrs);
/* index 0: the server chooses; key NULL or "": the index text. */
DMBUS_API request_t* request_create_addInstance(const char* templatePath, uint32_t index, const char* key,
                                               uint32_t attrs);
DMBUS_API request_t* request_create_deleteInstance(const char* instancePath, uint32_t attrs);
/* pattern: shell pattern over object paths relative to basePath ("*", "?",
 * "[...]", "+(..)", "@(..)", "!(..)" groups); with request_find_condition a
 * trailing "name=value" (itself a pattern) must match a parameter. */
DMBUS_API request_t* request_create_findObjects(const char* basePath, const char* pattern, uint32_t depth,
                                               uint32_t attrs);
/* One parameter per argument (request_addParameter); the names are empty
 * for positional arguments (without request_function_named_args). */
DMBUS_API request_t* request_create_executeFunction(const char* path, const char* function, uint32_t attrs);
DMBUS_API request_t* request_create_openSession(const char* username);

/* Client requests are the creator's: the framework never frees them. A sent
 * request that is still open (no done yet, or a subscription) gets a close
 * sent to the far side; the destroy handler runs (when data is set). Allowed
 * inside the request's own handlers. Served requests: see serve.h. */
DMBUS_API void request_destroy(request_t* req);

/* A copy of the value (NULL: name only, as in a get's parameter subset). */
DMBUS_API bool request_addParameter(request_t* req, const char* name, const variant_t* value);

/* ---- accessors (both sides) --------------------------------------------- */
DMBUS_API request_type_t request_type(const request_t* req);
/* Client side: bit 31 set, unique in the process. Server side: the id the
 * sender gave. 0 for a NULL request. */
DMBUS_API uint32_t request_id(const request_t* req);
DMBUS_API const char* request_path(const request_t* req);
DMBUS_API uint32_t request_depth(const request_t* req);
DMBUS_API uint32_t request_attributes(const request_t* req);
DMBUS_API const char* request_functionName(const request_t* req);
/* find: the pattern; "" for other kinds. */
DMBUS_API const char* request_pattern(const request_t* req);
/* add instance */
DMBUS_API uint32_t request_instanceIndex(const request_t* req);
DMBUS_API const char* request_instanceKey(const request_t* req);
/* open session */
DMBUS_API const char* request_username(const request_t* req);
/* Named values in order; entries with an untyped value and a name are a
 * get's parameter subset. The list is the request's (the execute handler
 * may take items out). */
DMBUS_API argument_value_list_t* request_parameterList(request_t* req);
/* Server side: the caller's user id and process id (see serve.h for where
 * they come from). Client side: 0xFFFFFFFF and 0 until known. */
DMBUS_API uint32_t request_userID(const request_t* req);
DMBUS_API uint32_t request_getPid(const request_t* req);

/* Client side, before the send: the request is made for another user. The
 * uid travels in the request with DMBUS_WIRE_FLAG_ON_BEHALF; the system-bus
 * router (and a server reached over a local socket) keeps it only when the
 * sending process runs as root or as their own user, and otherwise takes
 * the sender's own uid as always. */
DMBUS_API bool request_setOnBehalfOf(request_t* req, uint32_t uid);

DMBUS_API bool request_setData(request_t* req, void* data);
DMBUS_API void* request_data(const request_t* req);

/* Client side: the collected reply items (NULL before any arrived). Server
 * side: the reply in which reply_addError gathers error items. */
DMBUS_API reply_t* request_reply(request_t* req);

/* ---- client handlers (NULL clears) -----------------------------------------
 * reply: each reply message that arrives; request_reply then holds only the
 * items of that message, which are dropped once the handler returns, so
 * every item reaches it once. Without a reply handler the items accumulate.
 * done: the initial answer is complete. A request with any bit of
 * request_notify_all stays open after done and its later notification items
 * go to the reply handler.
 * cancel: the framework gave up the request (the server or the bus went
 * away, or the far side cancelled); the request stays the creator's.
 * destroy: from request_destroy, when data is set. */
DMBUS_API bool request_setReplyHandler(request_t* req, request_replyHandler handler);
DMBUS_API bool request_setDoneHandler(request_t* req, request_doneHandler handler);
DMBUS_API bool request_setCancelHandler(request_t* req, request_cancelHandler handler);
DMBUS_API bool request_setDestroyHandler(request_t* req, request_destroyHandler handler);

/* Queues the request on the peer's output (NULL peer: the context's system
 * bus, connected by the chain of connection_connect(NULL) when needed).
 * Calls no handler: replies are handled only inside
 * connection_handleEvents_r. Destroying the request right after the send
 * does not retract it. False with dmbus_error: a request sent before, a
 * served request, no peer, a peer that is raw, closed or deleted. */
DMBUS_API bool dmbus_sendRequest(dmbus_t* dmbus, peer_info_t* dest, request_t* req);

/* A sent client request that is still open on that peer: not done (or a
 * subscription), not cancelled, not destroyed. NULL otherwise. */
DMBUS_API request_t* dmbus_getPendingRequest(peer_info_t* peer, uint32_t id);

/* True for a request received from a peer (the server side). */
DMBUS_API bool request_isServed(const request_t* req);
/* Server side: the peer the request came from (NULL once it is gone). */
DMBUS_API peer_info_t* request_peer(const request_t* req);

/* ---- lists of served requests ----------------------------------------------
 * A request_list_t does not own its requests. A served request that the
 * framework ends (closed by its client, its peer gone, the context
 * destroyed) leaves every list it is in. A request may be in any number of
 * lists. */
typedef llist_t request_list_t;
DMBUS_API bool request_list_initialize(request_list_t* list);
/* Unlinks every request; frees nothing. */
DMBUS_API void request_list_cleanup(request_list_t* list);
/* False when the request is in this list already. */
DMBUS_API bool request_list_add(request_list_t* list, request_t* req);
DMBUS_API bool request_list_remove(request_list_t* list, request_t* req);
DMBUS_API request_t* request_list_first(const request_list_t* list);
/* The next request of the same list after req (NULL at the end). */
DMBUS_API request_t* request_list_next(const request_list_t* list, const request_t* req);

DMBUS_END_DECLS

#endif
