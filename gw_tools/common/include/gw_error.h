/* Failure lines of the flash library: "ERROR : <function>,<line>, <text>". */
#ifndef GW_ERROR_H
#define GW_ERROR_H

#include <stdio.h>

/* One fprintf per line, so a line is never split between writers. `fmt` is a
 * string literal holding its own line end. */
#define GW_ERROR(fmt, ...) fprintf(stderr, "ERROR : %s,%d, " fmt, __func__, __LINE__, ##__VA_ARGS__)

/* The same for a helper that reports in the name of its caller. */
#define GW_ERROR_IN(func, fmt, ...) fprintf(stderr, "ERROR : %s,%d, " fmt, (func), __LINE__, ##__VA_ARGS__)

#endif
