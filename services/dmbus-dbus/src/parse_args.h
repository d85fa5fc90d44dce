#ifndef DMBUS_BRIDGE_PARSE_ARGS_H
#define DMBUS_BRIDGE_PARSE_ARGS_H

/* 0 to go on, -1 after the help text (asked for, or an option error). */
int parse_arguments(int argc, const char** argv);
void print_help(const char* appname);

#endif
