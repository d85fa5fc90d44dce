#ifndef DMBUS_DM_FCALL_H
#define DMBUS_DM_FCALL_H

#include <stdbool.h>
#include <stdint.h>

#include <dmbus/dm/request.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* The context of one call of a bus function. The default execute handler
 * makes one for every call into a plug-in's function and frees it after
 * the reply. A request handler that answers later (request_setBusy) makes
 * its own with fcall_create and frees it with fcall_destroy after the
 * answer. A function call that is still attached to its request when the
 * request ends without answer (closed by the client, its peer gone) gets
 * its cancel handler called and is freed with the request; one whose
 * request is done stays the creator's, detached (fcall_request gives NULL). */
typedef void (*fcall_cancelHandler)(function_call_t* fcall, void* userdata);

/* fn may be NULL (a call the handler forwards elsewhere). NULL on failure. */
DMBUS_API function_call_t* fcall_create(peer_info_t* peer, request_t* req, function_t* fn, object_t* obj);
DMBUS_API void fcall_destroy(function_call_t* fcall);

/* The served request; NULL once it is done or gone. */
DMBUS_API request_t* fcall_request(const function_call_t* fcall);
/* The object the function was called on. */
DMBUS_API object_t* fcall_object(const function_call_t* fcall);
DMBUS_API function_t* fcall_function(const function_call_t* fcall);
/* The caller's user id (request_userID of the request at creation). */
DMBUS_API uint32_t fcall_userID(const function_call_t* fcall);
/* The peer the request came from; NULL once it is gone. */
DMBUS_API peer_info_t* fcall_peer(const function_call_t* fcall);

DMBUS_API bool fcall_setUserData(function_call_t* fcall, void* data);
DMBUS_API void* fcall_userData(const function_call_t* fcall);
/* NULL clears. */
DMBUS_API bool fcall_setCancelHandler(function_call_t* fcall, fcall_cancelHandler handler);

DMBUS_END_DECLS

#endif
