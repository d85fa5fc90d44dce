/*
 * Implements variant maps as linked lists of entries, each owning a strdup'd key and a variant
 * value. Entries keep insertion order, keys are never checked for duplicates, and lookup is a
 * linear strcmp scan that returns the first match. Every add goes through add_with and
 * create_with, which check the key, allocate the entry and its key copy, and let a setter fill the
 * value, destroying the entry when the setter fails. copy_map deep-copies entry by entry and
 * empties dest on failure.
 */
#include "variant_internal.h"

#include <cstdlib>
#include <cstring>

using namespace dmbus_variant;

namespace {

// Turns a list link back into its entry; NULL passes through as a normal end.
variant_map_iterator_t* item_of(llist_iterator_t* it)
{
    return it ? llist_item_data(it, variant_map_iterator_t, it) : nullptr;
}

// A new unlinked item with a copy of the key, its value filled by set.
template <typename Set>
variant_map_iterator_t* create_with(const char* key, Set set)
{
    // The key is checked before anything is allocated, so this failure path has nothing to
    // release.
    if (!key) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    auto* item = static_cast<variant_map_iterator_t*>(calloc(1, sizeof(variant_map_iterator_t)));
    // strdup runs only once calloc has succeeded, so the single check below catches either
    // allocation failing.
    char* copy = item ? strdup(key) : nullptr;
    if (!copy) {
        free(item);
        fail(dmbus_error_no_memory);
        return nullptr;
    }
    item->key = copy;
    if (!set(&item->data)) {
        // destroy rather than free because the entry owns its key copy; the entry is not linked,
        // so unlinking does nothing.
        variant_map_iterator_destroy(item);
        return nullptr;
    }
    return item;
}

template <typename Set>
bool add_with(variant_map_t* map, const char* key, Set set)
{
    if (!map)
        return fail(dmbus_error_invalid_parameter);
    variant_map_iterator_t* item = create_with(key, set);
    if (!item)
        return false;
    // An existing key is never replaced: a duplicate is appended, and variant_map_find keeps
    // returning the earlier entry.
    llist_append(map, &item->it);
    return true;
}

} // namespace

namespace dmbus_variant {

bool copy_map(variant_map_t* dest, const variant_map_t* src, int depth)
{
    for (variant_map_iterator_t* i = variant_map_first(src); i; i = variant_map_iterator_next(i)) {
        // The key is copied afresh for dest; src keeps its own keys.
        bool ok = add_with(dest, i->key, [&](variant_t* v) { return copy_into(v, &i->data, depth); });
        if (!ok) {
            // dest is emptied in full, including entries it held before the call.
            variant_map_cleanup(dest);
            return false;
        }
    }
    return true;
}

} // namespace dmbus_variant

extern "C" {

bool variant_map_initialize(variant_map_t* map)
{
    if (!map)
        return fail(dmbus_error_invalid_parameter);
    return llist_initialize(map);
}

void variant_map_cleanup(variant_map_t* map)
{
    if (!map)
        return;
    while (llist_iterator_t* it = llist_takeLast(map))
        variant_map_iterator_destroy(item_of(it));
}

bool variant_map_append(variant_map_t* map, variant_map_iterator_t* item)
{
    if (!map || !item)
        return fail(dmbus_error_invalid_parameter);
    return llist_append(map, &item->it);
}

bool variant_map_add(variant_map_t* map, const char* key, const variant_t* value)
{
    // A NULL value gives an entry with an untyped value.
    return add_with(map, key, [&](variant_t* v) { return !value || variant_copy(v, value); });
}

bool variant_map_addChar(variant_map_t* map, const char* key, const char* text)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setChar(v, text); });
}

bool variant_map_addBool(variant_map_t* map, const char* key, bool value)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setBool(v, value); });
}

bool variant_map_addInt32(variant_map_t* map, const char* key, int32_t value)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setInt32(v, value); });
}

bool variant_map_addInt64(variant_map_t* map, const char* key, int64_t value)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setInt64(v, value); });
}

bool variant_map_addUInt32(variant_map_t* map, const char* key, uint32_t value)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setUInt32(v, value); });
}

bool variant_map_addUInt64(variant_map_t* map, const char* key, uint64_t value)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setUInt64(v, value); });
}

bool variant_map_addDouble(variant_map_t* map, const char* key, double value)
{
    return add_with(map, key, [&](variant_t* v) { return variant_setDouble(v, value); });
}

bool variant_map_addListMove(variant_map_t* map, const char* key, variant_list_t* list)
{
    // The NULL list is refused here because the setter needs one; a NULL map is caught later in
    // add_with.
    if (!list || list == map)
        return fail(dmbus_error_invalid_parameter);
    return add_with(map, key, [&](variant_t* v) { return variant_setListMove(v, list); });
}

bool variant_map_addMapMove(variant_map_t* map, const char* key, variant_map_t* value)
{
    if (!value || value == map)
        return fail(dmbus_error_invalid_parameter);
    return add_with(map, key, [&](variant_t* v) { return variant_setMapMove(v, value); });
}

variant_map_iterator_t* variant_map_first(const variant_map_t* map) { return item_of(llist_first(map)); }
variant_map_iterator_t* variant_map_last(const variant_map_t* map) { return item_of(llist_last(map)); }

variant_map_iterator_t* variant_map_iterator_next(const variant_map_iterator_t* item)
{
    if (!item) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return item_of(item->it.next);
}

variant_map_iterator_t* variant_map_iterator_prev(const variant_map_iterator_t* item)
{
    if (!item) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return item_of(item->it.prev);
}

variant_map_iterator_t* variant_map_find(const variant_map_t* map, const char* key)
{
    if (!map || !key) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // Linear scan in insertion order; with duplicate keys the first entry wins.
    for (variant_map_iterator_t* i = variant_map_first(map); i; i = variant_map_iterator_next(i)) {
        if (strcmp(i->key, key) == 0)
            return i;
    }
    return nullptr;
}

size_t variant_map_size(const variant_map_t* map) { return llist_size(map); }
bool variant_map_isEmpty(const variant_map_t* map) { return llist_isEmpty(map); }

variant_map_iterator_t* variant_map_iterator_create(const char* key, const variant_t* value)
{
    return create_with(key, [&](variant_t* v) { return !value || variant_copy(v, value); });
}

const char* variant_map_iterator_key(const variant_map_iterator_t* item)
{
    if (!item) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // The key belongs to the entry and stays valid until the entry is destroyed.
    return item->key;
}

variant_t* variant_map_iterator_data(variant_map_iterator_t* item)
{
    if (!item)
        fail(dmbus_error_invalid_parameter);
    return item ? &item->data : nullptr;
}

void variant_map_iterator_destroy(variant_map_iterator_t* item)
{
    if (!item)
        return;
    // Unlink first, then release the value, the key copy and the entry.
    llist_iterator_take(&item->it);
    variant_cleanup(&item->data);
    free(item->key);
    free(item);
}

} // extern "C"
