#include <dmbus_daemon/daemon.h>

#include <cmdline.h>

#include <cstdarg>
#include <cstdio>

/* Trace lines may be filtered out or go to a syslog nobody runs; this line
 * is for the operator at the terminal that started the daemon. */
static char reason[512];

void daemon_failedBecause(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(reason, sizeof reason, format, ap);
    va_end(ap);
}

const char* daemon_failureReason(void)
{
    return reason;
}

void daemon_sayStartFailure(const char* name, const char* fallback)
{
    cmdline_complain(name, "%s (not started; add -f -v for the trace)", *reason ? reason : fallback);
    reason[0] = '\0';
}
