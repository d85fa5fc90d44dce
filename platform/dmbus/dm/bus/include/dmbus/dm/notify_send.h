#ifndef DMBUS_DM_NOTIFY_SEND_H
#define DMBUS_DM_NOTIFY_SEND_H

#include <stdbool.h>
#include <stdint.h>

#include <dmbus/dm/context.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* Sends a standalone notification (no reply to any request). With a peer,
 * to that peer; with none, to every peer of the context's connection that
 * speaks the bus protocol, the system bus included. flags: 0 (reserved).
 * Queued when this returns; no handler runs inside. False with dmbus_error
 * when the given peer cannot take it, or when every peer refused it (no
 * peer at all is no failure). */
DMBUS_API bool dmbus_sendNotification(dmbus_t* dmbus, peer_info_t* to, uint32_t flags, notification_t* n);

DMBUS_END_DECLS

#endif
