/*
 * Reads option values, wraps getopt_long and finds the pass-on arguments. daemon_getopt records
 * which argv element held each returned option in option_element. daemon_parseArguments reads it
 * with daemon_optionElement when -a/--args stops parsing. daemon_passOnArguments then looks for
 * the marker from that element on. The help head prints the lines every daemon's help shares.
 */
#include <dmbus_daemon/daemon.h>

#include <cmdline.h>
#include <dmbus/utils/uri.h>
#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int daemon_decimal(const char* text)
{
    if (!text) {
        return 0;
    }
    // strtol stops at the first non-digit, so "12abc" gives 12; a long wider than int is clamped,
    // so "9999999999" gives INT_MAX.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

bool daemon_verboseValue(const char* program, const char* text, uint32_t* level)
{
    long long value = 0;
    // The bounds keep the value non-negative, so the uint32_t cast keeps it.
    if (!cmdline_number(text, 0, INT_MAX, &value)) {
        cmdline_badValue(program, "--verbose", text, "a trace level, a whole number from 0");
        return false;
    }
    *level = static_cast<uint32_t>(value);
    return true;
}

bool daemon_priorityValue(const char* program, const char* text, int* priority)
{
    long long value = 0;
    if (!cmdline_number(text, -20, 19, &value)) {
        cmdline_badValue(program, "-p", text, "a nice value from -20 to 19");
        return false;
    }
    *priority = static_cast<int>(value);
    return true;
}

bool daemon_uriValue(const char* text)
{
    uri_t* uri = uri_parse(text);
    // A parsed URI also needs a non-empty scheme.
    bool ok = uri && uri_getScheme(uri) && *uri_getScheme(uri);
    uri_destroy(uri);
    return ok;
}

// This state is shared between daemon_getopt and daemon_optionElement, so only one parse can run
// at a time.
static int option_element = 0;

int daemon_getopt(int argc, const char** argv, const char* shortopts, const struct option* longopts,
                  bool restart)
{
    if (restart) {
        optind = 0; /* glibc: full re-initialisation */
    }
    // Right after a restart optind is 0, which is taken as 1, the first element after the program
    // name.
    int before = optind < 1 ? 1 : optind;
    /* -v tells its short form by a null optarg; not every getopt clears it
     * for an option without a value. */
    optarg = nullptr;
    int opt = getopt_long(argc, const_cast<char**>(argv), shortopts, longopts, nullptr);
    /* A short option inside a cluster leaves optind on that cluster; an
     * option that ends its element moves optind past it. */
    option_element = (optind == before) ? optind : optind - 1;
    return opt;
}

int daemon_optionElement(void)
{
    return option_element;
}

int daemon_passOnArguments(int argc, char** argv, int from, char*** vec)
{
    *vec = nullptr;
    // A from of 0 means no -a/--args option was seen.
    if (from <= 0 || !argv) {
        return 0;
    }
    for (int i = from; i < argc; i++) {
        if (!argv[i]) {
            break;
        }
        std::string_view arg(argv[i]);
        // For example, with argv {prog, -f, -a, x, y} and from 2, vec points at "x" and 5-2-1
        // gives a count of 2.
        if (arg == "--args" || arg == "-a") {
            *vec = &argv[i + 1];
            // A marker in the last element gives a count of 0; its successor, argv[argc], is
            // traced as empty.
            const char* first = argv[i + 1] ? argv[i + 1] : "";
            TRACE_INFO("Plugin arguments start at index %d (%s)", i + 1, first);
            return argc - i - 1;
        }
    }
    // Without a marker, vec stays NULL and the count is 0.
    return 0;
}

void daemon_printHelpHead(const char* appname, const char* purpose)
{
    printf("\n");
    // A null appname or purpose prints as empty text.
    printf("Usage: %s [OPTIONS] \n", appname ? appname : "");
    printf("%s\n", purpose ? purpose : "");
    printf("\n");
    printf("Mandatory arguments to long options are mandatory for short options too.\n");
    printf("\nOPTIONS\n");
    printf("   -h, --help                     Print this help\n");
    printf("   -v, --verbose[=level]          Increase the debug output level\n");
}
