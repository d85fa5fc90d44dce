/*
 * Turns the text of a command-line value into a variant of the type a parameter or function
 * argument declares. Both entry points map the type's number to a type_rule, which holds a kind, a
 * width and a phrase saying what the type accepts, and pass it to apply. apply dispatches by kind
 * and, on failure, sets *expected to that phrase for the usage message. Numbers must be whole,
 * within range and fill the whole text. Times take seconds since 1970 or whatever
 * variant_toDateTime reads from a string, and lists and maps take JSON whose root has the matching
 * type.
 */
#include "typing.h"

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <charconv>
#include <iterator>
#include <limits>

#include <dmbus_jsonvp.h>

namespace {

/* The scalar kinds both numberings share (parameter and argument types
 * agree from 0 to 11). */
enum class kind { text, boolean, signed_int, unsigned_int, date_time, list, map, none };

// bits is read only by the integer kinds. expected is shown only when a value is refused.
struct type_rule {
    kind k;
    int bits;
    const char* expected;
};

/* Indexed by the type's number; parameter type 12 (reference) is a path
 * text, argument type 12 a list. */
constexpr type_rule scalar_rules[] = {
    {kind::text, 0, ""},
    {kind::text, 0, ""},
    {kind::signed_int, 8, "a whole number from -128 to 127"},
    {kind::signed_int, 16, "a whole number from -32768 to 32767"},
    {kind::signed_int, 32, "a whole number from -2147483648 to 2147483647"},
    {kind::signed_int, 64, "a whole number from -9223372036854775808 to 9223372036854775807"},
    {kind::unsigned_int, 8, "a whole number from 0 to 255"},
    {kind::unsigned_int, 16, "a whole number from 0 to 65535"},
    {kind::unsigned_int, 32, "a whole number from 0 to 4294967295"},
    {kind::unsigned_int, 64, "a whole number from 0 to 18446744073709551615"},
    {kind::boolean, 0, "true, false, 1 or 0"},
    {kind::date_time, 0, "a UTC time YYYY-MM-DDThh:mm:ssZ or seconds since 1970"},
};

// These rules are for argument types past the shared table, chosen by type_argument_value.
constexpr type_rule list_rule = {kind::list, 0, "a JSON array"};
constexpr type_rule map_rule = {kind::map, 0, "a JSON object"};
constexpr type_rule no_rule = {kind::none, 0, "nothing: this type cannot be given on the command line"};

// from_chars must take the whole text. "12a" stops early, "" is refused explicitly, and a number
// too big for T returns an error code, so each of these gives false. A leading '+' or space is
// refused too.
template <typename T>
bool whole_number(const std::string& text, T* out)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && ptr == end && !text.empty();
}

// The text is parsed as int64 and then checked against the width. "200" at 8 bits gives v=200,
// which is above INT8_MAX, so false is returned and out is not set. Any width other than 8, 16 or
// 32 takes the 64-bit branch.
bool set_signed(variant_t* out, int bits, const std::string& text)
{
    int64_t v = 0;
    if (!whole_number(text, &v)) {
        return false;
    }
    switch (bits) {
    case 8:
        return v >= INT8_MIN && v <= INT8_MAX && variant_setInt8(out, static_cast<int8_t>(v));
    case 16:
        return v >= INT16_MIN && v <= INT16_MAX && variant_setInt16(out, static_cast<int16_t>(v));
    case 32:
        return v >= INT32_MIN && v <= INT32_MAX && variant_setInt32(out, static_cast<int32_t>(v));
    default:
        return variant_setInt64(out, v);
    }
}

bool set_unsigned(variant_t* out, int bits, const std::string& text)
{
    uint64_t v = 0;
    /* from_chars takes "-1" for an unsigned type as no number at all. */
    if (!whole_number(text, &v)) {
        return false;
    }
    switch (bits) {
    case 8:
        return v <= UINT8_MAX && variant_setUInt8(out, static_cast<uint8_t>(v));
    case 16:
        return v <= UINT16_MAX && variant_setUInt16(out, static_cast<uint16_t>(v));
    case 32:
        return v <= UINT32_MAX && variant_setUInt32(out, static_cast<uint32_t>(v));
    default:
        return variant_setUInt64(out, v);
    }
}

// Plain seconds are tried first, so "0" is 1970-01-01T00:00:00Z. Negative seconds are accepted
// wherever gmtime_r handles them.
bool set_date_time(variant_t* out, const std::string& text)
{
    int64_t seconds = 0;
    if (whole_number(text, &seconds)) {
        time_t t = static_cast<time_t>(seconds);
        struct tm tm {};
        return gmtime_r(&t, &tm) && variant_setDateTime(out, &tm);
    }
    // Any other text becomes a string variant so the library's own date conversion reads it. That
    // variant is cleaned up whether or not the conversion succeeds.
    variant_t given{};
    variant_initialize(&given, variant_type_string);
    struct tm tm {};
    bool ok = variant_setChar(&given, text.c_str()) && variant_toDateTime(&tm, &given) &&
              variant_setDateTime(out, &tm);
    variant_cleanup(&given);
    return ok;
}

/* A JSON document whose root is of the container type wanted. */
bool set_json(variant_t* out, variant_type_t wanted, const std::string& text)
{
    // The parsed root is allocated, so it needs both cleanup and free. Valid JSON of the wrong
    // type, such as "5" where a list is wanted, is refused.
    variant_t* root = jsonvp_parseString(text.c_str());
    if (!root) {
        return false;
    }
    bool ok = variant_type(root) == wanted && variant_copy(out, root);
    variant_cleanup(root);
    free(root);
    return ok;
}

bool apply(const type_rule& rule, const std::string& text, variant_t* out, const char** expected)
{
    bool ok = false;
    /* A NUL cannot come from the command line; any other byte is text. */
    switch (rule.k) {
    case kind::text:
        ok = variant_setChar(out, text.c_str());
        break;
    case kind::boolean:
        // Only these four spellings are accepted, and case matters: "True" is refused.
        ok = (text == "true" || text == "1") ? variant_setBool(out, true)
             : (text == "false" || text == "0") ? variant_setBool(out, false)
                                                 : false;
        break;
    case kind::signed_int:
        ok = set_signed(out, rule.bits, text);
        break;
    case kind::unsigned_int:
        ok = set_unsigned(out, rule.bits, text);
        break;
    case kind::date_time:
        ok = set_date_time(out, text);
        break;
    case kind::list:
        ok = set_json(out, variant_type_array, text);
        break;
    case kind::map:
        ok = set_json(out, variant_type_map, text);
        break;
    case kind::none:
        break;
    }
    // expected is written only on failure, so on success a caller's value is left alone.
    if (!ok) {
        *expected = rule.expected;
    }
    return ok;
}

} // namespace

bool type_parameter_value(parameter_type_t type, const std::string& text, variant_t* out, const char** expected)
{
    size_t n = static_cast<size_t>(type);
    // Any parameter type past the table, including 12 (reference), is typed as text with the
    // string rule.
    const type_rule& rule = n < std::size(scalar_rules) ? scalar_rules[n] : scalar_rules[parameter_type_string];
    return apply(rule, text, out, expected);
}

bool type_argument_value(argument_type_t type, const std::string& text, variant_t* out, const char** expected)
{
    size_t n = static_cast<size_t>(type);
    if (n < std::size(scalar_rules)) {
        return apply(scalar_rules[n], text, out, expected);
    }
    switch (type) {
    case argument_type_list:
        return apply(list_rule, text, out, expected);
    // A custom argument is given as a JSON object.
    case argument_type_custom:
        return apply(map_rule, text, out, expected);
    case argument_type_file_descriptor:
    case argument_type_byte_array:
        return apply(no_rule, text, out, expected);
    default:
        /* A variant takes any value: a JSON array or object is a list or a
         * map (a list of names, say), anything else the text itself. */
        if (!text.empty() && (text[0] == '[' || text[0] == '{') &&
            apply(text[0] == '[' ? list_rule : map_rule, text, out, expected)) {
            return true;
        }
        return apply(scalar_rules[argument_type_string], text, out, expected);
    }
}
