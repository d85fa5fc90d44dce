/*
 * Implements an intrusive doubly linked list: callers embed an llist_iterator_t in their own
 * items, and the list only links them through head, tail and each node's prev, next and list
 * pointers, never allocating or freeing. Every insertion first detaches the node from whatever
 * list holds it, so moving a node between lists is a single call. A null list pointer marks a
 * detached node, so a node must start zeroed or detached, because take trusts that pointer. Bad
 * arguments set dmbus_error_invalid_parameter.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/llist.h>

namespace {

bool invalid()
{
    dmbus_error = dmbus_error_invalid_parameter;
    return false;
}

template <typename T> T* invalid_null()
{
    dmbus_error = dmbus_error_invalid_parameter;
    return nullptr;
}

// Splices it between prev and next, and a null neighbour makes it the head or tail. The caller
// must pass adjacent nodes of list.
void link(llist_t* list, llist_iterator_t* prev, llist_iterator_t* it, llist_iterator_t* next)
{
    it->list = list;
    it->prev = prev;
    it->next = next;
    if (prev)
        prev->next = it;
    else
        list->head = it;
    if (next)
        next->prev = it;
    else
        list->tail = it;
}

} // namespace

extern "C" {

bool llist_initialize(llist_t* list)
{
    if (!list)
        return invalid();
    list->head = list->tail = nullptr;
    return true;
}

// Only unlinks the nodes; their memory stays with whoever embedded them.
void llist_cleanup(llist_t* list)
{
    if (!list)
        return;
    while (llist_takeFirst(list)) {
    }
}

llist_iterator_t* llist_first(const llist_t* list) { return list ? list->head : invalid_null<llist_iterator_t>(); }
llist_iterator_t* llist_last(const llist_t* list) { return list ? list->tail : invalid_null<llist_iterator_t>(); }
llist_iterator_t* llist_iterator_next(const llist_iterator_t* it) { return it ? it->next : invalid_null<llist_iterator_t>(); }
llist_iterator_t* llist_iterator_prev(const llist_iterator_t* it) { return it ? it->prev : invalid_null<llist_iterator_t>(); }
llist_t* llist_iterator_list(const llist_iterator_t* it) { return it ? it->list : invalid_null<llist_t>(); }

bool llist_iterator_take(llist_iterator_t* it)
{
    if (!it)
        return invalid();
    // A node that is already detached reports false without setting an error, which lets the
    // insert functions call take on any node.
    if (!it->list)
        return false;
    llist_t* list = it->list;
    if (it->prev)
        it->prev->next = it->next;
    else
        list->head = it->next;
    if (it->next)
        it->next->prev = it->prev;
    else
        list->tail = it->prev;
    // Clearing the links and the list pointer marks the node as detached for later takes and
    // inserts.
    it->next = it->prev = nullptr;
    it->list = nullptr;
    return true;
}

bool llist_append(llist_t* list, llist_iterator_t* it)
{
    if (!list || !it)
        return invalid();
    llist_iterator_take(it);
    link(list, list->tail, it, nullptr);
    return true;
}

bool llist_prepend(llist_t* list, llist_iterator_t* it)
{
    if (!list || !it)
        return invalid();
    llist_iterator_take(it);
    link(list, nullptr, it, list->head);
    return true;
}

bool llist_insertBefore(llist_t* list, llist_iterator_t* ref, llist_iterator_t* it)
{
    // it == ref is refused because taking it would also unlink the reference point, and a ref from
    // another list is refused too. A null ref appends.
    if (!list || !it || it == ref || (ref && ref->list != list))
        return invalid();
    if (!ref)
        return llist_append(list, it);
    // Taking first matters: if it was ref's neighbour, ref->prev changes, and it is read only
    // afterwards.
    llist_iterator_take(it);
    link(list, ref->prev, it, ref);
    return true;
}

bool llist_insertAfter(llist_t* list, llist_iterator_t* ref, llist_iterator_t* it)
{
    if (!list || !it || it == ref || (ref && ref->list != list))
        return invalid();
    // A null ref here prepends, mirroring insertBefore's append.
    if (!ref)
        return llist_prepend(list, it);
    llist_iterator_take(it);
    link(list, ref, it, ref->next);
    return true;
}

// An empty list gives NULL without touching dmbus_error: emptying a list is
// no failure.
llist_iterator_t* llist_takeFirst(llist_t* list)
{
    if (!list)
        return invalid_null<llist_iterator_t>();
    llist_iterator_t* it = list->head;
    if (it)
        llist_iterator_take(it);
    return it;
}

llist_iterator_t* llist_takeLast(llist_t* list)
{
    if (!list)
        return invalid_null<llist_iterator_t>();
    llist_iterator_t* it = list->tail;
    if (it)
        llist_iterator_take(it);
    return it;
}

bool llist_isEmpty(const llist_t* list)
{
    if (!list) {
        invalid();
        return true;
    }
    return !list->head;
}

// Counts by walking the whole list, so the cost grows with its length.
size_t llist_size(const llist_t* list)
{
    if (!list) {
        invalid();
        return 0;
    }
    size_t n = 0;
    for (llist_iterator_t* it = list->head; it; it = it->next)
        ++n;
    return n;
}

} // extern "C"
