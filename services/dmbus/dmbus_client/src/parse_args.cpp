#include "parse_args.h"

#include "dmbus_client.h"

#include <dmbus_daemon/daemon.h>

#include <getopt.h>

#include <cstdio>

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
    {nullptr, 0, nullptr, 0},
};

static int args_option = 0;

void print_help(const char* appname)
{
    printf("\n");
    printf("Usage: %s [OPTIONS] \n", appname ? appname : "");
    printf("Start a DMBUS client\n");
    printf("\n");
    printf("Mandatory arguments to long options are mandatory for short options too.\n");
    printf("\nOPTIONS\n");
    printf("   -h, --help                     Print this help\n");
    printf("   -v, --verbose[=level]          Increase the debug output level\n");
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

int parse_arguments(int argc, const char** argv)
{
    args_option = 0;
    bool restart = true;
    int opt;
    while ((opt = daemon_getopt(argc, argv, "hvfo:n:u:s:aC:R:p:", long_options, restart)) != -1) {
        restart = false;
        switch (daemon_commonOption(appconfig, opt, optarg)) {
        case daemon_option_handled:
            continue;
        case daemon_option_args:
            args_option = daemon_optionElement();
            return 0;
        case daemon_option_unhandled:
            break;
        }
        switch (opt) {
        case 'u':
            appconfig.uri = optarg;
            break;
        case 's':
            appconfig.sofile = optarg;
            string_list_append(&clients, string_list_iterator_createFromChar(optarg));
            break;
        case 'C':
            appconfig.certificate = optarg;
            break;
        case 'R':
            appconfig.ca = optarg;
            break;
        default: /* -h, unknown options and missing values */
            print_help(argv[0]);
            return -1;
        }
    }
    return 0;
}

int parse_argsOption(void)
{
    return args_option;
}
