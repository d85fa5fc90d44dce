/* The bounds of a host's own listen sockets: -U and -T, applied to its
 * context (dmbus_setListenLimits). */
#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>

#include <cmdline.h>

#include <climits>
#include <cstdio>

// This file-wide record starts at the compiled defaults, is changed by daemon_listenOption and is
// read by daemon_limitListeners, so options must be parsed before the limits are applied.
static dmbus_listen_limits_t listen_limits = {DMBUS_LISTEN_PER_PRINCIPAL, DMBUS_LISTEN_TOTAL, "-U", "-T"};

daemon_option_result daemon_listenOption(const char* program, int opt, const char* arg)
{
    long long value = 0;
    switch (opt) {
    case 'U':
        // -U accepts 0, meaning no limit; the upper bound INT_MAX keeps the uint32_t cast exact.
        if (!cmdline_number(arg, 0, INT_MAX, &value)) {
            cmdline_badValue(program, "-U", arg, "a number of connections from 0 (no limit)");
            return daemon_option_refused;
        }
        listen_limits.per_principal = static_cast<uint32_t>(value);
        return daemon_option_handled;
    case 'T':
        // -T starts at 1, so a total of 0 is refused with its line on stderr.
        if (!cmdline_number(arg, 1, INT_MAX, &value)) {
            cmdline_badValue(program, "-T", arg, "a number of connections from 1");
            return daemon_option_refused;
        }
        listen_limits.total = static_cast<uint32_t>(value);
        return daemon_option_handled;
    default:
        return daemon_option_unhandled;
    }
}

void daemon_printListenHelp(void)
{
    // The help shows the compiled defaults, not values already set by -U or -T.
    printf("   -U  --user-connections=N       Connections one user or address may have at the listen sockets\n"
           "                                  (%d; 0: no limit; root and the host's own user aside)\n",
           DMBUS_LISTEN_PER_PRINCIPAL);
    printf("   -T  --connections=N            Connections at the listen sockets together (%d; never past\n"
           "                                  the descriptor limit less a quarter of it, 64 at most)\n",
           DMBUS_LISTEN_TOTAL);
}

bool daemon_limitListeners(dmbus_t* dmbus)
{
    // This passes the record as it stands: called before parsing, it applies the defaults.
    return dmbus_setListenLimits(dmbus, &listen_limits);
}
