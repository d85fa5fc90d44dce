#ifndef DMBUS_DM_WIRE_H
#define DMBUS_DM_WIRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <dmbus/dm/context.h>
#include <dmbus/dm/message.h>
#include <dmbus/dm/reply.h>
#include <dmbus/dm/request.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* The bus protocol's messages as a context sees them, for programs that
 * relay them rather than serve or send requests. The message itself (its
 * header, parsing, sending) is in <dmbus/dm/message.h>. */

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

DMBUS_END_DECLS

#endif
