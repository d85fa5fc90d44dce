/*
 * Converts a fixed-width integer to decimal text and stores it in a string_t. Each exported
 * function formats its value into a stack buffer through one shared helper, which then hands the
 * text to string_fromChar. A null string_t fails with dmbus_error_invalid_parameter before
 * anything is formatted.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include <cinttypes>
#include <cstdio>

namespace {

bool setNumber(string_t* string, const char* format, auto value)
{
    if (!string) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    // 32 bytes is room for the longest output, the 20 characters of "-9223372036854775808", plus
    // the terminator.
    char text[32];
    snprintf(text, sizeof text, format, value);
    return string_fromChar(string, text);
}

} // namespace

extern "C" {

// The 8- and 16-bit values are widened to int or unsigned so they match the %d and %u conversions.
bool string_fromInt8(string_t* string, int8_t value) { return setNumber(string, "%d", int(value)); }
bool string_fromInt16(string_t* string, int16_t value) { return setNumber(string, "%d", int(value)); }
bool string_fromInt32(string_t* string, int32_t value) { return setNumber(string, "%" PRId32, value); }
bool string_fromInt64(string_t* string, int64_t value) { return setNumber(string, "%" PRId64, value); }
bool string_fromUInt8(string_t* string, uint8_t value) { return setNumber(string, "%u", unsigned(value)); }
bool string_fromUInt16(string_t* string, uint16_t value) { return setNumber(string, "%u", unsigned(value)); }
bool string_fromUInt32(string_t* string, uint32_t value) { return setNumber(string, "%" PRIu32, value); }
bool string_fromUInt64(string_t* string, uint64_t value) { return setNumber(string, "%" PRIu64, value); }

} // extern "C"
