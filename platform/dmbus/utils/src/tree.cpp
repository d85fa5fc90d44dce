/*
 * Builds an intrusive tree in which each item embeds a list iterator that links it into its
 * parent's children list, and owns a children list of its own. No parent pointer is stored: the
 * parent is found by mapping the list that holds the item's iterator back to the item that owns
 * that list. Sibling and child lookups likewise map iterators back to their items. An item must be
 * initialized before it is linked, and cleanup detaches it from its parent and clears its children
 * list.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/tree.h>

namespace {

// Maps an embedded iterator back to the item that contains it. A null iterator, meaning no
// neighbour, passes through as null.
tree_item_t* nodeOf(llist_iterator_t* it) { return it ? llist_item_data(it, tree_item_t, it) : nullptr; }

// Maps a children list back to the item that owns it, so a root, whose iterator is in no list, has
// a null parent.
tree_item_t* ownerOf(llist_t* children) { return children ? llist_item_data(children, tree_item_t, children) : nullptr; }

// Sets dmbus_error and returns the given failure value, which lets the one-line accessors report a
// null argument inside a single expression.
template <typename T> T invalid(T failure)
{
    dmbus_error = dmbus_error_invalid_parameter;
    return failure;
}

} // namespace

extern "C" {

bool tree_item_initialize(tree_item_t* item)
{
    if (!item) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    // A cleared iterator marks the item as in no list, which is what makes tree_item_parent return
    // null for it.
    item->it.next = item->it.prev = nullptr;
    item->it.list = nullptr;
    return llist_initialize(&item->children);
}

void tree_item_cleanup(tree_item_t* item)
{
    if (!item)
        return;
    // Detaches the item from its parent first, so the parent's list no longer points at this item
    // once it is cleaned up.
    llist_iterator_take(&item->it);
    llist_cleanup(&item->children);
}

bool tree_item_appendChild(tree_item_t* parent, tree_item_t* child)
{
    if (!parent || !child) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    // A node under itself would make a cycle that no walk ends.
    for (tree_item_t* up = parent; up; up = tree_item_parent(up)) {
        if (up == child) {
            dmbus_error = dmbus_error_invalid_parameter;
            return false;
        }
    }
    return llist_append(&parent->children, &child->it);
}

// Detaches the child from whatever list its iterator is in, so it becomes a root.
bool tree_item_takeChild(tree_item_t* child) { return child ? llist_iterator_take(&child->it) : invalid(false); }

tree_item_t* tree_item_takeFirstChild(tree_item_t* parent)
{
    return parent ? nodeOf(llist_takeFirst(&parent->children)) : invalid<tree_item_t*>(nullptr);
}

tree_item_t* tree_item_parent(const tree_item_t* item)
{
    return item ? ownerOf(item->it.list) : invalid<tree_item_t*>(nullptr);
}
tree_item_t* tree_item_firstChild(const tree_item_t* item)
{
    return item ? nodeOf(item->children.head) : invalid<tree_item_t*>(nullptr);
}
tree_item_t* tree_item_lastChild(const tree_item_t* item)
{
    return item ? nodeOf(item->children.tail) : invalid<tree_item_t*>(nullptr);
}
tree_item_t* tree_item_nextSibling(const tree_item_t* item)
{
    return item ? nodeOf(item->it.next) : invalid<tree_item_t*>(nullptr);
}
tree_item_t* tree_item_prevSibling(const tree_item_t* item)
{
    return item ? nodeOf(item->it.prev) : invalid<tree_item_t*>(nullptr);
}
// Reports children by checking whether the children list has a head.
bool tree_item_hasChildren(const tree_item_t* item) { return item ? item->children.head != nullptr : invalid(false); }

} // extern "C"
