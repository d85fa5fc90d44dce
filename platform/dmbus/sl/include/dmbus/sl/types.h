#ifndef DMBUS_SL_TYPES_H
#define DMBUS_SL_TYPES_H

#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>

DMBUS_BEGIN_DECLS

/* One socket end of the event loop: a listening socket, a server- or
 * client-side connection, or a descriptor that belongs to somebody else. */
typedef struct _peer_info_t peer_info_t;

typedef struct _connection_state_t connection_state_t;

/* An entry of connection_info_t.connections. */
typedef struct _connection_t {
    llist_iterator_t it;
    peer_info_t* peer;
} connection_t;

/* A set of peers. `it` is what the loop's list of connections holds;
 * `connections` holds every connection-type peer (accepted or client side),
 * closed ones included until the loop destroys them. Listening and custom
 * peers are not in it. `state` is private. */
typedef struct _connection_info_t {
    llist_iterator_t it;
    llist_t connections;
    connection_state_t* state;
} connection_info_t;

/* The loop's list of connection iterators. */
typedef llist_t connection_list_t;

DMBUS_END_DECLS

#endif
