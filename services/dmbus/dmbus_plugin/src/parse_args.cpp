#include "parse_args.h"

#include "dmbus_plugin.h"

#include <dmbus_daemon/daemon.h>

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
    printf("   -a  --args                     Start of arguments that has to be passed to the plugin\n");
    printf("\n");
}

static bool own_option(int opt, char* arg)
{
    switch (opt) {
    case 'I':
        appconfig.ipc_socket_name = arg;
        return true;
    case 'A':
        appconfig.tcp_address = arg;
        return true;
    case 'P':
        appconfig.tcp_port = arg;
        return true;
    case 'N':
        appconfig.ns = arg;
        return true;
    case 'c':
        appconfig.configfile = arg;
        return true;
    default: /* -h, -F, unknown options and missing values */
        return false;
    }
}

int parse_arguments(int argc, const char** argv)
{
    return daemon_parseArguments(appconfig, argc, argv, "hvfo:I:A:P:F:n:N:c:ap:", long_options, own_option,
                                 print_help, &args_option);
}

int parse_argsOption(void)
{
    return args_option;
}
