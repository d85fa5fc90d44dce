/*
 * Holds a tagged union of typed values and manages what each type owns: strings, byte arrays,
 * lists, maps and duplicated file descriptors are owned, while reference kinds only point at
 * storage owned elsewhere. Every setter builds its new value in a zeroed temporary and swaps it in
 * through replace, so the old payload is released only after the new one is complete, and a failed
 * setter leaves the variant unchanged. resolve follows chains of references up to a fixed number
 * of links. copy_into makes deep copies and turns references into owned values. The helpers in
 * dmbus_variant are shared with the conversion code.
 */
#include "variant_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace dmbus_variant;

namespace dmbus_variant {

// Follows reference links until it reaches a non-reference. At most max_reference_links links are
// followed; a chain that needs one more, which includes any cycle, gives null, as does a reference
// whose target is null.
const variant_t* resolve(const variant_t* v)
{
    for (int links = 0; v && v->type == variant_type_reference; ++links) {
        if (links == max_reference_links)
            return nullptr;
        v = v->data.ref;
    }
    return v;
}

// The list is zeroed, then initialized, and belongs to the caller, who must clean up its items
// before freeing it.
variant_list_t* new_list()
{
    auto* list = static_cast<variant_list_t*>(calloc(1, sizeof(variant_list_t)));
    if (!list) {
        fail(dmbus_error_no_memory);
        return nullptr;
    }
    llist_initialize(list);
    return list;
}

// Maps use the same list representation as arrays, so a map is allocated exactly like a list.
variant_map_t* new_map() { return new_list(); }

// Takes items from the front of src and appends them to dest, so their order is kept and src ends
// empty.
void move_items(llist_t* dest, llist_t* src)
{
    while (llist_iterator_t* it = llist_takeFirst(src))
        llist_append(dest, it);
}

// Hands tmp's payload to v: v's old payload is released, tmp's bits are copied over, and tmp is
// zeroed so nothing is owned twice. tmp must be complete before this is called, because v's old
// value is gone afterwards.
void replace(variant_t* v, variant_t* tmp)
{
    variant_cleanup(v);
    *v = *tmp;
    memset(tmp, 0, sizeof(*tmp));
}

// Makes a deep copy into dest, which is zeroed first so that any failure leaves it untyped and
// safe to clean up. depth grows by one for each reference or nesting level, which bounds the
// recursion through copy_list and copy_map.
bool copy_into(variant_t* dest, const variant_t* src, int depth)
{
    memset(dest, 0, sizeof(*dest));
    if (depth > max_copy_depth)
        return fail(dmbus_error_invalid_value);
    if (src->type == variant_type_reference) {
        // A reference to nothing copies as an untyped value and counts as success.
        if (!src->data.ref)
            return true;
        // A chain that is too long or circular fails here instead of recursing further.
        const variant_t* target = resolve(src);
        if (!target)
            return fail(dmbus_error_invalid_value);
        return copy_into(dest, target, depth + 1);
    }
    switch (src->type) {
    case variant_type_string:
        dest->type = src->type;
        if (src->data.str) {
            dest->data.str = strdup(src->data.str);
            if (!dest->data.str) {
                // The type is reset so that cleanup of dest does not try to free a string it never
                // got.
                dest->type = variant_type_unknown;
                return fail(dmbus_error_no_memory);
            }
        }
        return true;
    case variant_type_array:
    case variant_type_array_reference:
    case variant_type_map:
    case variant_type_map_reference: {
        bool isMap = src->type == variant_type_map || src->type == variant_type_map_reference;
        llist_t* list = new_list();
        if (!list)
            return false;
        bool ok = true;
        if (src->data.list)
            ok = isMap ? copy_map(list, src->data.map, depth + 1) : copy_list(list, src->data.list, depth + 1);
        if (!ok) {
            free(list);
            return false;
        }
        // Array and map references become owned arrays and maps, because the copy holds a new list
        // of its own.
        dest->type = isMap ? variant_type_map : variant_type_array;
        dest->data.list = list;
        return true;
    }
    case variant_type_file_descriptor: {
        int fd = -1;
        if (src->data.fd >= 0) {
            // The copy gets its own close-on-exec duplicate, so closing either descriptor leaves
            // the other open. A source of -1 stays -1.
            fd = fcntl(src->data.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return fail(static_cast<dmbus_error_t>(errno));
        }
        dest->type = src->type;
        dest->data.fd = fd;
        return true;
    }
    case variant_type_byte_array:
        // An empty byte array copies as null data with size 0.
        if (src->data.bytes.size) {
            dest->data.bytes.data = static_cast<uint8_t*>(malloc(src->data.bytes.size));
            if (!dest->data.bytes.data)
                return fail(dmbus_error_no_memory);
            memcpy(dest->data.bytes.data, src->data.bytes.data, src->data.bytes.size);
            dest->data.bytes.size = src->data.bytes.size;
        }
        dest->type = src->type;
        return true;
    default:
        // Unknown type tags are rejected. Every remaining valid type holds a plain value and is
        // copied bitwise.
        if (!valid_type(src->type))
            return fail(dmbus_error_invalid_value);
        *dest = *src; // plain numbers
        return true;
    }
}

} // namespace dmbus_variant

namespace {

// Any payload the setter needs is allocated before this call. fill writes it into a zeroed
// temporary of the given type, and replace then moves the temporary into v. A null v fails before
// fill runs.
template <typename Fill>
bool set_with(variant_t* v, variant_type_t type, Fill fill)
{
    if (!v)
        return fail(dmbus_error_invalid_parameter);
    variant_t tmp{};
    tmp.type = type;
    fill(tmp);
    replace(v, &tmp);
    return true;
}

} // namespace

extern "C" {

// Overwrites the variant without cleaning it up first, so call this only on a variant that owns
// nothing. Arrays and maps get a new empty list, a descriptor gets -1 for "none", and every other
// type starts zeroed.
bool variant_initialize(variant_t* variant, variant_type_t type)
{
    if (!variant || !valid_type(type))
        return fail(dmbus_error_invalid_parameter);
    memset(variant, 0, sizeof(*variant));
    switch (type) {
    case variant_type_array:
    case variant_type_map:
        variant->data.list = new_list();
        // On failure the variant stays zeroed and untyped.
        if (!variant->data.list)
            return false;
        break;
    case variant_type_file_descriptor:
        variant->data.fd = -1;
        break;
    default:
        break;
    }
    variant->type = type;
    return true;
}

// Reference kinds reach the default branch, so their targets are never freed here. The final
// zeroing leaves the variant untyped, which makes a second cleanup harmless.
void variant_cleanup(variant_t* variant)
{
    if (!variant)
        return;
    switch (variant->type) {
    case variant_type_string:
        free(variant->data.str);
        break;
    case variant_type_array:
        if (variant->data.list) {
            variant_list_cleanup(variant->data.list);
            free(variant->data.list);
        }
        break;
    case variant_type_map:
        if (variant->data.map) {
            variant_map_cleanup(variant->data.map);
            free(variant->data.map);
        }
        break;
    case variant_type_file_descriptor:
        if (variant->data.fd >= 0)
            close(variant->data.fd);
        break;
    case variant_type_byte_array:
        free(variant->data.bytes.data);
        break;
    default:
        break;
    }
    memset(variant, 0, sizeof(*variant));
}

bool variant_copy(variant_t* dest, const variant_t* src)
{
    if (!dest || !src)
        return fail(dmbus_error_invalid_parameter);
    // Copying a value onto itself would otherwise release the source while it is being read.
    if (dest == src)
        return true;
    variant_t tmp;
    // The copy goes into a temporary first, so dest is untouched on failure. The copy also
    // finishes before dest is released, even when src sits inside dest's own list.
    if (!copy_into(&tmp, src, 0))
        return false;
    replace(dest, &tmp);
    return true;
}

variant_type_t variant_type(const variant_t* variant)
{
    // A null variant reads as unknown, and no error is set.
    return variant ? variant->type : variant_type_unknown;
}

bool variant_setChar(variant_t* variant, const char* text)
{
    if (!variant || !text)
        return fail(dmbus_error_invalid_parameter);
    // Copies the text so the caller keeps ownership of it; v was checked above, so set_with cannot
    // fail and leave the copy behind.
    char* copy = strdup(text);
    if (!copy)
        return fail(dmbus_error_no_memory);
    return set_with(variant, variant_type_string, [&](variant_t& t) { t.data.str = copy; });
}

bool variant_setString(variant_t* variant, const string_t* text)
{
    if (!text)
        return fail(dmbus_error_invalid_parameter);
    const char* buffer = string_buffer(text);
    // A string_t with no buffer is stored as empty text.
    return variant_setChar(variant, buffer ? buffer : "");
}

bool variant_setBool(variant_t* v, bool value)
{
    return set_with(v, variant_type_bool, [&](variant_t& t) { t.data.b = value; });
}
bool variant_setInt8(variant_t* v, int8_t value)
{
    return set_with(v, variant_type_int8, [&](variant_t& t) { t.data.i8 = value; });
}
bool variant_setInt16(variant_t* v, int16_t value)
{
    return set_with(v, variant_type_int16, [&](variant_t& t) { t.data.i16 = value; });
}
bool variant_setInt32(variant_t* v, int32_t value)
{
    return set_with(v, variant_type_int32, [&](variant_t& t) { t.data.i32 = value; });
}
bool variant_setInt64(variant_t* v, int64_t value)
{
    return set_with(v, variant_type_int64, [&](variant_t& t) { t.data.i64 = value; });
}
bool variant_setUInt8(variant_t* v, uint8_t value)
{
    return set_with(v, variant_type_uint8, [&](variant_t& t) { t.data.ui8 = value; });
}
bool variant_setUInt16(variant_t* v, uint16_t value)
{
    return set_with(v, variant_type_uint16, [&](variant_t& t) { t.data.ui16 = value; });
}
bool variant_setUInt32(variant_t* v, uint32_t value)
{
    return set_with(v, variant_type_uint32, [&](variant_t& t) { t.data.ui32 = value; });
}
bool variant_setUInt64(variant_t* v, uint64_t value)
{
    return set_with(v, variant_type_uint64, [&](variant_t& t) { t.data.ui64 = value; });
}
bool variant_setDouble(variant_t* v, double value)
{
    return set_with(v, variant_type_double, [&](variant_t& t) { t.data.d = value; });
}

bool variant_setDateTime(variant_t* v, const struct tm* value)
{
    if (!value)
        return fail(dmbus_error_invalid_parameter);
    // The date is stored only as a count of seconds; the struct tm itself is not kept.
    int64_t seconds = seconds_from_tm(*value);
    return set_with(v, variant_type_date_time, [&](variant_t& t) { t.data.dt = seconds; });
}

bool variant_setFd(variant_t* v, int fd)
{
    // -1 is the only negative value accepted and means no descriptor; any other negative number is
    // rejected.
    if (!v || fd < -1)
        return fail(dmbus_error_invalid_parameter);
    int copy = -1;
    if (fd >= 0) {
        // The variant owns a close-on-exec duplicate, so the caller keeps and must still close its
        // own fd.
        copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return fail(static_cast<dmbus_error_t>(errno));
    }
    return set_with(v, variant_type_file_descriptor, [&](variant_t& t) { t.data.fd = copy; });
}

bool variant_setByteArray(variant_t* v, const void* data, size_t size)
{
    // Null data is accepted only with size 0, which stores an empty byte array.
    if (!v || (!data && size))
        return fail(dmbus_error_invalid_parameter);
    uint8_t* copy = nullptr;
    if (size) {
        copy = static_cast<uint8_t*>(malloc(size));
        if (!copy)
            return fail(dmbus_error_no_memory);
        memcpy(copy, data, size);
    }
    return set_with(v, variant_type_byte_array, [&](variant_t& t) {
        t.data.bytes.data = copy;
        t.data.bytes.size = size;
    });
}

bool variant_setReference(variant_t* v, variant_t* target)
{
    // Only direct self-reference is caught here; longer cycles are stopped by resolve's link
    // limit. A null target gives a reference to nothing.
    if (target == v)
        return fail(dmbus_error_invalid_parameter);
    return set_with(v, variant_type_reference, [&](variant_t& t) { t.data.ref = target; });
}

bool variant_setArrayReference(variant_t* v, variant_list_t* list)
{
    // The variant only borrows the list, and cleanup leaves it alone, so the caller must keep the
    // list alive while the variant refers to it.
    return set_with(v, variant_type_array_reference, [&](variant_t& t) { t.data.list = list; });
}

bool variant_setMapReference(variant_t* v, variant_map_t* map)
{
    return set_with(v, variant_type_map_reference, [&](variant_t& t) { t.data.map = map; });
}

bool variant_setListCopy(variant_t* v, const variant_list_t* list)
{
    if (!v || !list)
        return fail(dmbus_error_invalid_parameter);
    variant_list_t* copy = new_list();
    if (!copy)
        return false;
    // copy_list makes a deep copy of each element; on failure the new list header is freed and v
    // is left unchanged.
    if (!copy_list(copy, list, 0)) {
        free(copy);
        return false;
    }
    return set_with(v, variant_type_array, [&](variant_t& t) { t.data.list = copy; });
}

bool variant_setMapCopy(variant_t* v, const variant_map_t* map)
{
    if (!v || !map)
        return fail(dmbus_error_invalid_parameter);
    variant_map_t* copy = new_map();
    if (!copy)
        return false;
    if (!copy_map(copy, map, 0)) {
        free(copy);
        return false;
    }
    return set_with(v, variant_type_map, [&](variant_t& t) { t.data.map = copy; });
}

bool variant_setListMove(variant_t* v, variant_list_t* list)
{
    // variant_da_list resolves references, so this rejects v's own list and also any list that v
    // reaches through references.
    if (!v || !list || list == variant_da_list(v))
        return fail(dmbus_error_invalid_parameter);
    variant_list_t* own = new_list();
    if (!own)
        return false;
    // Only the items move; the caller's list header stays with the caller, now empty.
    move_items(own, list);
    return set_with(v, variant_type_array, [&](variant_t& t) { t.data.list = own; });
}

bool variant_setMapMove(variant_t* v, variant_map_t* map)
{
    if (!v || !map || map == variant_da_map(v))
        return fail(dmbus_error_invalid_parameter);
    variant_map_t* own = new_map();
    if (!own)
        return false;
    move_items(own, map);
    return set_with(v, variant_type_map, [&](variant_t& t) { t.data.map = own; });
}

// Returns a borrowed pointer, read through references. A value that is not a string gives null
// without setting an error.
const char* variant_da_char(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    const variant_t* v = resolve(variant);
    return v && v->type == variant_type_string ? v->data.str : nullptr;
}

// Returns owned and referenced arrays alike, so the caller must never free the result.
variant_list_t* variant_da_list(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    const variant_t* v = resolve(variant);
    if (v && (v->type == variant_type_array || v->type == variant_type_array_reference))
        return v->data.list;
    return nullptr;
}

variant_map_t* variant_da_map(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    const variant_t* v = resolve(variant);
    if (v && (v->type == variant_type_map || v->type == variant_type_map_reference))
        return v->data.map;
    return nullptr;
}

// Unlike the other accessors, this one does not resolve references: it returns the direct target
// of a reference, or null for any other type.
variant_t* variant_da_variant(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return variant && variant->type == variant_type_reference ? variant->data.ref : nullptr;
}

const void* variant_da_byteArray(const variant_t* variant, size_t* size)
{
    if (!variant) {
        if (size)
            *size = 0;
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    const variant_t* v = resolve(variant);
    bool bytes = v && v->type == variant_type_byte_array;
    // Whenever size is given it is written on every path, 0 for anything that is not a byte array.
    if (size)
        *size = bytes ? v->data.bytes.size : 0;
    return bytes ? v->data.bytes.data : nullptr;
}

} // extern "C"
