#ifndef DMBUS_TOOLS_PRINTABLE_H
#define DMBUS_TOOLS_PRINTABLE_H

#include <stdio.h>

#include <string>
#include <string_view>

/* Text from the bus as it may be shown on a terminal and read by scripts,
 * as every program shows it (cmdline_showText): control characters and
 * bytes of no valid UTF-8 character become "\n", "\r" or "\xHH"; a tab
 * and every other character pass unchanged. NULL gives "". */
std::string printable(const char* text);
/* The same, written to the stream as it goes: a long text is not copied. */
void printPrintable(FILE* out, const char* text);

/* Raw bytes quoted in a message: in double quotes, every byte outside
 * printable ASCII as "\xHH" (or \n, \r, \t), quote and backslash escaped. */
std::string quoted(std::string_view bytes);

#endif
