#ifndef DMBUS_UTILS_TREE_H
#define DMBUS_UTILS_TREE_H

#include <stdbool.h>
#include <stddef.h>

#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>

DMBUS_BEGIN_DECLS

/* Intrusive tree node: the link into the parent's child list and the list of
 * its own children. Records embed it (usually first, so that a cast gets
 * the record back). Children keep the order in which they were added. The
 * tree never allocates or frees. */
typedef struct _tree_item_t {
    llist_iterator_t it;
    llist_t children;
} tree_item_t;

#define tree_item_data(item, type, member) llist_item_data(item, type, member)

/* An unlinked node without children. */
DMBUS_API bool tree_item_initialize(tree_item_t* item);
/* Unlinks the node from its parent and its children from it; frees nothing. */
DMBUS_API void tree_item_cleanup(tree_item_t* item);

/* Links child as the last child of parent; a child linked elsewhere moves.
 * Refused (invalid parameter) when child is parent or one of its ancestors. */
DMBUS_API bool tree_item_appendChild(tree_item_t* parent, tree_item_t* child);
/* Unlinks the node from its parent; false when it has none. */
DMBUS_API bool tree_item_takeChild(tree_item_t* child);
/* Unlinks and returns the first child, NULL when there is none. */
DMBUS_API tree_item_t* tree_item_takeFirstChild(tree_item_t* parent);

DMBUS_API tree_item_t* tree_item_parent(const tree_item_t* item);
DMBUS_API tree_item_t* tree_item_firstChild(const tree_item_t* item);
DMBUS_API tree_item_t* tree_item_lastChild(const tree_item_t* item);
DMBUS_API tree_item_t* tree_item_nextSibling(const tree_item_t* item);
DMBUS_API tree_item_t* tree_item_prevSibling(const tree_item_t* item);
DMBUS_API bool tree_item_hasChildren(const tree_item_t* item);

DMBUS_END_DECLS

#endif
