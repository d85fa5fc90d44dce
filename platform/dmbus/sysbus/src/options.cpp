#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sysbus {

static void help(const char* argv0)
{
    std::printf(
        "Usage: %s [OPTION]...\n"
        "System bus of the data-model bus: routes each request to the process that\n"
        "serves the first element of its path and relays the replies and notifications.\n"
        "\n"
        "   -h  --help                  Print this help\n"
        "   -v  --verbose=level         Raise the trace level (by 100 for -v)\n"
        "   -f  --foreground            Stay in the foreground, trace to stdout\n"
        "   -o  --output=syslog|stdout  Trace output\n"
        "   -b  --buffer-budget=MiB     Input and output all peers may hold together (64)\n"
        "   -t  --frame-timeout=ms      Time a peer has to complete a started frame (5000)\n"
        "   -s  --stall-timeout=ms      Time a client may leave its answers unread (10000)\n"
        "\n"
        "The socket is $DMBUS_SYSTEM, else /var/run/dmbus_sys.\n",
        argv0);
}

static uint32_t decimal(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value < 0)
        return 0;
    return value > INT_MAX ? uint32_t(INT_MAX) : uint32_t(value);
}

int parseOptions(int argc, char** argv, Options& opts)
{
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"verbose", required_argument, nullptr, 'V'},
        {"foreground", no_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"buffer-budget", required_argument, nullptr, 'b'},
        {"frame-timeout", required_argument, nullptr, 't'},
        {"stall-timeout", required_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;
    const char* argv0 = argc > 0 && argv[0] ? argv[0] : "dmbus_sysbus";
    int opt;
    while ((opt = getopt_long(argc, argv, "hvfo:b:t:s:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'v':
            opts.traceLevel += 100;
            break;
        case 'V':
            opts.traceLevel += decimal(optarg);
            break;
        case 'f':
            opts.foreground = true;
            opts.traceOutput = TRACE_TYPE_STDOUT;
            break;
        case 'o':
            if (std::strcmp(optarg, "syslog") == 0)
                opts.traceOutput = TRACE_TYPE_SYSLOG;
            else if (std::strcmp(optarg, "stdout") == 0)
                opts.traceOutput = TRACE_TYPE_STDOUT;
            break;
        case 'b':
            opts.bufferBudget = size_t(std::min<uint64_t>(decimal(optarg), SIZE_MAX >> 20)) << 20;
            break;
        case 't':
            opts.frameTimeoutMs = decimal(optarg);
            break;
        case 's':
            opts.stallTimeoutMs = decimal(optarg);
            break;
        default:
            help(argv0);
            return -1;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv0, argv[optind]);
        help(argv0);
        return -1;
    }
    return 0;
}

}  // namespace sysbus
