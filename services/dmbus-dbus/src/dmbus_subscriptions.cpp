/*
 * Keeps a tree under one static root: services first, then object paths, then interfaces whose
 * nodes hold lists of waiting bus requests. store builds the missing levels and, when memory runs
 * out, frees only what it built. search walks the same three levels, remove prunes empty nodes
 * upward, and cleanup frees the whole tree. dmbus_subscription_init must run first because it sets
 * up the root.
 */
#include "dmbus_subscriptions.h"

#include <cstdlib>
#include <cstring>

// The root of the tree, never freed; its children are the service nodes.
static tree_item_t notify_requests;

static const char* or_null(const char* text)
{
    return text ? text : "(null)";
}

// This cast is valid only because tree_item is the struct's first member.
static dbus_subscription_t* node_of(tree_item_t* item)
{
    return reinterpret_cast<dbus_subscription_t*>(item);
}

void dmbus_subscription_init(void)
{
    tree_item_initialize(&notify_requests);
}

/* The first child whose name, or id, is the key. */
static dbus_subscription_t* dmbus_subscription_get(tree_item_t* parent, const char* key)
{
    if (!parent || !key) {
        return nullptr;
    }
    for (tree_item_t* it = tree_item_firstChild(parent); it; it = tree_item_nextSibling(it)) {
        dbus_subscription_t* node = node_of(it);
        // Below the service level id is NULL, so only the name matches there. At the service level
        // a unique owner id matches too.
        if (strcmp(node->name, key) == 0 || (node->id && strcmp(node->id, key) == 0)) {
            return node;
        }
    }
    return nullptr;
}

// Tries the service name first, then the unique id. A service stored as ("com.x", ":1.5") is found
// by either key.
static dbus_subscription_t* service_node(const char* uniqueId, const char* service)
{
    dbus_subscription_t* node = dmbus_subscription_get(&notify_requests, service);
    if (!node && uniqueId) {
        node = dmbus_subscription_get(&notify_requests, uniqueId);
    }
    return node;
}

dbus_subscription_t* dmbus_subscription_search(const char* uniqueId, const char* service, const char* path,
                                               const char* interface)
{
    TRACE_INFO("ID = %s, service = %s", or_null(uniqueId), or_null(service));
    dbus_subscription_t* node = service_node(uniqueId, service);
    node = node ? dmbus_subscription_get(&node->tree_item, path) : nullptr;
    return node ? dmbus_subscription_get(&node->tree_item, interface) : nullptr;
}

// Frees the children depth-first, then the node itself. It does not unlink the node, so a linked
// node must be taken from its parent first.
static void dmbus_subscription_cleanup_priv(dbus_subscription_t* node)
{
    while (tree_item_t* child = tree_item_takeFirstChild(&node->tree_item)) {
        dmbus_subscription_cleanup_priv(node_of(child));
    }
    free(node->id);
    free(node->name);
    request_list_cleanup(&node->requests);
    free(node);
}

/* A new node with a copy of the name, linked under parent; NULL when out
 * of memory. */
static dbus_subscription_t* new_node(tree_item_t* parent, const char* name, const char* id)
{
    auto* node = static_cast<dbus_subscription_t*>(calloc(1, sizeof(dbus_subscription_t)));
    if (!node) {
        return nullptr;
    }
    tree_item_initialize(&node->tree_item);
    request_list_initialize(&node->requests);
    node->name = strdup(name);
    node->id = id ? strdup(id) : nullptr;
    // The append is tried last, so a node that failed any step was never linked and can be freed
    // without unlinking.
    if (!node->name || (id && !node->id) || !tree_item_appendChild(parent, &node->tree_item)) {
        dmbus_subscription_cleanup_priv(node);
        return nullptr;
    }
    return node;
}

dbus_subscription_t* dmbus_subscription_store(const char* uniqueId, const char* service, const char* path,
                                              const char* interface)
{
    if (!service || !path || !interface) {
        return nullptr;
    }
    // Example: the service exists and the path is new, but the interface node fails. Then created
    // is the path node, which is unlinked and freed while the older service stays.
    dbus_subscription_t* created = nullptr; /* the highest level made by this call */
    dbus_subscription_t* svc = service_node(uniqueId, service);
    if (!svc) {
        svc = created = new_node(&notify_requests, service, uniqueId);
        if (!svc) {
            return nullptr;
        }
    }
    dbus_subscription_t* obj = dmbus_subscription_get(&svc->tree_item, path);
    if (!obj) {
        obj = new_node(&svc->tree_item, path, nullptr);
        created = created ? created : obj;
    }
    dbus_subscription_t* intf = obj ? dmbus_subscription_get(&obj->tree_item, interface) : nullptr;
    if (obj && !intf) {
        intf = new_node(&obj->tree_item, interface, nullptr);
    }
    if (!intf && created) {
        /* Out of memory: what this call made goes again, nothing older. */
        tree_item_takeChild(&created->tree_item);
        dmbus_subscription_cleanup_priv(created);
    }
    return intf;
}

bool dmbus_subscription_add(request_t* req, peer_info_t* peer, dbus_subscription_t* sub)
{
    if (!sub) {
        return false;
    }
    TRACE_NOTICE("Is User data on request already set? %s", request_data(req) ? "Yes" : "No");
    // Replaces whatever data the request had with the peer. The trace only reports whether data
    // was already there.
    request_setData(req, peer);
    return request_list_add(&sub->requests, req);
}

request_list_t* dmbus_subscription_requests(dbus_subscription_t* sub)
{
    return sub ? &sub->requests : nullptr;
}

void dmbus_subscription_remove(dbus_subscription_t* sub)
{
    tree_item_t* item = sub ? &sub->tree_item : nullptr;
    // Walks from sub up to the root, unlinking each node that has no requests and no children. A
    // node still in use stays, and so do its ancestors, since they keep a child.
    while (item && item != &notify_requests) {
        tree_item_t* parent = tree_item_parent(item);
        dbus_subscription_t* node = node_of(item);
        if (llist_isEmpty(&node->requests) && !tree_item_hasChildren(item)) {
            tree_item_takeChild(item);
            dmbus_subscription_cleanup_priv(node);
        }
        item = parent;
    }
}

void dmbus_subscription_cleanup(void)
{
    while (tree_item_t* child = tree_item_takeFirstChild(&notify_requests)) {
        dmbus_subscription_cleanup_priv(node_of(child));
    }
}

// Searches only the service level, matching name or id. It returns "com.x" for ":1.5" when stored
// so, and the key itself when nothing matches.
const char* dmbus_subscription_service_name(const char* unique_id)
{
    dbus_subscription_t* node = dmbus_subscription_get(&notify_requests, unique_id);
    return node ? node->name : unique_id;
}
