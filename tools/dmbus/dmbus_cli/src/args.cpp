#include "args.h"

#include <getopt.h>
#include <string.h>

#include <iterator>
#include <string>

#include <cmdline.h>
#include <dmbus/utils/uri.h>

#include "report.h"

namespace {

/* What each command takes: its leading operands, whether the next operand
 * without '=' is an optional one (add's KEY), and how many NAME=VALUE
 * operands follow. */
struct command_spec {
    const char* name;
    command cmd;
    const char* operands;
    int leading;
    bool optional_key;
    int min_values;
    bool values;
};

constexpr command_spec commands[] = {
    {"get", command::get, "PATH", 1, false, 0, false},
    {"set", command::set, "PATH NAME=VALUE...", 1, false, 1, true},
    {"add", command::add, "TEMPLATE [KEY] [NAME=VALUE...]", 1, true, 0, true},
    {"del", command::del, "PATH", 1, false, 0, false},
    {"call", command::call, "PATH FUNCTION [ARG=VALUE...]", 2, false, 0, true},
    {"find", command::find, "PATTERN", 1, false, 0, false},
    {"watch", command::watch, "PATH", 1, false, 0, false},
    {"setting", command::setting, "NAME KEY=VALUE...", 1, false, 1, true},
};

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, 'j'},
    {"URI", required_argument, nullptr, 'U'},
    {nullptr, 0, nullptr, 0},
};

/* The endpoint alone: the path is an operand of the command. */
bool endpoint_uri(const char* text)
{
    uri_t* uri = uri_parse(text);
    const char* path = uri_getPath(uri);
    bool ok = uri && uri_getScheme(uri) && strcmp(uri_getScheme(uri), "dmbus") == 0 &&
              (!path || strcmp(path, "/") == 0 || !*path);
    uri_destroy(uri);
    return ok;
}

int usage_error(const command_spec& spec, const std::string& reason)
{
    say("%s: %s (usage: %s %s)", spec.name, reason.c_str(), spec.name, spec.operands);
    return exit_usage;
}

const command_spec* find_command(const char* name)
{
    for (const command_spec& spec : commands) {
        if (strcmp(spec.name, name) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

/* The operands after the command, by the command's table entry. */
int read_operands(const command_spec& spec, int count, char** operands, cli_options& options)
{
    int i = 0;
    if (count < spec.leading) {
        return usage_error(spec, "missing operand");
    }
    options.target = operands[i++];
    if (spec.leading > 1) {
        options.second = operands[i++];
        options.has_second = true;
    }
    if (spec.optional_key && i < count && !strchr(operands[i], '=')) {
        options.second = operands[i++];
        options.has_second = true;
    }
    for (; i < count; i++) {
        const char* eq = strchr(operands[i], '=');
        if (!spec.values) {
            return usage_error(spec, std::string("one operand too many: '") + operands[i] + "'");
        }
        if (!eq) {
            return usage_error(spec, std::string("'") + operands[i] + "' is no NAME=VALUE");
        }
        if (eq == operands[i]) {
            return usage_error(spec, std::string("'") + operands[i] + "' has no NAME");
        }
        options.values.push_back({std::string(operands[i], static_cast<size_t>(eq - operands[i])), eq + 1});
    }
    if (static_cast<int>(options.values.size()) < spec.min_values) {
        return usage_error(spec, "missing NAME=VALUE");
    }
    return -1;
}

} // namespace

void print_help(FILE* out)
{
    fprintf(out, "Usage: %s [OPTIONS] COMMAND OPERANDS...\n", program_name);
    fputs("Every operation of the data-model bus from a shell.\n"
          "\n"
          "Options:\n"
          "   -h, --help          Print this help\n"
          "   -j, --json          JSON output\n"
          "   -U, --URI=URI       The endpoint: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT\n"
          "                       (default: $DMBUS_SYS_BUS, else the socket $DMBUS_SYSTEM\n"
          "                       or /var/run/dmbus_sys)\n"
          "\n"
          "Commands (paths as the tools print them, Example.Counter.1; an instance\n"
          "by index or by key):\n"
          "   get PATH                           the object and everything below it\n"
          "   set PATH NAME=VALUE...             change parameters\n"
          "   add TEMPLATE [KEY] [NAME=VALUE...] add an instance, print its path\n"
          "   del PATH                           delete an instance\n"
          "   call PATH FUNCTION [ARG=VALUE...]  call a function, print its result\n"
          "   find PATTERN                       the objects whose path matches\n"
          "   watch PATH                         print changes until stopped\n"
          "   setting NAME KEY=VALUE...          send host NAME settings (TraceLevel=N)\n",
          out);
}

int parse_command_line(int argc, char** argv, cli_options& options)
{
    optind = 0;
    opterr = 0;
    for (;;) {
        /* "+": the options end at the command, so operands may start with '-'. */
        int c = getopt_long(argc, argv, "+:hjU:", long_options, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'h':
            print_help(stdout);
            return exit_ok;
        case 'j':
            options.json = true;
            break;
        case 'U':
            if (!endpoint_uri(optarg)) {
                cmdline_badValue(program_name, "-U", optarg,
                                 "dmbus://ipc:{SOCKET} or dmbus://HOST:PORT (the path is an operand)");
                return exit_usage;
            }
            options.uri = optarg;
            break;
        case ':':
            say("option %s needs a value", argv[optind - 1]);
            return exit_usage;
        default:
            if (optopt) {
                say("unknown option -%c", optopt);
            } else {
                say("unknown option %s", argv[optind - 1]);
            }
            return exit_usage;
        }
    }
    if (optind >= argc) {
        say("no command given (get, set, add, del, call, find, watch or setting)");
        return exit_usage;
    }
    const command_spec* spec = find_command(argv[optind]);
    if (!spec) {
        say("unknown command '%s' (get, set, add, del, call, find, watch or setting)", argv[optind]);
        return exit_usage;
    }
    options.cmd = spec->cmd;
    options.verb = spec->name;
    return read_operands(*spec, argc - optind - 1, argv + optind + 1, options);
}
