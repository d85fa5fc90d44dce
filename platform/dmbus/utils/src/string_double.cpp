// A double's text. Programs that carry their own C++ runtime and want none
// of its floating-point tables link double_text/ in place of this file.
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include <charconv>

extern "C" {

// The shortest form that reads back to the same bits; "%.17g" would also
// round-trip but writes 0.1 as 0.10000000000000001. Not-a-number and the
// infinities come out as "nan", "-nan", "inf", "-inf".
bool string_fromDouble(string_t* string, double value)
{
    if (!string) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
    if (ec != std::errc()) {
        dmbus_error = dmbus_error_invalid_value;
        return false;
    }
    *end = '\0';
    return string_fromChar(string, text);
}

} // extern "C"
