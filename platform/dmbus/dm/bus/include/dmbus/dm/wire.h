#ifndef DMBUS_DM_WIRE_H
#define DMBUS_DM_WIRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <dmbus/dm/context.h>
#include <dmbus/dm/frame.h>
#include <dmbus/dm/reply.h>
#include <dmbus/dm/request.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* The bus protocol's messages, for programs that relay them (the system-bus
 * router) rather than serve or send requests. The frame layout is in
 * <dmbus/dm/frame.h>. */
typedef struct _dmbus_message_t dmbus_message_t;

/* Every message that arrives on a bus peer of the context goes first to
 * this handler (when set). true: the handler took it, the framework does
 * nothing more with it; false: the framework handles it as usual. The
 * message is valid during the call only (dmbus_message_copy keeps one).
 * Its body has been checked already: a malformed frame closes its peer
 * before any handler sees it. */
typedef bool (*dmbus_messageHandler)(dmbus_t* dmbus, peer_info_t* from, dmbus_message_t* msg, void* userdata);
DMBUS_API bool dmbus_setMessageHandler(dmbus_t* dmbus, dmbus_messageHandler handler, void* userdata);

/* A bus peer of the context came (accepted on a listen socket or connected)
 * or goes (after the framework cancelled its client requests and ended its
 * served requests). Either may be NULL. */
typedef void (*dmbus_peerHandler)(dmbus_t* dmbus, peer_info_t* peer, void* userdata);
DMBUS_API bool dmbus_setPeerHandlers(dmbus_t* dmbus, dmbus_peerHandler opened, dmbus_peerHandler closed,
                                     void* userdata);

/* Reads one frame from data: the number of bytes it took (> 0) with *out
 * set, 0 when more bytes are needed, -1 (dmbus_error_protocol) for a
 * frame that is malformed or too large. */
DMBUS_API long dmbus_message_parse(const void* data, size_t len, dmbus_message_t** out);
/* A message without body: done, close or cancel. */
DMBUS_API dmbus_message_t* dmbus_message_create(int type, uint32_t id);
DMBUS_API dmbus_message_t* dmbus_message_copy(const dmbus_message_t* msg);
DMBUS_API void dmbus_message_destroy(dmbus_message_t* msg);

DMBUS_API int dmbus_message_type(const dmbus_message_t* msg);
DMBUS_API uint32_t dmbus_message_id(const dmbus_message_t* msg);
DMBUS_API bool dmbus_message_setId(dmbus_message_t* msg, uint32_t id);
DMBUS_API uint32_t dmbus_message_uid(const dmbus_message_t* msg);
DMBUS_API uint32_t dmbus_message_pid(const dmbus_message_t* msg);
DMBUS_API bool dmbus_message_setIdentity(dmbus_message_t* msg, uint32_t uid, uint32_t pid);
/* The header flags (DMBUS_WIRE_FLAG_*). */
DMBUS_API uint32_t dmbus_message_flags(const dmbus_message_t* msg);
DMBUS_API bool dmbus_message_setFlags(dmbus_message_t* msg, uint32_t flags);
/* Reply messages: the error code given to dmbus_replyBegin. */
DMBUS_API uint32_t dmbus_message_error(const dmbus_message_t* msg);

/* The decoded contents, owned by the message (NULL for another type). The
 * request is a read-only view: path, attributes, parameters, uid and pid
 * as the header holds them. */
DMBUS_API const request_t* dmbus_message_request(dmbus_message_t* msg);
DMBUS_API reply_t* dmbus_message_reply(dmbus_message_t* msg);
DMBUS_API notification_t* dmbus_message_notification(dmbus_message_t* msg);

/* A served request made from a request message, owned by the caller (freed
 * with request_destroy, never by the framework): the reply-writing calls
 * of serve.h answer it to `from` under the message's id. */
DMBUS_API request_t* dmbus_message_takeRequest(dmbus_message_t* msg, peer_info_t* from);

/* Queues the message on the peer as it is now (header fields included; the
 * body bytes unchanged). False on raw, closed or deleted peers. */
DMBUS_API bool dmbus_message_send(peer_info_t* to, const dmbus_message_t* msg);
/* The encoded frame (valid while the message lives and is not changed). */
DMBUS_API const void* dmbus_message_frame(dmbus_message_t* msg, size_t* len);

DMBUS_END_DECLS

#endif
