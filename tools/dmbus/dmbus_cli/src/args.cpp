/*
 * Turns argv into cli_options. getopt_long reads options wherever they appear, and the first
 * non-option word picks the command's table entry. read_operands fills target, second and values
 * by that entry, and check_operands then tests the operands before anything is sent. Each helper
 * returns -1 to go on, or an exit status after its message has been said; help returns as soon as
 * its operands are read.
 */
#include "args.h"

#include <getopt.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <string_view>

#include <cmdline.h>
#include <dmbus/utils/uri.h>

#include "commands.h"
#include "operands.h"
#include "printable.h"
#include "report.h"
#include "value_files.h"

namespace {

// This is above any char value, so --version has no short form and cannot clash with getopt's
// other return values.
constexpr int opt_version = 256;

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, 'j'},
    {"timeout", required_argument, nullptr, 't'},
    {"URI", required_argument, nullptr, 'U'},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

/* The endpoint alone: the path is an operand of the command. */
bool endpoint_uri(const char* text)
{
    uri_t* uri = uri_parse(text);
    const char* path = uri_getPath(uri);
    // Only the dmbus scheme with a missing, empty or "/" path is taken; any other path is refused,
    // because the path is given as a command operand.
    bool ok = uri && uri_getScheme(uri) && strcmp(uri_getScheme(uri), "dmbus") == 0 &&
              (!path || strcmp(path, "/") == 0 || !*path);
    uri_destroy(uri);
    return ok;
}

// This returns exit_usage so that callers can return its result directly, and the message repeats
// the command's operand synopsis.
int usage_error(const command_spec& spec, const std::string& reason)
{
    say("%s: %s (usage: %s %s)", spec.name, reason.c_str(), spec.name, spec.operands);
    return exit_usage;
}

/* An operand the command cannot send: "VERB TARGET: reason". */
int operand_error(const cli_options& options, const std::string& reason)
{
    say("%s %s: %s", options.verb, printable(options.target.c_str()).c_str(), reason.c_str());
    return exit_usage;
}

/* The operands after the command, by the command's table entry. */
int read_operands(const command_spec& spec, int count, char** operands, cli_options& options)
{
    int i = 0;
    // The leading operands are required: the first goes to target and the second to second.
    if (count < spec.leading) {
        return usage_error(spec, "missing operand");
    }
    if (spec.leading > 0) {
        options.target = operands[i++];
    }
    if (spec.leading > 1) {
        options.second = operands[i++];
        options.has_second = true;
    }
    /* Optional operands: add's KEY is one without '=' before its values. */
    for (int n = 0; n < spec.optional && i < count && !(spec.values && strchr(operands[i], '=')); n++) {
        // With no leading operand, the optional one is the target; otherwise it fills second and
        // sets has_second.
        std::string& slot = spec.leading == 0 ? options.target : options.second;
        slot = operands[i++];
        options.has_second = spec.leading > 0;
    }
    for (; i < count; i++) {
        const char* eq = strchr(operands[i], '=');
        std::string text = printable(operands[i]);
        if (!spec.values) {
            return usage_error(spec, "one operand too many: '" + text + "'");
        }
        if (!eq) {
            return usage_error(spec, "'" + text + "' is no NAME=VALUE");
        }
        if (eq == operands[i]) {
            return usage_error(spec, "'" + text + "' has no NAME");
        }
        // The operand is cut at its first '=': "a=b=c" gives name "a" and value "b=c", and "a="
        // gives an empty value.
        options.values.push_back({std::string(operands[i], static_cast<size_t>(eq - operands[i])), eq + 1});
    }
    if (static_cast<int>(options.values.size()) < spec.min_values) {
        return usage_error(spec, "missing NAME=VALUE");
    }
    // A return of -1 means every operand was read.
    return -1;
}

/* Settings are trace levels, read by the host as whole numbers. */
int check_setting_values(const cli_options& options)
{
    for (const assignment& a : options.values) {
        long long level = 0;
        // The value must be a whole number from 0 to INT_MAX; anything else refuses the command
        // naming both the value and the setting.
        if (!cmdline_number(a.value.c_str(), 0, INT_MAX, &level)) {
            return operand_error(options, "invalid value " + shown(a.value) + " for " + printable(a.name.c_str()) +
                                              ": a trace level, a whole number from 0 to 2147483647");
        }
    }
    return -1;
}

/* Whatever the bus would take otherwise than it is meant is refused here,
 * before anything is sent. */
int check_operands(const command_spec& spec, cli_options& options)
{
    // The checks run in this order, so the first problem found is the one reported.
    // read_value_files runs only after every name check has passed, and fills why when it fails.
    if (spec.path) {
        if (const char* why = path_problem(options.target)) {
            return operand_error(options, why);
        }
    }
    if (options.cmd == command::find) {
        std::string why = pattern_problem(options.target);
        if (!why.empty()) {
            return operand_error(options, why);
        }
    }
    if (options.cmd == command::add && options.has_second) {
        if (const char* why = key_problem(options.second)) {
            return operand_error(options, "the key " + shown(options.second) + " " + why);
        }
    }
    if (const std::string* name = repeated_name(options.values)) {
        return operand_error(options, printable(name->c_str()) + " given twice");
    }
    std::string why;
    if (!read_value_files(options.values, why)) {
        return operand_error(options, why);
    }
    // Only the setting command has its values checked as numbers, and that check comes last, after
    // the value files have been read.
    return options.cmd == command::setting ? check_setting_values(options) : -1;
}

/* A refused long option, said as it was typed: getopt reports --json=yes
 * by the short option it stands for. NULL when word is not the option
 * refused (a short one in a cluster leaves optind at the word before). */
const char* long_option_typed(const char* word, int refused)
{
    // The buffer is static, so the returned pointer stays valid after return; each call overwrites
    // the previous message.
    static std::string said;
    // Only a word of the form --NAME counts here; "--" alone, or a word without "--", gives NULL.
    if (strncmp(word, "--", 2) != 0 || !word[2]) {
        return nullptr;
    }
    const char* eq = strchr(word, '=');
    std::string_view name(word + 2, eq ? static_cast<size_t>(eq - word - 2) : strlen(word + 2));
    // An optopt of 0 is getopt_long's report of an unknown long option, so the word is quoted just
    // as it was typed.
    if (refused == 0) {
        said = "unknown option " + printable(word) + " (an operand that starts with '-' goes after --)";
        return said.c_str();
    }
    for (const struct option* o = long_options; o->name; o++) {
        // A known long option given a value it does not take comes back with its own val in
        // optopt. Matching the typed name as a prefix also covers abbreviations, so "--js=1" is
        // reported as --json.
        if (eq && o->has_arg == no_argument && o->val == refused && std::string_view(o->name).starts_with(name)) {
            said = std::string("option --") + o->name + " takes no value";
            return said.c_str();
        }
    }
    return nullptr;
}

int help_command(const cli_options& options)
{
    // An empty target means no command was named, so the general help is printed.
    if (options.target.empty()) {
        print_help(stdout);
        return exit_ok;
    }
    const command_spec* spec = find_command(options.target);
    if (!spec) {
        say("help: no command '%s' (%s)", printable(options.target.c_str()).c_str(), command_names());
        return exit_usage;
    }
    print_command_help(stdout, *spec);
    return exit_ok;
}

} // namespace

int parse_command_line(int argc, char** argv, cli_options& options)
{
    // Setting optind to 0 makes glibc's getopt start afresh, and opterr 0 silences getopt's own
    // messages, which are said here instead.
    optind = 0;
    opterr = 0;
    bool version = false;
    for (;;) {
        /* Options may follow the command; "--" ends them, so that an
         * operand may start with '-'. */
        int c = getopt_long(argc, argv, ":hjt:U:", long_options, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'h':
            print_help(stdout);
            return exit_ok;
        case opt_version:
            version = true;
            break;
        case 'j':
            options.json = true;
            break;
        case 't': {
            long long seconds = 0;
            if (!cmdline_number(optarg, 1, 86400, &seconds)) {
                cmdline_badValue(program_name, "-t", optarg, "seconds, a whole number from 1 to 86400");
                return exit_usage;
            }
            options.time_limit = static_cast<unsigned>(seconds);
            break;
        }
        case 'U':
            if (!endpoint_uri(optarg)) {
                cmdline_badValue(program_name, "-U", optarg,
                                 "dmbus://ipc:{SOCKET} or dmbus://HOST:PORT (the path is an operand)");
                return exit_usage;
            }
            options.uri = optarg;
            break;
        case ':':
            // argv[optind - 1] is the option that lacked its value.
            say("option %s needs a value", argv[optind - 1]);
            return exit_usage;
        default:
            // For a short option inside a cluster, this word is not the refused option.
            // long_option_typed then returns NULL, and the refused option is named by optopt
            // instead.
            if (const char* typed = long_option_typed(argv[optind - 1], optopt)) {
                say("%s", typed);
            } else if (optopt) {
                say("unknown option -%c (an operand that starts with '-' goes after --)", optopt);
            } else {
                say("unknown option %s (an operand that starts with '-' goes after --)",
                    printable(argv[optind - 1]).c_str());
            }
            return exit_usage;
        }
    }
    // --version is acted on after the loop, so it counts wherever it appears, but any operand
    // beside it is a usage error.
    if (version) {
        if (optind < argc) {
            say("--version takes no operand: '%s'", printable(argv[optind]).c_str());
            return exit_usage;
        }
        printf("%s %s\n", program_name, DMBUS_CLI_VERSION);
        return exit_ok;
    }
    if (optind >= argc) {
        say("no command given (%s)", command_names());
        return exit_usage;
    }
    const command_spec* spec = find_command(argv[optind]);
    if (!spec) {
        say("unknown command '%s' (%s)", printable(argv[optind]).c_str(), command_names());
        return exit_usage;
    }
    options.cmd = spec->cmd;
    options.verb = spec->name;
    // The operands are the words after the command word: argc - optind - 1 of them, starting at
    // argv + optind + 1.
    int status = read_operands(*spec, argc - optind - 1, argv + optind + 1, options);
    if (status >= 0) {
        return status;
    }
    // help gets no further operand checks: it only needs the command name, if any.
    if (options.cmd == command::help) {
        return help_command(options);
    }
    return check_operands(*spec, options);
}
