#ifndef DMBUS_BRIDGE_DMBUS_SUBSCRIPTIONS_H
#define DMBUS_BRIDGE_DMBUS_SUBSCRIPTIONS_H

/* Which bus requests wait for the D-Bus signals of which service, object
 * path and interface: a three-level tree under one root. */

#include <dmbus/dmbus.h>

typedef struct _dbus_subscription {
    tree_item_t tree_item; /* first: the node is found from its tree item */
    char* name;            /* service, object path or interface */
    char* id;              /* level 1: the service's unique owner when subscribed, or NULL */
    request_list_t requests; /* level 3: the waiting bus requests (not owned) */
} dbus_subscription_t;

void dmbus_subscription_init(void);
/* The interface node, or NULL; uniqueId may be NULL. */
dbus_subscription_t* dmbus_subscription_search(const char* uniqueId, const char* service, const char* path,
                                               const char* interface);
/* The interface node, with the missing levels created from copies of the
 * keys; NULL when memory runs out (the tree is then as before). */
dbus_subscription_t* dmbus_subscription_store(const char* uniqueId, const char* service, const char* path,
                                              const char* interface);
/* Adds req with peer as its data. */
bool dmbus_subscription_add(request_t* req, peer_info_t* peer, dbus_subscription_t* sub);
request_list_t* dmbus_subscription_requests(dbus_subscription_t* sub);
/* Prunes sub and then its ancestors while they are empty. */
void dmbus_subscription_remove(dbus_subscription_t* sub);
void dmbus_subscription_cleanup(void);
/* The service name a subscriber used for this unique name, or unique_id. */
const char* dmbus_subscription_service_name(const char* unique_id);

#endif
