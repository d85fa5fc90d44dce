#ifndef DMBUS_CLI_REPORT_H
#define DMBUS_CLI_REPORT_H

/* Lines on standard error, each naming the program. */

#include <string>

#include <dmbus/dm/reply.h>

/* The program's name as it calls itself (argv[0] without directories). */
extern const char* program_name;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* A value as a message quotes it: in single quotes, control characters
 * escaped, cut after 64 bytes (a value may be a whole file). */
std::string shown(const std::string& value);

/* One error answer: "VERB PATH: description (info)"; the info is left
 * out when it is empty or the path itself. */
void say_bus_error(const char* verb, const std::string& path, const char* description, const char* info);

/* One line per error item of the reply: "VERB PATH: description (info)".
 * The number of error items. */
unsigned say_error_items(const char* verb, const std::string& path, reply_t* reply);

#endif
