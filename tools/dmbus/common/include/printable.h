#ifndef DMBUS_TOOLS_PRINTABLE_H
#define DMBUS_TOOLS_PRINTABLE_H

#include <string>

/* Text from the bus as it may be shown on a terminal and read by scripts:
 * control characters (a line end would forge a line of its own, an escape
 * sequence would drive the terminal) become "\n", "\r" or "\xHH"; a tab
 * and every other byte pass unchanged. NULL gives "". */
std::string printable(const char* text);

#endif
