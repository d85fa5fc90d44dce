#ifndef DMBUS_CLI_ARGS_H
#define DMBUS_CLI_ARGS_H

/* The command line: options, a command and its operands. */

#include <stdio.h>

#include <string>
#include <vector>

/* Exit statuses: success, an error answer (or no answer), a usage error. */
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

/* How long a command waits for its answers unless -t says otherwise. */
constexpr unsigned default_time_limit = 30;

enum class command { get, set, add, del, call, find, watch, setting, list, describe, help };

/* A NAME=VALUE operand, cut at its first '='. */
struct assignment {
    std::string name;
    std::string value;
};

struct cli_options {
    const char* uri = nullptr; /* -U; NULL: the system bus */
    bool json = false;         /* -j */
    unsigned time_limit = default_time_limit; /* -t, in seconds */
    command cmd = command::get;
    const char* verb = "";     /* the command as typed, for messages */
    std::string target;        /* PATH, TEMPLATE, PATTERN or the host's NAME */
    std::string second;        /* add: KEY; call: FUNCTION; describe: MEMBER */
    bool has_second = false;
    std::vector<assignment> values;
};

/* Reads the command line into options and checks every operand. -1 when
 * the run goes on; else the exit status: 0 after the help or the version,
 * 2 after a usage error (said in one line on standard error). Nothing has
 * been sent either way. */
int parse_command_line(int argc, char** argv, cli_options& options);

#endif
