/*
 * Implements variant lists as linked lists of heap items, each embedding a list link and one
 * variant value. Every creator goes through create_with, which allocates a zeroed item and lets a
 * setter fill its value; the add calls then link that item at the tail. copy_list deep-copies
 * element by element through copy_into, and cleanup takes items from the tail and destroys each
 * one. variant_list turns any variant, after resolving references, into a new heap list the caller
 * owns.
 */
#include "variant_internal.h"

#include <cstdlib>
#include <cstring>

using namespace dmbus_variant;

namespace {

// Turns a list link back into the item that embeds it; a NULL link (past either end, or an empty
// list) gives NULL without touching dmbus_error.
variant_list_iterator_t* item_of(llist_iterator_t* it)
{
    return it ? llist_item_data(it, variant_list_iterator_t, it) : nullptr;
}

// calloc leaves the value zeroed, the same state as a value-initialized variant_t, so a setter or
// copy_into can fill it without first releasing anything.
variant_list_iterator_t* new_item()
{
    auto* item = static_cast<variant_list_iterator_t*>(calloc(1, sizeof(variant_list_iterator_t)));
    if (!item)
        fail(dmbus_error_no_memory);
    return item;
}

// A new item whose value the setter fills; NULL when either fails.
template <typename Set>
variant_list_iterator_t* create_with(Set set)
{
    variant_list_iterator_t* item = new_item();
    // The item was never linked, so a plain free is enough when the setter fails.
    if (item && !set(&item->data)) {
        free(item);
        return nullptr;
    }
    return item;
}

// A NULL item means its creator already failed and set dmbus_error, so this returns false without
// overwriting that code.
bool append_new(variant_list_t* list, variant_list_iterator_t* item)
{
    if (!item)
        return false;
    llist_append(list, &item->it);
    return true;
}

} // namespace

namespace dmbus_variant {

// depth is handed unchanged to copy_into for each element. On any failure the whole of dest is
// emptied, including items it held before the call.
bool copy_list(variant_list_t* dest, const variant_list_t* src, int depth)
{
    for (variant_list_iterator_t* i = variant_list_first(src); i; i = variant_list_iterator_next(i)) {
        variant_list_iterator_t* item = new_item();
        // free(NULL) is harmless when allocation failed; when copy_into fails, its contract leaves
        // the value untyped, so nothing else needs releasing.
        if (!item || !copy_into(&item->data, &i->data, depth)) {
            free(item);
            variant_list_cleanup(dest);
            return false;
        }
        llist_append(dest, &item->it);
    }
    return true;
}

} // namespace dmbus_variant

extern "C" {

bool variant_list_initialize(variant_list_t* list)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return llist_initialize(list);
}

void variant_list_cleanup(variant_list_t* list)
{
    if (!list)
        return;
    // Taking the tail first means destroy finds the item already unlinked. The list ends empty but
    // still initialized.
    while (llist_iterator_t* it = llist_takeLast(list))
        variant_list_iterator_destroy(item_of(it));
}

bool variant_list_append(variant_list_t* list, variant_list_iterator_t* item)
{
    if (!list || !item)
        return fail(dmbus_error_invalid_parameter);
    return llist_append(list, &item->it);
}

bool variant_list_prepend(variant_list_t* list, variant_list_iterator_t* item)
{
    if (!list || !item)
        return fail(dmbus_error_invalid_parameter);
    return llist_prepend(list, &item->it);
}

bool variant_list_add(variant_list_t* list, const variant_t* value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    // A NULL value is not refused: the creator makes an item with an untyped value.
    return append_new(list, variant_list_iterator_create(value));
}

bool variant_list_addChar(variant_list_t* list, const char* text)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createChar(text));
}

bool variant_list_addBool(variant_list_t* list, bool value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createBool(value));
}

bool variant_list_addInt32(variant_list_t* list, int32_t value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    // There is no 32-bit item creator, so the item is built here with a setter lambda; UInt32
    // below does the same.
    return append_new(list, create_with([&](variant_t* v) { return variant_setInt32(v, value); }));
}

bool variant_list_addInt64(variant_list_t* list, int64_t value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createInt64(value));
}

bool variant_list_addUInt32(variant_list_t* list, uint32_t value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, create_with([&](variant_t* v) { return variant_setUInt32(v, value); }));
}

bool variant_list_addUInt64(variant_list_t* list, uint64_t value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createUInt64(value));
}

bool variant_list_addDouble(variant_list_t* list, double value)
{
    if (!list)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createDouble(value));
}

bool variant_list_addListMove(variant_list_t* list, variant_list_t* value)
{
    // Moving a list into itself is refused.
    if (!list || !value || list == value)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createListMove(value));
}

bool variant_list_addMapMove(variant_list_t* list, variant_map_t* value)
{
    if (!list || !value || list == value)
        return fail(dmbus_error_invalid_parameter);
    return append_new(list, variant_list_iterator_createMapMove(value));
}

variant_list_iterator_t* variant_list_first(const variant_list_t* list) { return item_of(llist_first(list)); }
variant_list_iterator_t* variant_list_last(const variant_list_t* list) { return item_of(llist_last(list)); }

variant_list_iterator_t* variant_list_iterator_next(const variant_list_iterator_t* item)
{
    if (!item) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // For the last item this yields NULL, a normal end that leaves dmbus_error alone.
    return item_of(item->it.next);
}

variant_list_iterator_t* variant_list_iterator_prev(const variant_list_iterator_t* item)
{
    if (!item) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return item_of(item->it.prev);
}

// The taken item is unlinked and belongs to the caller, who releases it with
// variant_list_iterator_destroy.
variant_list_iterator_t* variant_list_takeFirst(variant_list_t* list) { return item_of(llist_takeFirst(list)); }
size_t variant_list_size(const variant_list_t* list) { return llist_size(list); }
bool variant_list_isEmpty(const variant_list_t* list) { return llist_isEmpty(list); }

variant_list_iterator_t* variant_list_iterator_create(const variant_t* value)
{
    // With a NULL value the item holds an untyped variant instead of failing.
    return create_with([&](variant_t* v) { return !value || variant_copy(v, value); });
}

variant_list_iterator_t* variant_list_iterator_createChar(const char* text)
{
    if (!text) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return create_with([&](variant_t* v) { return variant_setChar(v, text); });
}

variant_list_iterator_t* variant_list_iterator_createBool(bool value)
{
    return create_with([&](variant_t* v) { return variant_setBool(v, value); });
}

variant_list_iterator_t* variant_list_iterator_createInt64(int64_t value)
{
    return create_with([&](variant_t* v) { return variant_setInt64(v, value); });
}

variant_list_iterator_t* variant_list_iterator_createUInt64(uint64_t value)
{
    return create_with([&](variant_t* v) { return variant_setUInt64(v, value); });
}

variant_list_iterator_t* variant_list_iterator_createDouble(double value)
{
    return create_with([&](variant_t* v) { return variant_setDouble(v, value); });
}

variant_list_iterator_t* variant_list_iterator_createListMove(variant_list_t* list)
{
    return create_with([&](variant_t* v) {
        // A NULL list gives an empty array value rather than a failure.
        return list ? variant_setListMove(v, list) : variant_initialize(v, variant_type_array);
    });
}

variant_list_iterator_t* variant_list_iterator_createMapMove(variant_map_t* map)
{
    return create_with([&](variant_t* v) {
        return map ? variant_setMapMove(v, map) : variant_initialize(v, variant_type_map);
    });
}

variant_t* variant_list_iterator_data(variant_list_iterator_t* item)
{
    if (!item)
        fail(dmbus_error_invalid_parameter);
    return item ? &item->data : nullptr;
}

void variant_list_iterator_destroy(variant_list_iterator_t* item)
{
    if (!item)
        return;
    // Unlinking comes first so no list is left pointing at freed memory; it also covers an item
    // that was never linked.
    llist_iterator_take(&item->it);
    variant_cleanup(&item->data);
    free(item);
}

variant_list_t* variant_list(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // The result comes from the heap: the caller releases it with variant_list_cleanup and then
    // free, as the failure path below does.
    variant_list_t* list = new_list();
    if (!list)
        return nullptr;
    // A NULL result (a broken or too long reference chain) or an untyped value falls through every
    // branch and gives an empty list, not a failure.
    const variant_t* v = resolve(variant);
    bool ok = true;
    if (v && (v->type == variant_type_array || v->type == variant_type_array_reference)) {
        // An array whose list pointer is NULL yields an empty list.
        if (v->data.list)
            ok = copy_list(list, v->data.list, 0);
    } else if (v && v->type == variant_type_byte_array) {
        // The list of uint8 a byte array stands for.
        for (size_t i = 0; ok && i < v->data.bytes.size; ++i) {
            // Each byte is copied in as a uint8 variant, so bytes 0x01 0x02 become a two-item
            // list; the loop stops at the first failed add.
            variant_t byte{};
            byte.type = variant_type_uint8;
            byte.data.ui8 = v->data.bytes.data[i];
            ok = variant_list_add(list, &byte);
        }
    } else if (v && v->type != variant_type_unknown)
        ok = variant_list_add(list, v);
    if (!ok) {
        // Items added before the failure are released and the list is freed, so nothing leaks.
        variant_list_cleanup(list);
        free(list);
        return nullptr;
    }
    return list;
}

} // extern "C"
