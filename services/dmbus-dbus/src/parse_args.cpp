/*
 * Holds the bridge's global configuration with its defaults and fills it from the command line.
 * daemon_parseArguments walks the short-option string and the long table and gives each option to
 * own_option. own_option checks and stores the bridge's own values and returns unhandled for the
 * rest. A bad value is reported through cmdline_badValue with the program name and refused. String
 * settings keep the argv pointers themselves, so argv must stay valid while appconfig is used.
 */
#include "parse_args.h"

#include "dmbus_bridge.h"

#include <dmbus_daemon/daemon.h>

#include <cmdline.h>

#include <cstdio>
#include <cstring>

// A positional initializer: its order must follow the fields of dmbus_bridge_config_t as the
// trailing comments name them. The five caller numbers are the same defaults print_help shows.
dmbus_bridge_config_t appconfig = {
    0,                 /* trace_level */
    TRACE_TYPE_SYSLOG, /* trace_output */
    nullptr,           /* dmbus_uri */
    "dmbus_bridge",    /* name */
    false,             /* foreground */
    0,                 /* priority */
    DBUS_BUS_SESSION,  /* dbus_type */
    "com.tevrano.dm",  /* dbus_service_name */
    false,             /* prefix */
    false,             /* varlist2arrayvar */
    false,             /* named_args */
    {
        32,                /* calls: the window the router gives one connection */
        1024 * 1024,       /* under_way: what the router parks of one user */
        4 * 1024 * 1024,   /* waiting */
        32 * 1024 * 1024,  /* total */
        8 * 1024 * 1024,   /* replies */
    },
    nullptr,           /* dmbus */
    nullptr,           /* system_bus */
    nullptr,           /* dbus_conn */
};

// Both long spellings map to 'f', one taking a value and one not. use-interface and use-object
// exist only as long options, and own_option has no case for them.
static const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"dmbus-uri", required_argument, nullptr, 'u'},
    {"name", required_argument, nullptr, 'n'},
    {"output", required_argument, nullptr, 'o'},
    {"forground", required_argument, nullptr, 'f'},
    /* As the help writes it. */
    {"foreground", no_argument, nullptr, 'f'},
    {"priority", required_argument, nullptr, 'p'},
    {"dbus-type", required_argument, nullptr, 't'},
    {"dbus-service-name", required_argument, nullptr, 's'},
    {"caller-calls", required_argument, nullptr, 'C'},
    {"caller-bytes", required_argument, nullptr, 'B'},
    {"caller-waiting", required_argument, nullptr, 'W'},
    {"callers-total", required_argument, nullptr, 'T'},
    {"callers-replies", required_argument, nullptr, 'R'},
    {"use-interface", no_argument, nullptr, 'i'},
    {"use-object", no_argument, nullptr, 'O'},
    {nullptr, 0, nullptr, 0},
};

// Prints the framework's common head, then the bridge's options. The defaults printed for -C to -R
// repeat appconfig's initial values, so a change to one needs the other.
void print_help(const char* appname)
{
    daemon_printHelpHead(appname, "Start a DMBUS bridge");
    printf("   -f, --foreground               Keep in foreground\n");
    printf("                                  Default: daemonize\n");
    printf("   -o, --output=stdout|syslog     Trace output destination\n");
    printf("                                  Default: stdout in foreground syslog when daemonized\n");
    printf("   -u  --dmbus-uri=URI              DMBUS address\n");
    printf("                                  Default: dmbus://ipc:[/var/run/dmbus_sys]\n");
    printf("   -n  --name=name                Connection name, used in debugging information\n");
    printf("   -p  --priority=PRIOR           Set the nice value\n");
    printf("                                  Default: 0\n");
    printf("   -t  --dbus-type=TYPE           DBus type to connect to (session | system)\n");
    printf("                                  Default: session\n");
    printf("   -s  --dbus-service-name=NAME   Service name to use when connecting to dbus\n");
    printf("                                  Default: com.tevrano.dm\n");
    printf("   -P                             Prefix object paths and interfaces with service name\n");
    printf("   -L                             Convert dmbus variant list into dbus array of variants\n");
    printf("   -N                             Use named arguments. Last argument for dbus is a array of strings "
           "with names\n");
    printf("   -C  --caller-calls=N           Calls of one D-Bus caller, and of one user, under way on the bus\n");
    printf("                                  Default: 32\n");
    printf("   -B  --caller-bytes=BYTES       Bytes of those calls (a larger call goes alone)\n");
    printf("                                  Default: 1048576\n");
    printf("   -W  --caller-waiting=BYTES     Bytes of calls of one D-Bus caller, and of one user, taken in\n");
    printf("                                  and not answered; past them a call is refused\n");
    printf("                                  Default: 4194304\n");
    printf("   -T  --callers-total=BYTES      Bytes of calls of all D-Bus callers taken in and not answered\n");
    printf("                                  Default: 33554432\n");
    printf("   -R  --callers-replies=BYTES    Bytes of replies all D-Bus callers have not taken, a share\n");
    printf("                                  each user; past it a user's calls are refused\n");
    printf("                                  Default: 8388608\n");
    printf("\n");
}

// Replaced by argv[0] in parse_arguments and used as the program name in every bad-value message.
static const char* program = "dmbus_bridge";
/* Bytes a setting may name: well within a 32-bit size_t. */
static constexpr long long kMaxBytes = 1024LL * 1024 * 1024;

/* A bound of the callers: a whole number from 1 to max. */
static bool bound_value(const char* option, const char* arg, long long max, const char* expected, size_t* out)
{
    // cmdline_number accepts whole numbers from 1 to max inclusive, and a missing argument is
    // reported as an empty value. On failure *out is left alone, so the default remains. With max
    // 65536, "-C 0" and "-C 70000" are refused and "-C 64" stores 64.
    long long value = 0;
    if (!arg || !cmdline_number(arg, 1, max, &value)) {
        cmdline_badValue(program, option, arg ? arg : "", expected);
        return false;
    }
    *out = size_t(value);
    return true;
}

/* The bridge's own options; -h, --use-interface, --use-object and errors
 * are refused (help). */
static daemon_option_result own_option(int opt, char* arg)
{
    // Each case either stores into appconfig and falls to handled, or returns refused before
    // storing anything.
    switch (opt) {
    case 't':
        // Anything but exactly "system", including a null argument, selects the session bus, so
        // "-t SYSTEM" gives the session bus.
        appconfig.dbus_type = (arg && strcmp(arg, "system") == 0) ? DBUS_BUS_SYSTEM : DBUS_BUS_SESSION;
        break;
    case 's':
        /* A unique name (":1.5") is the daemon's to give, never to ask for. */
        if (!dbus_validate_bus_name(arg, nullptr) || arg[0] == ':') {
            cmdline_badValue(program, "-s", arg, "a well-known D-Bus name such as com.tevrano.dm");
            return daemon_option_refused;
        }
        appconfig.dbus_service_name = arg;
        break;
    case 'u':
        /* An empty URI is tried as it is (and refused by the framework). */
        if (*arg && !daemon_uriValue(arg)) {
            cmdline_badValue(program, "-u", arg, "a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}");
            return daemon_option_refused;
        }
        appconfig.dmbus_uri = arg;
        break;
    case 'P':
        appconfig.prefix = true;
        break;
    case 'L':
        appconfig.varlist2arrayvar = true;
        break;
    case 'N':
        appconfig.named_args = true;
        break;
    // The value goes through a size_t temporary because bound_value writes a size_t while calls is
    // a uint32_t. The bound 65536 fits in either.
    case 'C': {
        size_t calls = 0;
        if (!bound_value("-C", arg, 65536, "a number of calls from 1 to 65536", &calls)) {
            return daemon_option_refused;
        }
        appconfig.callers.calls = uint32_t(calls);
        break;
    }
    case 'B':
        // The byte bounds are size_t fields that bound_value writes directly, and only when the
        // value is in range.
        if (!bound_value("-B", arg, kMaxBytes, "a number of bytes from 1 to 1073741824", &appconfig.callers.under_way)) {
            return daemon_option_refused;
        }
        break;
    case 'W':
        if (!bound_value("-W", arg, kMaxBytes, "a number of bytes from 1 to 1073741824", &appconfig.callers.waiting)) {
            return daemon_option_refused;
        }
        break;
    case 'T':
        if (!bound_value("-T", arg, kMaxBytes, "a number of bytes from 1 to 1073741824", &appconfig.callers.total)) {
            return daemon_option_refused;
        }
        break;
    case 'R':
        if (!bound_value("-R", arg, kMaxBytes, "a number of bytes from 1 to 1073741824", &appconfig.callers.replies)) {
            return daemon_option_refused;
        }
        break;
    // Options this switch does not know, such as h, v, f, o, n and p, go back to
    // daemon_parseArguments to decide.
    default:
        return daemon_option_unhandled;
    }
    return daemon_option_handled;
}

int parse_arguments(int argc, const char** argv)
{
    // With an empty argv, program keeps its initial name.
    if (argc > 0 && argv[0]) {
        program = argv[0];
    }
    int argsElement = 0;
    // In the short-option string a letter followed by ':' takes a value, while P, L and N are
    // plain flags. Each option is stored when met, so a later -C overrides an earlier one.
    return daemon_parseArguments(appconfig, argc, argv, "hvfo:n:p:t:s:u:PLNC:B:W:T:R:", long_options, own_option, print_help,
                                 &argsElement);
}
