/*
 * Parses the router's command line into an Options value with getopt_long, one field per option,
 * applied in the order given. Numbers are checked against a per-option ceiling, and MiB values are
 * shifted into bytes. An unknown option, a missing argument or a leftover operand prints the usage
 * text and returns -1. A bad number prints only the one-line complaint. Fields that no option
 * names keep the values the caller's Options started with.
 */
#include "options.h"

#include <cmdline.h>
#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sysbus {

// A budget past what any gateway holds is a typo (1 TiB), and past what
// size_t counts in bytes an overflow.
constexpr long long kMaxBudgetMiB = std::min<long long>(1 << 20, SIZE_MAX >> 20);

static void help(const char* argv0)
{
    // The defaults in parentheses match the initial values in Options, so a change to either needs
    // the other.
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
        "   -c  --client-cap=MiB        Answers that may wait for one client (24)\n"
        "   -u  --user-connections=N    Connections one user may have, root aside (256)\n"
        "   -S  --user-subscriptions=N  Subscriptions one user may have, root aside (512)\n"
        "   -W  --any-directory         Listen even where other users can write\n"
        "\n"
        "The socket is $DMBUS_SYSTEM, else /var/run/dmbus_sys.\n",
        argv0);
}

// A whole number from 0 to max, or the option's one line on stderr.
static bool number(const char* argv0, const char* option, const char* text, long long max, const char* expected,
                   long long& out)
{
    if (cmdline_number(text, 0, max, &out))
        return true;
    cmdline_badValue(argv0, option, text, expected);
    return false;
}

int parseOptions(int argc, char** argv, Options& opts)
{
    // Long --verbose maps to 'V', which takes a level, while short -v adds a fixed 100. 'V' is not
    // in the short string, so -V falls to the default case.
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"verbose", required_argument, nullptr, 'V'},
        {"foreground", no_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"buffer-budget", required_argument, nullptr, 'b'},
        {"frame-timeout", required_argument, nullptr, 't'},
        {"stall-timeout", required_argument, nullptr, 's'},
        {"client-cap", required_argument, nullptr, 'c'},
        {"user-connections", required_argument, nullptr, 'u'},
        {"user-subscriptions", required_argument, nullptr, 'S'},
        {"any-directory", no_argument, nullptr, 'W'},
        {nullptr, 0, nullptr, 0},
    };
    // Zero rather than 1 makes glibc's getopt reinitialize fully, so a second call parses from the
    // start.
    optind = 0;
    // When argc is 0 or argv[0] is null, the messages still name the program.
    const char* argv0 = argc > 0 && argv[0] ? argv[0] : "dmbus_sysbus";
    int opt;
    long long value = 0;
    while ((opt = getopt_long(argc, argv, "hvfo:b:t:s:c:u:S:W", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'v':
            // Repeats add up: -vv gives 200, and -v --verbose=50 gives 150.
            opts.traceLevel += 100;
            break;
        case 'V':
            if (!number(argv0, "--verbose", optarg, INT_MAX, "a trace level, a whole number from 0", value))
                return -1;
            opts.traceLevel += uint32_t(value);
            break;
        case 'f':
            opts.foreground = true;
            // Options apply in order: "-o syslog -f" traces to stdout, while "-f -o syslog" keeps
            // the foreground but traces to syslog.
            opts.traceOutput = TRACE_TYPE_STDOUT;
            break;
        case 'o':
            // Any other word leaves the trace output as it was.
            if (std::strcmp(optarg, "syslog") == 0)
                opts.traceOutput = TRACE_TYPE_SYSLOG;
            else if (std::strcmp(optarg, "stdout") == 0)
                opts.traceOutput = TRACE_TYPE_STDOUT;
            break;
        case 'b':
            if (!number(argv0, "-b", optarg, kMaxBudgetMiB, "MiB, a whole number from 0 (no limit)", value))
                return -1;
            // kMaxBudgetMiB bounds value, so the shift cannot overflow size_t; -b 64 gives
            // 67108864 bytes, and 0 means no limit.
            opts.bufferBudget = size_t(value) << 20;
            break;
        case 't':
            if (!number(argv0, "-t", optarg, INT_MAX, "milliseconds from 0 (no limit)", value))
                return -1;
            // INT_MAX is the ceiling, so the value always fits in uint32_t.
            opts.frameTimeoutMs = uint32_t(value);
            break;
        case 's':
            if (!number(argv0, "-s", optarg, INT_MAX, "milliseconds from 0 (no limit)", value))
                return -1;
            opts.stallTimeoutMs = uint32_t(value);
            break;
        case 'c':
            if (!number(argv0, "-c", optarg, kMaxBudgetMiB, "MiB, a whole number from 0 (no limit)", value))
                return -1;
            opts.clientCap = size_t(value) << 20;
            break;
        case 'u':
            if (!number(argv0, "-u", optarg, INT_MAX, "a number of connections from 0 (no limit)", value))
                return -1;
            opts.userConnections = size_t(value);
            break;
        case 'S':
            if (!number(argv0, "-S", optarg, INT_MAX, "a number of subscriptions from 0 (no limit)", value))
                return -1;
            opts.userSubscriptions = size_t(value);
            break;
        case 'W':
            opts.anyDirectory = true;
            break;
        // Covers -h/--help, which has no case of its own, and the '?' getopt_long returns for an
        // unknown option or a missing argument.
        default:
            help(argv0);
            return -1;
        }
    }
    // glibc's getopt_long moves operands behind the options, so any operand, wherever it stood, is
    // caught here.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv0, argv[optind]);
        help(argv0);
        return -1;
    }
    return 0;
}

}  // namespace sysbus
