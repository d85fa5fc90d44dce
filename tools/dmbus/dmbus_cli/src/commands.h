#ifndef DMBUS_CLI_COMMANDS_H
#define DMBUS_CLI_COMMANDS_H

/* The commands: what each takes, and the help that tells it. */

#include <stdio.h>

#include <span>
#include <string_view>

#include "args.h"

struct command_spec {
    const char* name;
    command cmd;
    const char* operands; /* as the usage writes them */
    const char* summary;  /* one line of the help */
    const char* details;  /* what "help COMMAND" adds */
    int leading;          /* operands it needs */
    int optional;         /* operands it may take after them (add: one without '=') */
    int min_values;       /* NAME=VALUE operands it needs */
    bool values;          /* NAME=VALUE operands follow */
    bool path;            /* the first operand is a path */
};

std::span<const command_spec> command_table();

/* NULL when no command has that name. */
const command_spec* find_command(std::string_view name);

/* "get, set, ... or help", for messages. */
const char* command_names();

/* The whole help, and one command's. */
void print_help(FILE* out);
void print_command_help(FILE* out, const command_spec& spec);

#endif
