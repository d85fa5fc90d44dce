#pragma once
// The shortest text that reads back to the same double, in the form
// std::to_chars(double) writes, made with libc's printf and strtod.
#include <cstddef>

namespace dmbus_utils {

// Writes the text and a NUL into out; the length, or -1 when it does not fit.
int double_text(double value, char* out, std::size_t size);

} // namespace dmbus_utils
