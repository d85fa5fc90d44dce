#ifndef DMBUS_DUMP_PARSE_ARGS_H
#define DMBUS_DUMP_PARSE_ARGS_H

#include "dmbus_dump.h"

/* The defaults of the configuration record. */
void application_config_initialize(application_config_t* config);

void print_help(const char* name);

/* Reads the options into appconfig. Returns the index of the first unread
 * argument: 0 after the help text was printed (-h, -O, an unknown option,
 * a missing or malformed value), or a value below argc when positional arguments remain
 * (help printed too). The caller ends the run whenever the result is below
 * argc; usage_status then tells how (0 for -h, DUMP_EXIT_USAGE otherwise). */
int parse_arguments(int argc, char** argv);

extern int usage_status;

#endif
