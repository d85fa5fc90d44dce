#ifndef DMBUS_UTILS_STRING_H
#define DMBUS_UTILS_STRING_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>

DMBUS_BEGIN_DECLS

/* A growable text: the buffer (NULL until something is stored, always
 * NUL-terminated after) and the size allocated for it. */
typedef struct _string_t {
    char* buffer;
    size_t bufferSize;
} string_t;

typedef enum _string_case_t {
    string_case_sensitive = 0,
    string_case_insensitive = 1,
} string_case_t;

typedef enum _strlist_split_t {
    strlist_keep_empty_parts = 0,
    strlist_skip_empty_parts = 1,
} strlist_split_t;

typedef llist_t string_list_t;

typedef struct _string_list_iterator_t {
    llist_iterator_t it;
    string_t data;
} string_list_iterator_t;

/* initialSize: room reserved for that many characters (0: none yet).
 * Sets up a fresh string; what it held before is not freed. */
DMBUS_API bool string_initialize(string_t* string, size_t initialSize);
DMBUS_API void string_cleanup(string_t* string);
DMBUS_API void string_clear(string_t* string);
/* The text; "" for an empty string, NULL only for a NULL string. */
DMBUS_API const char* string_buffer(const string_t* string);
DMBUS_API size_t string_length(const string_t* string);
DMBUS_API bool string_isEmpty(const string_t* string);

DMBUS_API bool string_fromChar(string_t* string, const char* text);
DMBUS_API bool string_copy(string_t* dest, const string_t* src);
DMBUS_API bool string_append(string_t* string, const char* text);
DMBUS_API bool string_appendLength(string_t* string, const char* text, size_t length);
DMBUS_API bool string_appendFormat(string_t* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
DMBUS_API bool string_appendFormatV(string_t* string, const char* format, va_list args);
DMBUS_API bool string_prepend(string_t* string, const char* text);
/* Replaces every occurrence of the text from (not empty) by the text to,
 * scanning the original text left to right, so "0x" -> "0x0x" ends. */
DMBUS_API bool string_replaceChar(string_t* string, const char* from, const char* to);
/* strcmp order; a NULL string compares as "" (and sets the error). */
DMBUS_API int string_compare(const string_t* a, const string_t* b, string_case_t cs);

/* Replace the text by the decimal form of the number. */
DMBUS_API bool string_fromInt8(string_t* string, int8_t value);
DMBUS_API bool string_fromInt16(string_t* string, int16_t value);
DMBUS_API bool string_fromInt32(string_t* string, int32_t value);
DMBUS_API bool string_fromInt64(string_t* string, int64_t value);
DMBUS_API bool string_fromUInt8(string_t* string, uint8_t value);
DMBUS_API bool string_fromUInt16(string_t* string, uint16_t value);
DMBUS_API bool string_fromUInt32(string_t* string, uint32_t value);
DMBUS_API bool string_fromUInt64(string_t* string, uint64_t value);
/* The shortest text that reads back to the same double ("0.1", "1e+20",
 * "-0"); "nan", "-nan", "inf" and "-inf" for the values without digits. */
DMBUS_API bool string_fromDouble(string_t* string, double value);

/* Appends the items with sep between them; false when it joined nothing
 * (an empty list; the string is then unchanged). */
DMBUS_API bool string_join(string_t* string, const string_list_t* list, const char* sep);

DMBUS_API bool string_list_initialize(string_list_t* list);
/* Both destroy every item; the list stays usable. */
DMBUS_API void string_list_cleanup(string_list_t* list);
DMBUS_API void string_list_clear(string_list_t* list);
/* Links the item at the end; an item still linked in another list moves. */
DMBUS_API bool string_list_append(string_list_t* list, string_list_iterator_t* item);
DMBUS_API bool string_list_appendChar(string_list_t* list, const char* text);
DMBUS_API string_list_iterator_t* string_list_first(const string_list_t* list);
DMBUS_API string_list_iterator_t* string_list_last(const string_list_t* list);
DMBUS_API string_list_iterator_t* string_list_iterator_next(const string_list_iterator_t* item);
/* Unlink and return the item; the caller destroys it. */
DMBUS_API string_list_iterator_t* string_list_takeFirst(string_list_t* list);
DMBUS_API string_list_iterator_t* string_list_takeLast(string_list_t* list);
DMBUS_API size_t string_list_size(const string_list_t* list);
/* Appends the parts of text between the separators, in order, untrimmed.
 * cs only affects matching the separator (not empty). Nothing is appended
 * when it fails. With strlist_keep_empty_parts "" gives one empty part. */
DMBUS_API bool string_list_splitChar(string_list_t* list, const char* text, const char* separator,
                                     strlist_split_t split, string_case_t cs);
/* Exact (case-sensitive) comparison of the texts. */
DMBUS_API bool string_list_contains(const string_list_t* list, const string_t* text);
DMBUS_API bool string_list_containsChar(const string_list_t* list, const char* text);

/* A new unlinked item holding a copy of the text. */
DMBUS_API string_list_iterator_t* string_list_iterator_create(const string_t* text);
DMBUS_API string_list_iterator_t* string_list_iterator_createFromChar(const char* text);
DMBUS_API string_t* string_list_iterator_data(string_list_iterator_t* item);
/* Unlinks the item and frees it. */
DMBUS_API void string_list_iterator_destroy(string_list_iterator_t* item);

DMBUS_END_DECLS

#endif
