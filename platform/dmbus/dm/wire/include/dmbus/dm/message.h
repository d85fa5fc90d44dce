#ifndef DMBUS_DM_MESSAGE_H
#define DMBUS_DM_MESSAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <dmbus/dm/frame.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* One bus message: its header and its whole frame. A parsed message's body
 * has been checked against the shape its type demands. */
typedef struct _dmbus_message_t dmbus_message_t;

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

/* Queues the message on the peer as it is now (header fields included; the
 * body bytes unchanged). False on raw, closed or deleted peers. */
DMBUS_API bool dmbus_message_send(peer_info_t* to, const dmbus_message_t* msg);
/* The encoded frame (valid while the message lives and is not changed). */
DMBUS_API const void* dmbus_message_frame(dmbus_message_t* msg, size_t* len);

DMBUS_END_DECLS

#endif
