#ifndef DMBUS_CLI_ARGS_H
#define DMBUS_CLI_ARGS_H

/* The command line: options, then a command and its operands. */

#include <stdio.h>

#include <string>
#include <vector>

/* Exit statuses: success, an error answer (or no answer), a usage error. */
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

enum class command { get, set, add, del, call, find, watch, setting };

/* A NAME=VALUE operand, cut at its first '='. */
struct assignment {
    std::string name;
    std::string value;
};

struct cli_options {
    const char* uri = nullptr; /* -U; NULL: the system bus */
    bool json = false;         /* -j */
    command cmd = command::get;
    const char* verb = "";     /* the command as typed, for messages */
    std::string target;        /* PATH, TEMPLATE, PATTERN or the host's NAME */
    std::string second;        /* add: KEY; call: FUNCTION */
    bool has_second = false;
    std::vector<assignment> values;
};

/* Reads the command line into options. -1 when the run goes on; else the
 * exit status: 0 after the help, 2 after a usage error (said in one line
 * on standard error). */
int parse_command_line(int argc, char** argv, cli_options& options);

void print_help(FILE* out);

#endif
