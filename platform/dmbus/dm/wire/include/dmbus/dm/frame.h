#ifndef DMBUS_DM_FRAME_H
#define DMBUS_DM_FRAME_H

#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* A bus frame is a fixed header followed by a MessagePack body:
 *   u32 length of the rest of the frame (big endian), u8 version (1),
 *   u8 message type, u16 flags, u32 id, u32 uid, u32 pid (big endian),
 *   then one MessagePack array whose shape depends on the type.
 * A frame is at most DMBUS_WIRE_MAX_FRAME bytes. The header fields can be
 * changed without touching the body: a relay rewrites the id (and stamps
 * uid and pid on requests) and passes the body on unchanged. */
#define DMBUS_WIRE_HEADER_SIZE 20u
#define DMBUS_WIRE_MAX_FRAME (16u * 1024u * 1024u)
/* Output waiting for one bus peer. A peer that lets more pile up (it does
 * not read) is closed, so that it cannot exhaust the sender's memory. */
#define DMBUS_WIRE_MAX_QUEUED (4u * DMBUS_WIRE_MAX_FRAME)
#define DMBUS_WIRE_VERSION 1u
/* Header flag of a request: its uid is the user it is made for
 * (request_setOnBehalfOf), not a stamp. */
#define DMBUS_WIRE_FLAG_ON_BEHALF 0x0001u

typedef enum _dmbus_message_type_t {
    dmbus_msg_invalid = 0,
    dmbus_msg_request = 1,      /* id: the sender's request id */
    dmbus_msg_reply = 2,        /* one reply message: error code and items */
    dmbus_msg_done = 3,         /* the initial answer is complete */
    dmbus_msg_notification = 4, /* standalone notification; id 0 */
    dmbus_msg_close = 5,        /* client -> server: the request is given up */
    dmbus_msg_cancel = 6,       /* server side -> client: the request ends unanswered */
} dmbus_message_type_t;

/* Environment and the last fallback of the system-bus chain. */
#define DMBUS_ENV_SYS_BUS "DMBUS_SYS_BUS"
#define DMBUS_ENV_SYSTEM "DMBUS_SYSTEM"
#define DMBUS_DEFAULT_SYSTEM_PATH "/var/run/dmbus_sys"

DMBUS_END_DECLS

#endif
