/*
 * Parses a text range as a double and fails unless every character is used; an out-of-range value
 * takes strtod's result instead of a zero.
 */
#include "variant_internal.h"

#include <charconv>
#include <cstdlib>

namespace dmbus_variant {

bool double_from_text(const char* text, const char* end, double* out)
{
    double d = 0;
    auto [ptr, ec] = std::from_chars(text, end, d);
    if (ptr != end)
        return false;
    if (ec == std::errc::result_out_of_range)
        d = std::strtod(text, nullptr); // from_chars leaves the value untouched there
    else if (ec != std::errc())
        return false;
    *out = d;
    return true;
}

} // namespace dmbus_variant
