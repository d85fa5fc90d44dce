#ifndef DMBUS_UTILS_VARIANT_H
#define DMBUS_UTILS_VARIANT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/string.h>

DMBUS_BEGIN_DECLS

/* The numbering is part of the wire and file formats: never renumber. */
typedef enum _variant_type_t {
    variant_type_unknown = 0,          /* untyped, no value */
    variant_type_string = 1,
    variant_type_int8 = 2,
    variant_type_int16 = 3,
    variant_type_int32 = 4,
    variant_type_int64 = 5,
    variant_type_uint8 = 6,
    variant_type_uint16 = 7,
    variant_type_uint32 = 8,
    variant_type_uint64 = 9,
    variant_type_bool = 10,
    variant_type_double = 11,
    variant_type_date_time = 12,       /* seconds since the epoch, UTC */
    variant_type_array = 13,           /* owns a variant_list_t */
    variant_type_map = 14,             /* owns a variant_map_t */
    variant_type_reference = 15,       /* points at a variant it does not own */
    variant_type_array_reference = 16, /* points at a list it does not own */
    variant_type_map_reference = 17,   /* points at a map it does not own */
    variant_type_file_descriptor = 18, /* owns its descriptor (dup on set/copy, close on cleanup) */
    variant_type_byte_array = 19,      /* owns a copy of the bytes */
} variant_type_t;

/* A list of variants in order: an intrusive list of variant_list_iterator_t. */
typedef llist_t variant_list_t;
/* Variants by text key, in order of insertion; a key may repeat. */
typedef llist_t variant_map_t;

typedef struct _variant_t {
    variant_type_t type;
    union {
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t ui8;
        uint16_t ui16;
        uint32_t ui32;
        uint64_t ui64;
        bool b;
        double d;
        int fd;               /* -1: none */
        int64_t dt;           /* date_time: seconds since 1970-01-01T00:00:00Z */
        char* str;            /* string: owned text, NULL when it holds no text */
        variant_list_t* list; /* array (owned) and array_reference (not owned) */
        variant_map_t* map;   /* map (owned) and map_reference (not owned) */
        struct _variant_t* ref; /* reference (not owned), NULL: refers to nothing */
        struct {
            uint8_t* data;
            size_t size;
        } bytes;              /* byte_array (owned) */
    } data;
} variant_t;

/* Items embed their variant: its address stays valid while the item lives. */
typedef struct _variant_list_iterator_t {
    llist_iterator_t it;
    variant_t data;
} variant_list_iterator_t;

typedef struct _variant_map_iterator_t {
    llist_iterator_t it;
    char* key;
    variant_t data;
} variant_map_iterator_t;

/* ---- life ---------------------------------------------------------------
 * A variant must be set up with variant_initialize (or be zero-filled, which
 * is an untyped value) before any other call. variant_initialize overwrites
 * without releasing anything: give it only fresh or cleaned-up variants.
 * Every setter releases the previous value itself. */

/* An empty value of the type: 0 / false / no text / epoch / empty array or
 * map / reference to nothing / descriptor -1 / no bytes. */
DMBUS_API bool variant_initialize(variant_t* variant, variant_type_t type);
/* Releases what the value owns (nested containers, text, bytes, descriptor)
 * and leaves it untyped. */
DMBUS_API void variant_cleanup(variant_t* variant);
/* Deep copy into dest (whose old value is released). A reference copies
 * what it refers to: the copy holds the target's value, not the reference. */
DMBUS_API bool variant_copy(variant_t* dest, const variant_t* src);
/* variant_type_unknown for NULL. */
DMBUS_API variant_type_t variant_type(const variant_t* variant);
/* Converts the value in place to the type; untyped (0) drops the value.
 * False (value unchanged) when no conversion exists. */
DMBUS_API bool variant_setType(variant_t* variant, variant_type_t type);

/* ---- setters (copying) ---------------------------------------------------- */
/* NULL text is refused; variant_initialize(v, variant_type_string) makes a
 * string without text. */
DMBUS_API bool variant_setChar(variant_t* variant, const char* text);
DMBUS_API bool variant_setString(variant_t* variant, const string_t* text);
DMBUS_API bool variant_setBool(variant_t* variant, bool value);
DMBUS_API bool variant_setInt8(variant_t* variant, int8_t value);
DMBUS_API bool variant_setInt16(variant_t* variant, int16_t value);
DMBUS_API bool variant_setInt32(variant_t* variant, int32_t value);
DMBUS_API bool variant_setInt64(variant_t* variant, int64_t value);
DMBUS_API bool variant_setUInt8(variant_t* variant, uint8_t value);
DMBUS_API bool variant_setUInt16(variant_t* variant, uint16_t value);
DMBUS_API bool variant_setUInt32(variant_t* variant, uint32_t value);
DMBUS_API bool variant_setUInt64(variant_t* variant, uint64_t value);
DMBUS_API bool variant_setDouble(variant_t* variant, double value);
/* The broken-down time is read as UTC; out-of-range fields are normalized. */
DMBUS_API bool variant_setDateTime(variant_t* variant, const struct tm* value);
/* Stores a duplicate of the descriptor (the caller keeps its own); -1: none. */
DMBUS_API bool variant_setFd(variant_t* variant, int fd);
DMBUS_API bool variant_setByteArray(variant_t* variant, const void* data, size_t size);
/* References: the target must outlive the variant. NULL refers to nothing. */
DMBUS_API bool variant_setReference(variant_t* variant, variant_t* target);
DMBUS_API bool variant_setArrayReference(variant_t* variant, variant_list_t* list);
DMBUS_API bool variant_setMapReference(variant_t* variant, variant_map_t* map);

/* ---- container setters ------------------------------------------------------
 * Copy: the value gets a deep copy of the items.
 * Move: the value takes over the items; the source is left empty (and still
 * initialized). */
DMBUS_API bool variant_setListCopy(variant_t* variant, const variant_list_t* list);
DMBUS_API bool variant_setListMove(variant_t* variant, variant_list_t* list);
DMBUS_API bool variant_setMapCopy(variant_t* variant, const variant_map_t* map);
DMBUS_API bool variant_setMapMove(variant_t* variant, variant_map_t* map);

/* ---- converting getters ---------------------------------------------------
 * They convert any type and never fail; a reference gives its target's value.
 * Untyped, containers, byte arrays and unparsable text give 0 / false.
 * Text is parsed as a number ("true"/"false" as 1/0); a date-time gives its
 * seconds since the epoch, a file descriptor its number. Integers narrow by keeping the low bits (so -1
 * reads as the largest unsigned value and uint8 200 as int8 -56); doubles
 * are truncated toward zero and clamped to the target's range (NaN: 0). */
DMBUS_API bool variant_bool(const variant_t* variant);
DMBUS_API int8_t variant_int8(const variant_t* variant);
DMBUS_API int16_t variant_int16(const variant_t* variant);
DMBUS_API int32_t variant_int32(const variant_t* variant);
DMBUS_API int64_t variant_int64(const variant_t* variant);
DMBUS_API uint8_t variant_uint8(const variant_t* variant);
DMBUS_API uint16_t variant_uint16(const variant_t* variant);
DMBUS_API uint32_t variant_uint32(const variant_t* variant);
DMBUS_API uint64_t variant_uint64(const variant_t* variant);
DMBUS_API double variant_double(const variant_t* variant);
/* The descriptor held by a file_descriptor value (not a duplicate), else -1. */
DMBUS_API int variant_fd(const variant_t* variant);
/* Heap text form, freed by the caller; NULL when the value has none (arrays,
 * maps, byte arrays) or on failure. Untyped and a string without text give
 * "", a bool "true"/"false", a date-time "YYYY-MM-DDThh:mm:ssZ". */
DMBUS_API char* variant_char(const variant_t* variant);

/* ---- checked conversions --------------------------------------------------
 * False, with dmbus_error set and the output untouched (NULL for text), when
 * the value cannot be converted exactly: untyped values, text that is not
 * wholly a number of the type, numbers out of the target's range (a negative
 * number to an unsigned type included), doubles with a fraction to integers,
 * containers to scalars. The text conversions (variant_toChar,
 * variant_toString) give "" for an untyped value, as variant_char does. */
DMBUS_API bool variant_toBool(bool* out, const variant_t* variant);
DMBUS_API bool variant_toInt8(int8_t* out, const variant_t* variant);
DMBUS_API bool variant_toInt16(int16_t* out, const variant_t* variant);
DMBUS_API bool variant_toInt32(int32_t* out, const variant_t* variant);
DMBUS_API bool variant_toInt64(int64_t* out, const variant_t* variant);
DMBUS_API bool variant_toUInt8(uint8_t* out, const variant_t* variant);
DMBUS_API bool variant_toUInt16(uint16_t* out, const variant_t* variant);
DMBUS_API bool variant_toUInt32(uint32_t* out, const variant_t* variant);
DMBUS_API bool variant_toUInt64(uint64_t* out, const variant_t* variant);
DMBUS_API bool variant_toDouble(double* out, const variant_t* variant);
/* Heap text (freed by the caller), or *out left NULL when there is no text
 * form. */
DMBUS_API bool variant_toChar(char** out, const variant_t* variant);
/* Replaces the text of an initialized string. */
DMBUS_API bool variant_toString(string_t* out, const variant_t* variant);
/* UTC broken-down time of a date-time, of text in the ISO form
 * "YYYY-MM-DDThh:mm:ss" (optional fraction, then "Z", "+hh:mm" or nothing
 * for UTC) or of an integer count of seconds since the epoch. */
DMBUS_API bool variant_toDateTime(struct tm* out, const variant_t* variant);

/* ---- direct access (in place, no copy) ------------------------------------
 * Type-15 references are followed (a reference chain ends after 32 links). */
/* The text of a string value; NULL for a string without text or another type. */
DMBUS_API const char* variant_da_char(const variant_t* variant);
/* The list of an array or array reference; NULL for other types. */
DMBUS_API variant_list_t* variant_da_list(const variant_t* variant);
/* The map of a map or map reference; NULL for other types. */
DMBUS_API variant_map_t* variant_da_map(const variant_t* variant);
/* The target of a reference (NULL when it refers to nothing or for another type). */
DMBUS_API variant_t* variant_da_variant(const variant_t* variant);
/* The bytes of a byte array and their count; NULL (size 0) for other types. */
DMBUS_API const void* variant_da_byteArray(const variant_t* variant, size_t* size);

/* ---- lists ------------------------------------------------------------------ */
DMBUS_API bool variant_list_initialize(variant_list_t* list);
/* Destroys every item; the list stays initialized and empty. */
DMBUS_API void variant_list_cleanup(variant_list_t* list);
/* Links the item at the tail and the list owns it; an item still linked in
 * another list moves. */
DMBUS_API bool variant_list_append(variant_list_t* list, variant_list_iterator_t* item);
DMBUS_API bool variant_list_prepend(variant_list_t* list, variant_list_iterator_t* item);
/* Append a new item holding a copy of the value (NULL: an untyped value). */
DMBUS_API bool variant_list_add(variant_list_t* list, const variant_t* value);
DMBUS_API bool variant_list_addChar(variant_list_t* list, const char* text);
DMBUS_API bool variant_list_addBool(variant_list_t* list, bool value);
DMBUS_API bool variant_list_addInt32(variant_list_t* list, int32_t value);
DMBUS_API bool variant_list_addInt64(variant_list_t* list, int64_t value);
DMBUS_API bool variant_list_addUInt32(variant_list_t* list, uint32_t value);
DMBUS_API bool variant_list_addUInt64(variant_list_t* list, uint64_t value);
DMBUS_API bool variant_list_addDouble(variant_list_t* list, double value);
/* Append an item that takes over the items of the given list or map, which
 * is left empty. */
DMBUS_API bool variant_list_addListMove(variant_list_t* list, variant_list_t* value);
DMBUS_API bool variant_list_addMapMove(variant_list_t* list, variant_map_t* value);
DMBUS_API variant_list_iterator_t* variant_list_first(const variant_list_t* list);
DMBUS_API variant_list_iterator_t* variant_list_last(const variant_list_t* list);
DMBUS_API variant_list_iterator_t* variant_list_iterator_next(const variant_list_iterator_t* item);
DMBUS_API variant_list_iterator_t* variant_list_iterator_prev(const variant_list_iterator_t* item);
/* Unlinks the first item; the caller destroys it. */
DMBUS_API variant_list_iterator_t* variant_list_takeFirst(variant_list_t* list);
DMBUS_API size_t variant_list_size(const variant_list_t* list);
DMBUS_API bool variant_list_isEmpty(const variant_list_t* list);

/* New unlinked items (heap); NULL on failure. */
DMBUS_API variant_list_iterator_t* variant_list_iterator_create(const variant_t* value /* NULL: untyped */);
DMBUS_API variant_list_iterator_t* variant_list_iterator_createChar(const char* text);
DMBUS_API variant_list_iterator_t* variant_list_iterator_createBool(bool value);
DMBUS_API variant_list_iterator_t* variant_list_iterator_createInt64(int64_t value);
DMBUS_API variant_list_iterator_t* variant_list_iterator_createUInt64(uint64_t value);
DMBUS_API variant_list_iterator_t* variant_list_iterator_createDouble(double value);
/* Takes over the items of the list or map (NULL: an empty array or map). */
DMBUS_API variant_list_iterator_t* variant_list_iterator_createListMove(variant_list_t* list);
DMBUS_API variant_list_iterator_t* variant_list_iterator_createMapMove(variant_map_t* map);
DMBUS_API variant_t* variant_list_iterator_data(variant_list_iterator_t* item);
/* Unlinks the item (when linked), releases its value and frees it. */
DMBUS_API void variant_list_iterator_destroy(variant_list_iterator_t* item);

/* A new heap list made of any value: a copy of the items of an array (or of
 * the list an array reference points at), one uint8 item per byte of a byte
 * array, no items for an untyped value, one copied item otherwise. Freed
 * with variant_list_cleanup and free. */
DMBUS_API variant_list_t* variant_list(const variant_t* variant);

/* ---- maps ------------------------------------------------------------------- */
DMBUS_API bool variant_map_initialize(variant_map_t* map);
/* Destroys every item; the map stays initialized and empty. */
DMBUS_API void variant_map_cleanup(variant_map_t* map);
/* Links the item at the tail; no look-up is made, so a repeated key gives a
 * second item. An item still linked in another map moves. */
DMBUS_API bool variant_map_append(variant_map_t* map, variant_map_iterator_t* item);
/* Append a new item with a copy of the key and a copy of the value (NULL:
 * an untyped value). */
DMBUS_API bool variant_map_add(variant_map_t* map, const char* key, const variant_t* value);
DMBUS_API bool variant_map_addChar(variant_map_t* map, const char* key, const char* text);
DMBUS_API bool variant_map_addBool(variant_map_t* map, const char* key, bool value);
DMBUS_API bool variant_map_addInt32(variant_map_t* map, const char* key, int32_t value);
DMBUS_API bool variant_map_addInt64(variant_map_t* map, const char* key, int64_t value);
DMBUS_API bool variant_map_addUInt32(variant_map_t* map, const char* key, uint32_t value);
DMBUS_API bool variant_map_addUInt64(variant_map_t* map, const char* key, uint64_t value);
DMBUS_API bool variant_map_addDouble(variant_map_t* map, const char* key, double value);
/* The new item takes over the items of the list or map, which is left empty. */
DMBUS_API bool variant_map_addListMove(variant_map_t* map, const char* key, variant_list_t* list);
DMBUS_API bool variant_map_addMapMove(variant_map_t* map, const char* key, variant_map_t* value);
DMBUS_API variant_map_iterator_t* variant_map_first(const variant_map_t* map);
/* The item most recently appended. */
DMBUS_API variant_map_iterator_t* variant_map_last(const variant_map_t* map);
DMBUS_API variant_map_iterator_t* variant_map_iterator_next(const variant_map_iterator_t* item);
DMBUS_API variant_map_iterator_t* variant_map_iterator_prev(const variant_map_iterator_t* item);
/* The first item with the key (case-sensitive), or NULL. */
DMBUS_API variant_map_iterator_t* variant_map_find(const variant_map_t* map, const char* key);
DMBUS_API size_t variant_map_size(const variant_map_t* map);
DMBUS_API bool variant_map_isEmpty(const variant_map_t* map);

/* A new unlinked item with a copy of the key and of the value (NULL: untyped). */
DMBUS_API variant_map_iterator_t* variant_map_iterator_create(const char* key, const variant_t* value);
DMBUS_API const char* variant_map_iterator_key(const variant_map_iterator_t* item);
DMBUS_API variant_t* variant_map_iterator_data(variant_map_iterator_t* item);
/* Unlinks the item (when linked), releases key and value and frees it. */
DMBUS_API void variant_map_iterator_destroy(variant_map_iterator_t* item);

DMBUS_END_DECLS

#endif
