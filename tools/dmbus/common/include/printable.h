#ifndef DMBUS_TOOLS_PRINTABLE_H
#define DMBUS_TOOLS_PRINTABLE_H

#include <stdio.h>

#include <string>
#include <string_view>

/* Text from the bus as it may be shown on a terminal and read by scripts:
 * control characters (a line end would forge a line of its own, an escape
 * sequence would drive the terminal) become "\n", "\r" or "\xHH"; a tab
 * and every other byte pass unchanged. NULL gives "". */
std::string printable(const char* text);
/* The same, written to the stream as it goes: a long text is not copied. */
void printPrintable(FILE* out, const char* text);

/* Raw bytes quoted in a message: in double quotes, every byte outside
 * printable ASCII as "\xHH" (or \n, \r, \t), quote and backslash escaped. */
std::string quoted(std::string_view bytes);

#endif
