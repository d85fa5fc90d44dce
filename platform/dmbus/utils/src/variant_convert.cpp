/*
 * Converts variant values between types. numeric reads any value, including decimal text, into a
 * small number record that holds a signed, unsigned or floating reading, or none together with a
 * reason. The plain getters never fail: they keep the low bits of integers and truncate and clamp
 * doubles. The checked converters fail with dmbus_error_invalid_value unless the value fits the
 * target exactly. text_form renders any scalar as newly allocated text. variant_setType builds the
 * converted value in a temporary and swaps it in, so a failed conversion leaves the variant as it
 * was.
 */
#include "variant_internal.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

using namespace dmbus_variant;

namespace {

// The numeric reading of a value, whatever its type.
struct number {
    enum kind_t { none, sint, uint, real } kind = none;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
    dmbus_error_t why = dmbus_error_type_mismatch; // for none
};

number from_text(const char* text)
{
    number n;
    // Text that cannot be parsed reports dmbus_error_invalid_value instead of the default type
    // mismatch.
    n.why = dmbus_error_invalid_value;
    if (!text || !*text)
        return n;
    if (!strcasecmp(text, "true") || !strcasecmp(text, "false")) {
        n.kind = number::uint;
        // The comparison has already matched "true" or "false" in any case, so the first letter is
        // enough to decide: "TRUE" gives 1 and "False" gives 0.
        n.u = text[0] == 't' || text[0] == 'T';
        return n;
    }
    const char* end = text + strlen(text);
    const char* p = text;
    // A leading '+' is skipped because from_chars does not accept it for integers. "+-5" and "++5"
    // are rejected, since the next step would otherwise read "-5" as a valid number.
    if (*p == '+') {
        ++p;
        if (*p == '+' || *p == '-')
            return n;
    }
    // Negative text is read as int64, so "-0" gives a signed 0; all other text is read as uint64.
    // "-9223372036854775809" does not fit and falls through to the double reader.
    if (*p == '-') {
        int64_t s;
        auto [ptr, ec] = std::from_chars(p, end, s);
        if (ec == std::errc() && ptr == end) {
            n.kind = number::sint;
            n.s = s;
            return n;
        }
    } else {
        uint64_t u;
        auto [ptr, ec] = std::from_chars(p, end, u);
        if (ec == std::errc() && ptr == end) {
            n.kind = number::uint;
            n.u = u;
            return n;
        }
    }
    // Fractions, exponents, and integers beyond 64 bits.
    if (double_from_text(p, end, &n.d))
        n.kind = number::real;
    // For "+" alone, or for text such as "abc", both parsers fail and the kind stays none.
    return n;
}

// A null variant sets the error, and resolve(null) then gives none. An unresolvable reference
// gives none with a type mismatch, and so do arrays, maps, bytes and references to collections.
// Descriptors and dates read as signed numbers, and bools read as 0 or 1.
number numeric(const variant_t* variant)
{
    number n;
    if (!variant)
        fail(dmbus_error_invalid_parameter);
    const variant_t* v = resolve(variant);
    if (!v)
        return n;
    switch (v->type) {
    case variant_type_string: return from_text(v->data.str);
    case variant_type_int8: n.kind = number::sint; n.s = v->data.i8; break;
    case variant_type_int16: n.kind = number::sint; n.s = v->data.i16; break;
    case variant_type_int32: n.kind = number::sint; n.s = v->data.i32; break;
    case variant_type_int64: n.kind = number::sint; n.s = v->data.i64; break;
    case variant_type_file_descriptor: n.kind = number::sint; n.s = v->data.fd; break;
    case variant_type_date_time: n.kind = number::sint; n.s = v->data.dt; break;
    case variant_type_uint8: n.kind = number::uint; n.u = v->data.ui8; break;
    case variant_type_uint16: n.kind = number::uint; n.u = v->data.ui16; break;
    case variant_type_uint32: n.kind = number::uint; n.u = v->data.ui32; break;
    case variant_type_uint64: n.kind = number::uint; n.u = v->data.ui64; break;
    case variant_type_bool: n.kind = number::uint; n.u = v->data.b ? 1 : 0; break;
    case variant_type_double: n.kind = number::real; n.d = v->data.d; break;
    default: break;
    }
    return n;
}

// std::trunc without a call into libm: from 2^52 on (and for the
// infinities and NaN) a double has no fraction.
double truncated(double d)
{
    // The cast drops the fraction, and copysign keeps the sign of results that become zero: -2.7
    // gives -2.0 and -0.3 gives -0.0.
    return std::fabs(d) < 0x1p52 ? std::copysign(static_cast<double>(static_cast<int64_t>(d)), d) : d;
}

// Integers keep their low bits; doubles truncate and clamp.
template <typename T>
T plain(const variant_t* v)
{
    // For example, an int16 holding 300 read as int8 keeps its low byte and gives 44. A double
    // 300.7 read as int8 clamps to 127, and NaN or a value that reads as none gives 0.
    number n = numeric(v);
    switch (n.kind) {
    case number::sint: return static_cast<T>(n.s);
    case number::uint: return static_cast<T>(n.u);
    case number::real: {
        using lim = std::numeric_limits<T>;
        if (std::isnan(n.d))
            return 0;
        double t = truncated(n.d);
        // For unsigned T the minimum is 0, so -0.5 truncates to -0 and returns 0.
        if (t <= static_cast<double>(lim::min()))
            return lim::min();
        // max()+1 is a power of two, exactly representable.
        if (t >= static_cast<double>(lim::max() / 2 + 1) * 2.0)
            return lim::max();
        return static_cast<T>(t);
    }
    default: return 0;
    }
}

template <typename T>
bool checked(T* out, const variant_t* v)
{
    // out is written only on success; any failure leaves it as it was.
    if (!out || !v)
        return fail(dmbus_error_invalid_parameter);
    using lim = std::numeric_limits<T>;
    number n = numeric(v);
    switch (n.kind) {
    case number::sint:
        // A negative value fails for unsigned targets and below the minimum otherwise. For
        // example, int32 -1 into uint16 fails, and "256" into uint8 fails while "255" succeeds.
        if (n.s < 0 ? (!lim::is_signed || n.s < static_cast<int64_t>(lim::min()))
                    : static_cast<uint64_t>(n.s) > static_cast<uint64_t>(lim::max()))
            return fail(dmbus_error_invalid_value);
        *out = static_cast<T>(n.s);
        return true;
    case number::uint:
        if (n.u > static_cast<uint64_t>(lim::max()))
            return fail(dmbus_error_invalid_value);
        *out = static_cast<T>(n.u);
        return true;
    case number::real:
        // A real must be a whole number below max()+1: 127.0 into int8 succeeds, while 128.0, 3.5
        // and NaN fail. For int64, 2^63 fails.
        if (std::isnan(n.d) || truncated(n.d) != n.d || n.d < static_cast<double>(lim::min())
            || n.d >= static_cast<double>(lim::max() / 2 + 1) * 2.0)
            return fail(dmbus_error_invalid_value);
        *out = static_cast<T>(n.d);
        return true;
    default:
        // Reports the reason numeric recorded: a type mismatch, or an invalid value for text that
        // could not be parsed.
        return fail(n.why);
    }
}

double as_double(const number& n)
{
    switch (n.kind) {
    case number::sint: return static_cast<double>(n.s);
    // A uint64 beyond 2^53 is rounded to the nearest double.
    case number::uint: return static_cast<double>(n.u);
    default: return n.d;
    }
}

// Returns text allocated by vasprintf that the caller must free; the attribute lets the compiler
// check the format against its arguments.
char* format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* text = nullptr;
    int n = vasprintf(&text, fmt, args);
    va_end(args);
    if (n < 0) {
        fail(dmbus_error_no_memory);
        return nullptr;
    }
    return text;
}

char* dup_text(const char* text)
{
    char* copy = strdup(text);
    if (!copy)
        fail(dmbus_error_no_memory);
    return copy;
}

char* iso_text(int64_t seconds)
{
    struct tm t;
    if (!tm_from_seconds(&t, seconds))
        return nullptr;
    // tm_year is widened to int64 before 1900 is added, so a large year cannot overflow int.
    // tm_mon starts at 0, hence the + 1.
    return format("%04" PRId64 "-%02i-%02iT%02i:%02i:%02iZ", int64_t(t.tm_year) + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// NULL with dmbus_error set when the value has no text form.
char* text_form(const variant_t* variant)
{
    const variant_t* v = resolve(variant);
    if (!v) // a reference to nothing reads as untyped
        return dup_text("");
    switch (v->type) {
    case variant_type_unknown: return dup_text("");
    case variant_type_string: return dup_text(v->data.str ? v->data.str : "");
    case variant_type_int8: return format("%d", int(v->data.i8));
    case variant_type_int16: return format("%d", int(v->data.i16));
    case variant_type_int32: return format("%" PRId32, v->data.i32);
    case variant_type_int64: return format("%" PRId64, v->data.i64);
    case variant_type_uint8: return format("%u", unsigned(v->data.ui8));
    case variant_type_uint16: return format("%u", unsigned(v->data.ui16));
    case variant_type_uint32: return format("%" PRIu32, v->data.ui32);
    case variant_type_uint64: return format("%" PRIu64, v->data.ui64);
    case variant_type_file_descriptor: return format("%d", v->data.fd);
    case variant_type_bool: return dup_text(v->data.b ? "true" : "false");
    case variant_type_date_time: return iso_text(v->data.dt);
    case variant_type_double: {
        // The same decimal form the rest of the framework writes.
        string_t s;
        // The string_t is a temporary: its text is copied out, and it is always cleaned up,
        // whether formatting succeeded or not.
        string_initialize(&s, 0);
        char* text = string_fromDouble(&s, v->data.d) ? dup_text(string_buffer(&s)) : nullptr;
        string_cleanup(&s);
        return text;
    }
    default:
        fail(dmbus_error_type_mismatch);
        return nullptr;
    }
}

bool date_seconds(const variant_t* variant, int64_t* seconds)
{
    const variant_t* v = resolve(variant);
    if (!v)
        return fail(dmbus_error_type_mismatch);
    if (v->type == variant_type_date_time) {
        *seconds = v->data.dt;
        return true;
    }
    if (v->type == variant_type_string) {
        // Text must parse as ISO time; a null string fails with an invalid value.
        if (!v->data.str || !parse_iso_time(v->data.str, seconds))
            return fail(dmbus_error_invalid_value);
        return true;
    }
    // Types whose enum value lies from int8 through uint64 go through checked, so a uint64 above
    // the int64 maximum fails. Other types, such as double, give a type mismatch.
    if (v->type >= variant_type_int8 && v->type <= variant_type_uint64)
        return checked(seconds, v);
    return fail(dmbus_error_type_mismatch);
}

// The value of v converted to type into tmp (untyped on entry).
bool convert(variant_t* tmp, const variant_t* v, variant_type_t type)
{
    // tmp is set to the target type before each checked call; a number owns nothing, so
    // variant_setType's cleanup of tmp after a failure is harmless.
    switch (type) {
    case variant_type_string: {
        char* text = text_form(v);
        if (!text)
            return false;
        tmp->type = type;
        tmp->data.str = text;
        return true;
    }
    case variant_type_int8: tmp->type = type; return checked(&tmp->data.i8, v);
    case variant_type_int16: tmp->type = type; return checked(&tmp->data.i16, v);
    case variant_type_int32: tmp->type = type; return checked(&tmp->data.i32, v);
    case variant_type_int64: tmp->type = type; return checked(&tmp->data.i64, v);
    case variant_type_uint8: tmp->type = type; return checked(&tmp->data.ui8, v);
    case variant_type_uint16: tmp->type = type; return checked(&tmp->data.ui16, v);
    case variant_type_uint32: tmp->type = type; return checked(&tmp->data.ui32, v);
    case variant_type_uint64: tmp->type = type; return checked(&tmp->data.ui64, v);
    case variant_type_bool: tmp->type = type; return variant_toBool(&tmp->data.b, v);
    case variant_type_double: tmp->type = type; return variant_toDouble(&tmp->data.d, v);
    case variant_type_date_time: tmp->type = type; return date_seconds(v, &tmp->data.dt);
    case variant_type_array: {
        variant_list_t* list = variant_list(v);
        if (!list)
            return false;
        tmp->type = type;
        tmp->data.list = list;
        return true;
    }
    case variant_type_map: {
        const variant_map_t* map = variant_da_map(v);
        if (!map)
            return fail(dmbus_error_type_mismatch);
        // The source map is deep-copied, whether it is owned or only referenced. tmp starts
        // zeroed, so the replace inside variant_setMapCopy has nothing to release.
        return variant_setMapCopy(tmp, map);
    }
    default:
        // References, descriptors and bytes are made only by their setters.
        return fail(dmbus_error_type_mismatch);
    }
}

} // namespace

extern "C" {

bool variant_bool(const variant_t* v)
{
    // Text is true only if it reads as a non-zero number or as "true", so "2" is true while "0"
    // and "abc" are false. NaN is false.
    number n = numeric(v);
    switch (n.kind) {
    case number::sint: return n.s != 0;
    case number::uint: return n.u != 0;
    case number::real: return n.d != 0 && !std::isnan(n.d);
    default: return false;
    }
}

int8_t variant_int8(const variant_t* v) { return plain<int8_t>(v); }
int16_t variant_int16(const variant_t* v) { return plain<int16_t>(v); }
int32_t variant_int32(const variant_t* v) { return plain<int32_t>(v); }
int64_t variant_int64(const variant_t* v) { return plain<int64_t>(v); }
uint8_t variant_uint8(const variant_t* v) { return plain<uint8_t>(v); }
uint16_t variant_uint16(const variant_t* v) { return plain<uint16_t>(v); }
uint32_t variant_uint32(const variant_t* v) { return plain<uint32_t>(v); }
uint64_t variant_uint64(const variant_t* v) { return plain<uint64_t>(v); }

double variant_double(const variant_t* v)
{
    number n = numeric(v);
    // A value with no numeric reading gives 0.0, and, apart from a null argument, no error is set.
    return n.kind == number::none ? 0.0 : as_double(n);
}

int variant_fd(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return -1;
    }
    const variant_t* v = resolve(variant);
    // Returns the stored descriptor itself, not a duplicate, so the caller must not close it.
    return v && v->type == variant_type_file_descriptor ? v->data.fd : -1;
}

char* variant_char(const variant_t* variant)
{
    if (!variant) {
        fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // The caller owns and must free the returned text; null with the error set means the value has
    // no text form.
    return text_form(variant);
}

bool variant_toBool(bool* out, const variant_t* v)
{
    uint8_t bit;
    if (!out || !v)
        return fail(dmbus_error_invalid_parameter);
    // Reading the value as uint8 accepts 0 and 1 in any numeric form, including 1.0 and "TRUE"; a
    // value such as 2 then fails as invalid.
    if (!checked(&bit, v))
        return false;
    if (bit > 1)
        return fail(dmbus_error_invalid_value);
    *out = bit == 1;
    return true;
}

bool variant_toInt8(int8_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toInt16(int16_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toInt32(int32_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toInt64(int64_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toUInt8(uint8_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toUInt16(uint16_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toUInt32(uint32_t* out, const variant_t* v) { return checked(out, v); }
bool variant_toUInt64(uint64_t* out, const variant_t* v) { return checked(out, v); }

bool variant_toDouble(double* out, const variant_t* v)
{
    if (!out || !v)
        return fail(dmbus_error_invalid_parameter);
    number n = numeric(v);
    // No fit check is needed here, since every reading converts to double.
    if (n.kind == number::none)
        return fail(n.why);
    *out = as_double(n);
    return true;
}

bool variant_toChar(char** out, const variant_t* v)
{
    if (!out || !v)
        return fail(dmbus_error_invalid_parameter);
    *out = text_form(v);
    return *out != nullptr;
}

bool variant_toString(string_t* out, const variant_t* v)
{
    if (!out || !v)
        return fail(dmbus_error_invalid_parameter);
    char* text = text_form(v);
    if (!text)
        return false;
    // The temporary text is freed whether or not the copy into out succeeds.
    bool ok = string_fromChar(out, text);
    free(text);
    return ok;
}

bool variant_toDateTime(struct tm* out, const variant_t* v)
{
    if (!out || !v)
        return fail(dmbus_error_invalid_parameter);
    int64_t seconds;
    // The value is first reduced to seconds since the epoch, so a date held as text is validated
    // the same way.
    return date_seconds(v, &seconds) && tm_from_seconds(out, seconds);
}

bool variant_setType(variant_t* variant, variant_type_t type)
{
    if (!variant || !valid_type(type))
        return fail(dmbus_error_invalid_parameter);
    // Asking for the current type changes nothing, even for references.
    if (type == variant->type)
        return true;
    if (type == variant_type_unknown) {
        // Converting to unknown releases the payload and leaves the variant untyped.
        variant_cleanup(variant);
        return true;
    }
    variant_t tmp{};
    // Nothing becomes the empty value of the type.
    bool ok = variant->type == variant_type_unknown ? variant_initialize(&tmp, type)
                                                     : convert(&tmp, variant, type);
    if (!ok) {
        variant_cleanup(&tmp);
        return false;
    }
    replace(variant, &tmp);
    return true;
}

} // extern "C"
