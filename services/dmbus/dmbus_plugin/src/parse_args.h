#ifndef DMBUS_PLUGIN_PARSE_ARGS_H
#define DMBUS_PLUGIN_PARSE_ARGS_H

/* Fills appconfig from the command line. 0 to go on, -1 after the help
 * text (asked for, or an option error). */
int parse_arguments(int argc, const char** argv);
/* The element of the -a/--args option that ended parsing; 0 when none. */
int parse_argsOption(void);
void print_help(const char* appname);

#endif
