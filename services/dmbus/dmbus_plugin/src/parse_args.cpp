/*
 * Parses the command line into appconfig. daemon_parseArguments walks the options, hands each one
 * to own_option and records where the -a pass-on marker was. own_option checks a value before
 * storing the argv pointer itself, and passes any option it does not own to daemon_listenOption.
 * Once parsing succeeds, complete() checks the one rule that spans two options: -A and -P come
 * together.
 */
#include "parse_args.h"

#include "dmbus_plugin.h"

#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>

#include <cmdline.h>

#include <cstdio>

// The all-zero entry ends the table, as getopt_long requires. --args takes no value because it
// only marks where the plug-in's arguments start.
static const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"ipc", required_argument, nullptr, 'I'},
    {"tcp_address", required_argument, nullptr, 'A'},
    {"tcp_port", required_argument, nullptr, 'P'},
    {"name", required_argument, nullptr, 'n'},
    {"namespace", required_argument, nullptr, 'N'},
    {"config", required_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"forground", required_argument, nullptr, 'f'},
    {"priority", required_argument, nullptr, 'p'},
    {"args", no_argument, nullptr, 'a'},
    {"user-connections", required_argument, nullptr, 'U'},
    {"connections", required_argument, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
};

// Filled through the pointer handed to daemon_parseArguments; it stays 0 when no marker was given.
static int args_option = 0;

void print_help(const char* appname)
{
    daemon_printHelpHead(appname, "Start a DMBUS plugin");
    printf("   -f, --foreground               Keep in foreground\n");
    printf("   -o, --output=stdout|syslog     Trace output destination\n");
    printf("   -I  --ipc=name                 IPC listen socket name\n");
    printf("   -A  --tcp_address=address      TCP listen socket address\n");
    printf("   -P  --tcp_port=port            TCP listen socket port\n");
    printf("   -n  --name=name                Connection name, used in debugging information\n");
    printf("   -N  --namespace=name           Namespace\n");
    printf("   -c  --config=file              File containing data model definition\n");
    printf("   -p  --priority=PRIOR           Set the nice value\n");
    daemon_printListenHelp();
    printf("   -a  --args                     Start of arguments that has to be passed to the plugin\n");
    printf("\n");
}

// Used as the prefix of every complaint; parse_arguments replaces it with argv[0] whenever one is
// present.
static const char* program = "dmbus_plugin";

static daemon_option_result refused(const char* option, const char* value, const char* expected)
{
    cmdline_badValue(program, option, value, expected);
    return daemon_option_refused;
}

// Each checked value is stored only after it passes, so a refused -I, -A or -P leaves the field
// empty.
static daemon_option_result own_option(int opt, char* arg)
{
    switch (opt) {
    case 'I':
        if (!cmdline_parentDirectory(arg)) {
            return refused("-I", arg, "a socket path in an existing directory");
        }
        appconfig.ipc_socket_name = arg;
        return daemon_option_handled;
    case 'A':
        if (!cmdline_address(arg)) {
            return refused("-A", arg, "an IP address or a host name that resolves");
        }
        appconfig.tcp_address = arg;
        return daemon_option_handled;
    case 'P':
        if (!cmdline_port(arg, false, nullptr)) {
            return refused("-P", arg, "a port number from 1 to 65535");
        }
        appconfig.tcp_port = arg;
        return daemon_option_handled;
    case 'N':
        appconfig.ns = arg;
        return daemon_option_handled;
    case 'c':
        appconfig.configfile = arg;
        return daemon_option_handled;
    default: /* -U, -T; -h, -F, unknown options and missing values */
        return daemon_listenOption(program, opt, arg);
    }
}

/* What no single option can tell: half a TCP address would open no
 * socket without a word, so it is refused. */
static bool complete(void)
{
    if (!*appconfig.tcp_address != !*appconfig.tcp_port) {
        cmdline_complain(program, "%s", *appconfig.tcp_port ? "-P needs -A (the address to listen on)"
                                                           : "-A needs -P (the port to listen on)");
        return false;
    }
    return true;
}

int parse_arguments(int argc, const char** argv)
{
    if (argc > 0 && argv[0]) {
        program = argv[0];
    }
    // A colon after a letter means that option takes a value, for example "I:" for the IPC socket
    // name.
    int result = daemon_parseArguments(appconfig, argc, argv, "hvfo:I:A:P:F:n:N:c:ap:U:T:", long_options, own_option,
                                       print_help, &args_option);
    // complete() runs only when parsing went on (0), so the help text or an option error gets no
    // second complaint.
    if (result == 0 && !complete()) {
        return -1;
    }
    return result;
}

int parse_argsOption(void)
{
    return args_option;
}
