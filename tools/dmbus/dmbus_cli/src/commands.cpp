/*
 * Holds the tool's table of commands, one entry per verb with its operand shape and its help
 * texts, and answers every lookup and every help print from that one array. find_command matches a
 * name against it, command_names joins all the names once for messages, print_help writes one
 * usage line per entry in table order, and print_command_help adds one entry's details. The fields
 * leading, optional, min_values, values and path give each command's operands as commands.h
 * describes them: add, for one, takes TEMPLATE (leading 1), then at most one KEY (optional 1),
 * then any number of NAME=VALUE (values true, min_values 0).
 */
#include "commands.h"

#include <string>

#include "report.h"

namespace {

// The order of the entries is the order of the help and of command_names, whose last entry is
// joined with " or ". The help entry uses positional initializers, so its values must follow the
// field order of command_spec: name, cmd, operands, summary, details, leading, optional,
// min_values, values, path.
constexpr command_spec commands[] = {
    {.name = "get",
     .cmd = command::get,
     .operands = "PATH",
     .summary = "the object and everything below it",
     .details =
         "Prints the object and everything below it (child objects and instances):\n"
         "each object's path on a line of its own, then PATH.NAME=VALUE for each\n"
         "parameter whose value you may read. The empty path is the whole bus.\n"
         "With -j a list of JSON object dumps, which dmbus_json reads.\n",
     .leading = 1,
     .optional = 0,
     .min_values = 0,
     .values = false,
     .path = true},
    {.name = "set",
     .cmd = command::set,
     .operands = "PATH NAME=VALUE...",
     .summary = "change parameters",
     .details =
         "Changes the parameters of the object, all or none. Each value is typed\n"
         "from the parameter's type on the bus; one it cannot take is refused\n"
         "before anything is sent. VALUE @FILE is read from FILE, @- from standard\n"
         "input (@@ starts a value that begins with @).\n",
     .leading = 1,
     .optional = 0,
     .min_values = 1,
     .values = true,
     .path = true},
    {.name = "add",
     .cmd = command::add,
     .operands = "TEMPLATE [KEY] [NAME=VALUE...]",
     .summary = "add an instance, print its path",
     .details =
         "Adds an instance to the template, with the key (without one the bus\n"
         "chooses the index, and the key is its text) and its parameters set, and\n"
         "prints the new instance's path (with -j {\"path\":...}). A key must name\n"
         "the instance back: no dot, not a whole number.\n",
     .leading = 1,
     .optional = 1,
     .min_values = 0,
     .values = true,
     .path = true},
    {.name = "del",
     .cmd = command::del,
     .operands = "PATH",
     .summary = "delete an instance",
     .details = "Deletes the instance.\n",
     .leading = 1,
     .optional = 0,
     .min_values = 0,
     .values = false,
     .path = true},
    {.name = "call",
     .cmd = command::call,
     .operands = "PATH FUNCTION [ARG=VALUE...]",
     .summary = "call a function, print its result",
     .details =
         "Calls the object's function with the arguments by name, typed from their\n"
         "declarations, and prints its return value on a line (none for a function\n"
         "without one), then NAME=VALUE for each out-argument; lists and maps as\n"
         "JSON. With -j {\"return\":...,\"arguments\":{...}}.\n",
     .leading = 2,
     .optional = 0,
     .min_values = 0,
     .values = true,
     .path = true},
    {.name = "find",
     .cmd = command::find,
     .operands = "PATTERN",
     .summary = "the objects whose path matches",
     .details =
         "Prints the objects whose path matches the shell pattern (*, ?, [...],\n"
         "+(..), @(..), !(..); instances by index), each as get prints an object,\n"
         "without what is below it. A last element NAME=VALUE keeps the objects\n"
         "whose parameter NAME has that value; both are patterns.\n",
     .leading = 1,
     .optional = 0,
     .min_values = 0,
     .values = false,
     .path = false},
    {.name = "watch",
     .cmd = command::watch,
     .operands = "PATH",
     .summary = "print changes until stopped",
     .details =
         "Prints the changes of the object and of everything below it, one line\n"
         "each, until SIGINT or SIGTERM: changed PATH.NAME=VALUE, added PATH,\n"
         "deleted PATH, or notification TYPE NAME PATH NAME=VALUE... for others.\n"
         "It waits for changes without end; -t bounds finding the object.\n",
     .leading = 1,
     .optional = 0,
     .min_values = 0,
     .values = false,
     .path = true},
    {.name = "setting",
     .cmd = command::setting,
     .operands = "NAME KEY=VALUE...",
     .summary = "send host NAME settings (TraceLevel=N)",
     .details =
         "Sends the host started with -n NAME (the empty name: every host) trace\n"
         "levels, whole numbers from 0 to 2147483647: TraceLevel=N sets its\n"
         "threshold, any other KEY the level of the trace zone of that name. The\n"
         "router passes it on only from root or from its own user.\n",
     .leading = 1,
     .optional = 0,
     .min_values = 1,
     .values = true,
     .path = false},
    {.name = "list",
     .cmd = command::list,
     .operands = "[PATH]",
     .summary = "the paths of the objects below",
     .details =
         "Prints the path of the object and of every object, template and instance\n"
         "below it that you may see, one a line (the empty path, or none: the whole\n"
         "bus). With -j a list of {\"path\":...,\"kind\":...} (and \"key\" for an\n"
         "instance).\n",
     .leading = 0,
     .optional = 1,
     .min_values = 0,
     .values = false,
     .path = true},
    {.name = "describe",
     .cmd = command::describe,
     .operands = "PATH [MEMBER]",
     .summary = "parameters, functions and events",
     .details =
         "Prints what the object offers, as the bus defines it: its kind, each\n"
         "parameter you may read with its type, its rights (r, or rw when it is\n"
         "not read-only) and its flags, each function you may call with its\n"
         "result type and its arguments (direction, type, name), and the events a\n"
         "watch of it gets. MEMBER: that parameter or function alone.\n",
     .leading = 1,
     .optional = 1,
     .min_values = 0,
     .values = false,
     .path = true},
    {"help", command::help, "[COMMAND]", "this help, or a command's", "Prints the help, or a command's.\n", 0, 1, 0,
     false, false},
};

} // namespace

// The span covers the whole static array, so it stays valid for the life of the program.
std::span<const command_spec> command_table()
{
    return commands;
}

// A linear scan with an exact, case-sensitive comparison of contents. Every entry has a distinct,
// non-empty name, so at most one entry matches and the empty name matches none.
const command_spec* find_command(std::string_view name)
{
    for (const command_spec& spec : commands) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

const char* command_names()
{
    // A function-local static, built on the first call only; each later call returns the same
    // pointer.
    static const std::string names = [] {
        std::string all;
        for (size_t i = 0; i < std::size(commands); i++) {
            if (i) {
                // The last name is joined with " or " and the others with ", ". With the eleven
                // entries this gives "get, set, add, del, call, find, watch, setting, list,
                // describe or help".
                all += i + 1 == std::size(commands) ? " or " : ", ";
            }
            all += commands[i].name;
        }
        return all;
    }();
    return names.c_str();
}

void print_help(FILE* out)
{
    // program_name is the base name that main takes from argv[0].
    fprintf(out, "Usage: %s [OPTIONS] COMMAND OPERANDS...\n", program_name);
    fputs("Every operation of the data-model bus from a shell.\n"
          "\n"
          "Options (before or after the command; operands that start with '-'\n"
          "go after --):\n"
          "   -h, --help          Print this help\n"
          "   -j, --json          JSON output\n"
          "   -t, --timeout=SECS  Give up when no answer came within SECS seconds,\n"
          "                       from 1 to 86400 (default 30; watch waits for\n"
          "                       changes without end)\n"
          "   -U, --URI=URI       The endpoint: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT\n"
          "                       (default: $DMBUS_SYS_BUS, else the socket $DMBUS_SYSTEM\n"
          "                       or /var/run/dmbus_sys)\n"
          "       --version       Print the version\n"
          "\n"
          "Commands (paths as the tools print them, Example.Counter.1; an instance\n"
          "by index or by key; a VALUE @FILE is read from FILE, @- from standard input):\n",
          out);
    for (const command_spec& spec : commands) {
        std::string usage = std::string(spec.name) + " " + spec.operands;
        // The usage is padded to 34 columns so the summaries line up. The longest usage, "add
        // TEMPLATE [KEY] [NAME=VALUE...]", is exactly 34 characters; a longer one would push its
        // summary to the right.
        fprintf(out, "   %-34s %s\n", usage.c_str(), spec.summary);
    }
}

void print_command_help(FILE* out, const command_spec& spec)
{
    // Each details text already ends in a newline, so none is added after it.
    fprintf(out, "Usage: %s [OPTIONS] %s %s\n%s", program_name, spec.name, spec.operands, spec.details);
}
