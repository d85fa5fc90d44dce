/*
 * Maps the command line onto appconfig and clients. daemon_parseArguments walks the options using
 * the short-option string and the long_options table. It hands -u, -s, -C and -R to own_option;
 * every other option goes to daemon_listenOption. It records the -a marker in args_option, which
 * main reads through parse_argsOption. program holds argv[0] for error messages.
 */
#include "parse_args.h"

#include "dmbus_client.h"

#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>

#include <cmdline.h>

#include <cstdio>

// Each long name maps to its short letter. The all-zero entry ends the table, as getopt_long
// requires.
static const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"uri", required_argument, nullptr, 'u'},
    {"name", required_argument, nullptr, 'n'},
    {"sofile", required_argument, nullptr, 's'},
    {"output", required_argument, nullptr, 'o'},
    {"foreground", required_argument, nullptr, 'f'},
    {"certificate", required_argument, nullptr, 'C'},
    {"root", required_argument, nullptr, 'R'},
    {"args", no_argument, nullptr, 'a'},
    {"priority", required_argument, nullptr, 'p'},
    {"user-connections", required_argument, nullptr, 'U'},
    {"connections", required_argument, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
};

// Written by daemon_parseArguments through the pointer at 575, and read later by main through
// parse_argsOption.
static int args_option = 0;

void print_help(const char* appname)
{
    daemon_printHelpHead(appname, "Start a DMBUS client");
    printf("   -f, --foreground               Keep in foreground\n");
    printf("   -o, --output=stdout|syslog     Trace output destination\n");
    printf("   -n  --name=name                Connection name, used in debugging information\n");
    printf("   -u  --uri=uri                  URI of bus or plugin to connect to\n");
    printf("   -s  --sofile=name              Filename of shared object to load (multiple of this option can be specified)\n");
    printf("   -C  --certificate=file         File containing certificate and certificate chain (PEM format)\n");
    printf("   -R  --root=file                File containing trusted root certificate(s) (PEM format)\n");
    printf("   -a  --args                     Start of arguments that has to be passed to the client(s)\n");
    printf("\n");
}

// The name used in error messages; parse_arguments replaces it with argv[0] when there is one.
static const char* program = "dmbus_client";

// Stores the argument pointers as given. Only a non-empty -u that is not a bus URI is refused.
static daemon_option_result own_option(int opt, char* arg)
{
    switch (opt) {
    case 'u':
        /* The empty text is the default: the chain goes on to the next route. */
        if (*arg && !daemon_uriValue(arg)) {
            cmdline_badValue(program, "-u", arg, "a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}");
            return daemon_option_refused;
        }
        appconfig.uri = arg;
        return daemon_option_handled;
    case 's':
        // Each -s is appended to clients in order, so the modules load in command-line order;
        // appconfig.sofile keeps only the last one.
        appconfig.sofile = arg;
        string_list_append(&clients, string_list_iterator_createFromChar(arg));
        return daemon_option_handled;
    case 'C':
        appconfig.certificate = arg;
        return daemon_option_handled;
    case 'R':
        appconfig.ca = arg;
        return daemon_option_handled;
    default: /* -U, -T; -h, unknown options and missing values */
        return daemon_listenOption(program, opt, arg);
    }
}

int parse_arguments(int argc, const char** argv)
{
    // Guards against argc 0 or a null argv[0], keeping the default name.
    if (argc > 0 && argv[0]) {
        program = argv[0];
    }
    // Letters followed by a colon take a value. The host's own options go to own_option, and -h
    // prints print_help.
    return daemon_parseArguments(appconfig, argc, argv, "hvfo:n:u:s:aC:R:p:U:T:", long_options, own_option, print_help,
                                 &args_option);
}

int parse_argsOption(void)
{
    return args_option;
}
