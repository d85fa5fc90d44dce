#include "parse_args.h"

#include "dmbus_plugin.h"

#include <dmbus_daemon/daemon.h>

#include <getopt.h>

#include <cstdio>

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
    {nullptr, 0, nullptr, 0},
};

static int args_option = 0;

void print_help(const char* appname)
{
    printf("\n");
    printf("Usage: %s [OPTIONS] \n", appname ? appname : "");
    printf("Start a DMBUS plugin\n");
    printf("\n");
    printf("Mandatory arguments to long options are mandatory for short options too.\n");
    printf("\nOPTIONS\n");
    printf("   -h, --help                     Print this help\n");
    printf("   -v, --verbose[=level]          Increase the debug output level\n");
    printf("   -f, --foreground               Keep in foreground\n");
    printf("   -o, --output=stdout|syslog     Trace output destination\n");
    printf("   -I  --ipc=name                 IPC listen socket name\n");
    printf("   -A  --tcp_address=address      TCP listen socket address\n");
    printf("   -P  --tcp_port=port            TCP listen socket port\n");
    printf("   -n  --name=name                Connection name, used in debugging information\n");
    printf("   -N  --namespace=name           Namespace\n");
    printf("   -c  --config=file              File containing data model definition\n");
    printf("   -p  --priority=PRIOR           Set the nice value\n");
    printf("   -a  --args                     Start of arguments that has to be passed to the plugin\n");
    printf("\n");
}

int parse_arguments(int argc, const char** argv)
{
    args_option = 0;
    bool restart = true;
    int opt;
    while ((opt = daemon_getopt(argc, argv, "hvfo:I:A:P:F:n:N:c:ap:", long_options, restart)) != -1) {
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
        case 'I':
            appconfig.ipc_socket_name = optarg;
            break;
        case 'A':
            appconfig.tcp_address = optarg;
            break;
        case 'P':
            appconfig.tcp_port = optarg;
            break;
        case 'N':
            appconfig.ns = optarg;
            break;
        case 'c':
            appconfig.configfile = optarg;
            break;
        default: /* -h, -F, unknown options and missing values */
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
