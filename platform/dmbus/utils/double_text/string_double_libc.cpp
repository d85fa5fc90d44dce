// string_fromDouble for a program linked with double_text.cpp in place of
// src/string_double.cpp: the same text, made by libc.
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include "double_text.h"

extern "C" bool string_fromDouble(string_t* string, double value)
{
    if (!string) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    char text[64];
    if (dmbus_utils::double_text(value, text, sizeof text) < 0) {
        dmbus_error = dmbus_error_invalid_value;
        return false;
    }
    return string_fromChar(string, text);
}
