#ifndef DMBUS_UTILS_VARIANT_INTERNAL_H
#define DMBUS_UTILS_VARIANT_INTERNAL_H

#include <dmbus/utils/error.h>
#include <dmbus/utils/variant.h>

#include <cstdint>

namespace dmbus_variant {

constexpr int max_reference_links = 32;
// Copies deeper than this are taken for a reference cycle.
constexpr int max_copy_depth = 256;

inline bool fail(dmbus_error_t code)
{
    dmbus_error = code;
    return false;
}

inline bool valid_type(variant_type_t type)
{
    return static_cast<unsigned>(type) <= static_cast<unsigned>(variant_type_byte_array);
}

// Follows type-15 references; NULL when a reference leads nowhere or the
// chain is too long.
const variant_t* resolve(const variant_t* v);

// Deep copy of src (references replaced by their targets) into dest, which
// holds nothing that needs releasing; dest stays untyped on failure.
bool copy_into(variant_t* dest, const variant_t* src, int depth);
bool copy_list(variant_list_t* dest, const variant_list_t* src, int depth);
bool copy_map(variant_map_t* dest, const variant_map_t* src, int depth);

// A new heap list / map, initialized; NULL (no_memory) on failure.
variant_list_t* new_list();
variant_map_t* new_map();
// Moves every item of src to the tail of dest.
void move_items(llist_t* dest, llist_t* src);

// Releases the current value of v and takes over tmp's (tmp is left untyped).
void replace(variant_t* v, variant_t* tmp);

// Date-time helpers: seconds since the epoch (UTC) <-> broken-down time.
int64_t seconds_from_tm(const struct tm& t);
bool tm_from_seconds(struct tm* out, int64_t seconds);
bool parse_iso_time(const char* text, int64_t* seconds);

// The whole of [text, end) read as a double, in std::from_chars' general
// form (no blanks, no '+', no hex; inf, infinity, nan, nan(...)); beyond the
// range of a double, the infinity or zero it rounds to. *end is the string's
// NUL. src/text_double.cpp, or double_text/text_double_libc.cpp in a program
// that carries its own C++ runtime.
bool double_from_text(const char* text, const char* end, double* out);

} // namespace dmbus_variant

#endif
