// Values converted into a parameter's type.
#include "model.h"

#include <cstdlib>
#include <ctime>

extern "C" variant_type_t parameter_variantType(parameter_type_t type)
{
    switch (type) {
    case parameter_type_date_time:
        return variant_type_date_time;
    case parameter_type_reference:
        return variant_type_string;
    default:
        // Every other parameter type is cast to the variant type with the same number. Only
        // date_time and reference are mapped explicitly, reference being carried as a string.
        return static_cast<variant_type_t>(type);
    }
}

namespace {

template <typename T, typename To, typename Set>
bool number(variant_t* out, const variant_t* in, To to, Set set)
{
    T value{};
    // `set` runs only when `to` read the value, so out is untouched when the input does not
    // convert to T.
    return to(&value, in) && set(out, value);
}

} // namespace

// A value already of the parameter's own type converts to a plain copy of
// itself; a NULL text (which converts to "") and a time (which goes through
// its broken-down form) take the general way.
static bool sameType(const variant_t* in, parameter_type_t type)
{
    if (type == parameter_type_unknown || type == parameter_type_date_time)
        return false;
    // For example, a string variant holding "abc" for a string parameter is the same type and gets
    // copied. The same variant with a NULL text goes to convert, which turns it into "".
    return in->type == parameter_variantType(type) && (in->type != variant_type_string || in->data.str);
}

static bool convert(variant_t* out, const variant_t* in, parameter_type_t type)
{
    bool ok = false;
    switch (type) {
    case parameter_type_unknown:
        ok = variant_copy(out, in);
        break;
    case parameter_type_string:
    case parameter_type_reference: {
        char* text = nullptr;
        // The intermediate text is freed on every path. A NULL result counts as a failure rather
        // than storing NULL.
        ok = variant_toChar(&text, in) && text && variant_setChar(out, text);
        std::free(text);
        break;
    }
    case parameter_type_int8:
        ok = number<int8_t>(out, in, variant_toInt8, variant_setInt8);
        break;
    case parameter_type_int16:
        ok = number<int16_t>(out, in, variant_toInt16, variant_setInt16);
        break;
    case parameter_type_int32:
        ok = number<int32_t>(out, in, variant_toInt32, variant_setInt32);
        break;
    case parameter_type_int64:
        ok = number<int64_t>(out, in, variant_toInt64, variant_setInt64);
        break;
    case parameter_type_uint8:
        ok = number<uint8_t>(out, in, variant_toUInt8, variant_setUInt8);
        break;
    case parameter_type_uint16:
        ok = number<uint16_t>(out, in, variant_toUInt16, variant_setUInt16);
        break;
    case parameter_type_uint32:
        ok = number<uint32_t>(out, in, variant_toUInt32, variant_setUInt32);
        break;
    case parameter_type_uint64:
        ok = number<uint64_t>(out, in, variant_toUInt64, variant_setUInt64);
        break;
    case parameter_type_bool:
        ok = number<bool>(out, in, variant_toBool, variant_setBool);
        break;
    case parameter_type_date_time: {
        // The time goes through a zeroed broken-down struct, so fields the input leaves unset read
        // as zero.
        struct tm tm {};
        ok = variant_toDateTime(&tm, in) && variant_setDateTime(out, &tm);
        break;
    }
    }
    return ok;
}

bool dm::takeValue(variant_t* out, variant_t* in, parameter_type_t type)
{
    if (!sameType(in, type))
        return convertValue(out, in, type);
    // The value already has the parameter's type, so its contents move into out without a copy.
    // Otherwise convertValue copies or converts, leaving in as it was.
    moveVariant(out, in);
    return true;
}

bool dm::convertValue(variant_t* out, const variant_t* in, parameter_type_t type)
{
    bool ok = sameType(in, type) ? variant_copy(out, in) : convert(out, in, type);
    // Whichever step failed, the caller sees dmbus_error_invalid_value.
    if (!ok)
        dmbus_error = dmbus_error_invalid_value;
    return ok;
}
