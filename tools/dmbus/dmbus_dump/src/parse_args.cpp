/*
 * Parses the command line into the global appconfig record and sets usage_status for the caller.
 * getopt_long walks the option table: flag options OR bits into appconfig.attributes or
 * appconfig.app_attributes, and valued options are checked by read_number, dmbus_uri or the -F
 * comparison. Any rejected value goes through bad_value, which prints the help and makes
 * parse_arguments return 0. The long-only options are recognised by their index in long_options,
 * so the enum and the table must stay in step.
 */
#include "parse_args.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include <cmdline.h>
#include <dmbus/utils/uri.h>
#include <tvrtrace/tvrtrace.h>

// The initializer follows the field order of application_config_t and gives the same defaults as
// application_config_initialize, so the global is usable before that function runs.
application_config_t appconfig = {0, nullptr, 0xFFFFFFFFu, 0, 0, "", "", ""};
// Reset to DUMP_EXIT_OK at the start of each parse_arguments call; it is set to DUMP_EXIT_USAGE
// wherever help is printed because of an error.
int usage_status = DUMP_EXIT_OK;

namespace {

/* Long-only options are told apart by their place in the table. */
enum { opt_plugins = 4, opt_parameters = 6, opt_username = 8 };

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"URI", required_argument, nullptr, 'U'},
    {"depth", required_argument, nullptr, 'D'},
    {"plugins", required_argument, nullptr, 0},
    {"silent", no_argument, nullptr, 'S'},
    {"parameters", required_argument, nullptr, 0},
    {"format", required_argument, nullptr, 'F'},
    {"username", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

/* A whole decimal number from min to UINT32_MAX, or false; -1 reads as
 * UINT32_MAX (the unlimited depth). */
bool read_number(const char* text, long long min, uint32_t* value)
{
    // cmdline_number writes a long long checked against min and 0xFFFFFFFF; the narrowing cast
    // then turns -1 into 4294967295, e.g. "-D -1" yields the same depth as the default.
    long long n = 0;
    if (!cmdline_number(text, min, 0xFFFFFFFFll, &n)) {
        return false;
    }
    *value = static_cast<uint32_t>(n);
    return true;
}

/* A URI the tool can connect with: it parses, and names the dmbus scheme. */
bool dmbus_uri(const char* text)
{
    // The parsed URI is only inspected and then released; appconfig.uri keeps the original argv
    // text, not the parsed form.
    uri_t* uri = uri_parse(text);
    bool ok = uri && uri_getScheme(uri) && strcmp(uri_getScheme(uri), "dmbus") == 0;
    uri_destroy(uri);
    return ok;
}

/* A value the option cannot take is a usage error like a missing one. */
int bad_value(const char* name, const char* option, const char* value, const char* expected)
{
    // Returns 0 so that callers can write "return bad_value(...)" and parse_arguments reports the
    // same result as for -h, with usage_status telling them apart.
    cmdline_badValue(name, option, value, expected);
    usage_status = DUMP_EXIT_USAGE;
    print_help(name);
    return 0;
}

} // namespace

void application_config_initialize(application_config_t* config)
{
    // A null record is ignored rather than treated as an error.
    if (!config) {
        return;
    }
    config->trace_level = 0;
    config->uri = nullptr;
    config->depth = 0xFFFFFFFFu;
    config->attributes = 0;
    config->app_attributes = 0;
    config->parameters = "";
    config->username = "";
    config->password = "";
}

void print_help(const char* name)
{
    puts("");
    printf("Usage: %s [OPTIONS]\n", name);
    puts("Print notification messages from a 'dmbus' enabled application");
    puts("");
    puts("Mandatory arguments to long options are mandatory for short options too.");
    puts("   -h, --help                     Print this help");
    puts("   -v, --verbose[=level]          Increase the debug output level");
    puts("   -U, --URI=dmbus uri              Sets the destination uri");
    puts("   -D  --depth=DEPTH              The depth is counted from the path given or from the root if no path is specified");
    puts("                                  If this option is omitted the depth is unlimited");
    puts("   -S  --silent                   Only print timing information");
    puts("       --parameters=P1,P2,...     Comma seperated list of parameter names");
    puts("   -F  --format=SIMPLE|DECORATED  Output format (default = SIMPLE)");
    puts("   -p                             Parameter changed notifications");
    puts("   -a                             Object added notifications");
    puts("   -d                             Object deleted notifications");
    puts("   -c                             Custom notifications");
    puts("   -n                             Notifications only, do not get the initial objects and values");
    puts("   -u                             Receive object updates, when this flag is set, objects will be send after each notification");
    puts("   -P                             Retrieve parameters and values");
    puts("   -T                             Retrieve template info");
    puts("   -C                             Retrieve children");
    puts("   -I                             Retrieve instances");
    puts("   -o                             Reply objects in hierarchical order (experimental)");
    puts("       --username                 User name (for debugging only)");
    puts("");
    puts("If all of the 'p','a','d','c' flags are omitted, the objects are retrieved and printed,");
    printf("%s will stop after all data is recieved\n", name);
    puts("If 'n' flag is specified without any of the 'p','a','d','c' flags, no output is generated.");
    puts("If all of the 'P', 'T', 'C', 'I' flags are omitted, all parameters, children and instances");
    puts("will be retrieved, but no template info");
    puts("");
}

int parse_arguments(int argc, char** argv)
{
    usage_status = DUMP_EXIT_OK;
    // Falls back to a fixed tool name when argv or argv[0] is missing, so the help text always has
    // something to print.
    const char* name = (argc > 0 && argv && argv[0]) ? argv[0] : "dmbus_dump";
    optind = 0; /* a full reset of getopt, so the parser can run again */
    for (;;) {
        int index = -1;
        // -v has no colon here, so the short form never carries a value; -O takes a value but has
        // no case, so it ends in the default branch as a usage error.
        int c = getopt_long(argc, argv, "hvU:O:D:SF:padcnuPTCIo", long_options, &index);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'h':
            print_help(name);
            return 0;
        case 'v': {
            // The bare -v adds 100; --verbose=N adds N instead, and repeated options accumulate,
            // e.g. -v -v gives 200.
            uint32_t level = 100;
            if (optarg && !read_number(optarg, 0, &level)) {
                return bad_value(name, "--verbose", optarg, "a trace level, a whole number from 0");
            }
            appconfig.trace_level += level;
            break;
        }
        case 'U':
            if (!dmbus_uri(optarg)) {
                return bad_value(name, "-U", optarg, "dmbus://ipc:{SOCKET}/PATH or dmbus://HOST:PORT/PATH");
            }
            appconfig.uri = optarg;
            break;
        case 'D':
            if (!read_number(optarg, -1, &appconfig.depth)) {
                return bad_value(name, "-D", optarg, "a whole number from -1 (no limit)");
            }
            break;
        case 'S':
            appconfig.app_attributes |= no_output;
            break;
        case 'F':
            // The later -F wins: "-F DECORATED -F SIMPLE" clears the bit again and ends in simple
            // output.
            if (std::string_view(optarg) == "DECORATED") {
                appconfig.app_attributes |= decorated_output;
            } else if (std::string_view(optarg) == "SIMPLE") {
                appconfig.app_attributes &= ~static_cast<uint32_t>(decorated_output);
            } else {
                return bad_value(name, "-F", optarg, "SIMPLE or DECORATED");
            }
            break;
        case 'p':
            // Each of these flags only ORs its request bit into attributes; repeating a flag
            // changes nothing, and no flag is ever cleared.
            appconfig.attributes |= 0x40;
            break;
        case 'a':
            appconfig.attributes |= 0x80;
            break;
        case 'd':
            appconfig.attributes |= 0x100;
            break;
        case 'c':
            appconfig.attributes |= 0x200;
            break;
        case 'n':
            appconfig.attributes |= 0x400;
            break;
        case 'u':
            appconfig.app_attributes |= get_updates;
            break;
        case 'P':
            appconfig.attributes |= 0x4;
            break;
        case 'T':
            appconfig.attributes |= 0x20;
            break;
        case 'C':
            appconfig.attributes |= 0x8;
            break;
        case 'I':
            appconfig.attributes |= 0x10;
            break;
        case 'o':
            appconfig.attributes |= 0x20000;
            break;
        case 0:
            if (index == opt_parameters) {
                appconfig.parameters = optarg;
            } else if (index == opt_username) {
                appconfig.username = optarg;
            }
            /* opt_plugins: accepted and ignored */
            break;
        // Also reached when getopt_long reports '?' or ':'; getopt_long has already printed its
        // own message before the help text follows.
        default: /* -O, an unknown option or a missing value */
            usage_status = DUMP_EXIT_USAGE;
            print_help(name);
            return 0;
        }
    }
    // Leftover positional arguments are a usage error, but optind is still returned; it is below
    // argc, which tells the caller to stop.
    if (optind < argc) {
        usage_status = DUMP_EXIT_USAGE;
        print_help(name);
    }
    TRACE_INFO("Parsing arguments done, optind = %d", optind);
    return optind;
}
