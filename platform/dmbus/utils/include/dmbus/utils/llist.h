#ifndef DMBUS_UTILS_LLIST_H
#define DMBUS_UTILS_LLIST_H

#include <stdbool.h>
#include <stddef.h>

#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* Intrusive doubly linked list: every record embeds a llist_iterator_t
 * (usually as its first member, so that a cast gets the record back).
 * The list never allocates or frees. */
typedef struct _llist_t llist_t;

typedef struct _llist_iterator_t {
    struct _llist_iterator_t* next;
    struct _llist_iterator_t* prev;
    llist_t* list;
} llist_iterator_t;

struct _llist_t {
    llist_iterator_t* head;
    llist_iterator_t* tail;
};

#define llist_item_data(it, type, member) \
    ((type*) ((char*) (it) - offsetof(type, member)))

DMBUS_API bool llist_initialize(llist_t* list);
/* Unlinks whatever is left; frees nothing. */
DMBUS_API void llist_cleanup(llist_t* list);

DMBUS_API llist_iterator_t* llist_first(const llist_t* list);
DMBUS_API llist_iterator_t* llist_last(const llist_t* list);
DMBUS_API llist_iterator_t* llist_iterator_next(const llist_iterator_t* it);
DMBUS_API llist_iterator_t* llist_iterator_prev(const llist_iterator_t* it);
DMBUS_API llist_t* llist_iterator_list(const llist_iterator_t* it);

/* Linking an iterator that is already in a list moves it. A NULL ref
 * inserts before nothing (appends) or after nothing (prepends). */
DMBUS_API bool llist_append(llist_t* list, llist_iterator_t* it);
DMBUS_API bool llist_prepend(llist_t* list, llist_iterator_t* it);
DMBUS_API bool llist_insertBefore(llist_t* list, llist_iterator_t* ref, llist_iterator_t* it);
DMBUS_API bool llist_insertAfter(llist_t* list, llist_iterator_t* ref, llist_iterator_t* it);
/* Unlinks the iterator from whatever list holds it; false when unlinked already. */
DMBUS_API bool llist_iterator_take(llist_iterator_t* it);
DMBUS_API llist_iterator_t* llist_takeFirst(llist_t* list);
DMBUS_API llist_iterator_t* llist_takeLast(llist_t* list);

DMBUS_API bool llist_isEmpty(const llist_t* list);
DMBUS_API size_t llist_size(const llist_t* list);

#define llist_for_each(it, list) \
    for (llist_iterator_t* it = llist_first(list); it; it = llist_iterator_next(it))

DMBUS_END_DECLS

#endif
