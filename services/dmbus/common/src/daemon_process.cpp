#include <dmbus_daemon/daemon.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

void daemon_openTrace(const char* name, tvr_trace_type output, uint32_t level)
{
    tvrTraceOpen(name ? name : "", output);
    tvrTraceSetLevel(level);
}

void daemon_setProcessName(char* argv0, const char* name)
{
    if (!name || !*name) {
        return;
    }
    char buffer[16];
    std::strncpy(buffer, name, sizeof(buffer) - 1);
    buffer[sizeof(buffer) - 1] = '\0';
    if (argv0) {
        /* In place: pads with NULs up to argv[0]'s own length, never past. */
        std::strncpy(argv0, buffer, std::strlen(argv0));
    }
    if (prctl(PR_SET_NAME, buffer, 0, 0, 0) != 0) {
        TRACE_ERROR("unable to change name: %m");
    }
}

void daemon_daemonize(bool foreground, const char* what, int failureLevel)
{
    if (foreground) {
        return;
    }
    TRACE_INFO("%s", what);
    if (daemon(1, 0) == -1) {
        if (failureLevel == TRACE_LEVEL_WARNING) {
            TRACE_WARNING("Failed to daemonize (%m)");
        } else {
            TRACE_ERROR("Failed to daemonize (%m)");
        }
    }
}

pid_t daemon_setNice(int priority)
{
    pid_t pid = getpid();
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) == -1) {
        TRACE_ERROR("Failed to set nice level %m");
    }
    return pid;
}

static void heapSetup()
{
#if defined(__GLIBC__)
    /* A large message's blocks (its frame, the decoded value, the copies a
     * notification or a converter makes) are otherwise mapped afresh and
     * their pages faulted in one by one: under a flood of large sets most
     * of a host's time went there, while every other request waited. Served
     * from the heap and not trimmed at each free, the pages are reused; the
     * loop gives them back once it has gone a second without a large
     * message. 16 MiB is the largest threshold glibc takes on 32-bit. */
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

bool daemon_begin(const char** name, tvr_trace_type output, uint32_t level, bool foreground, char* argv0)
{
    heapSetup();
    daemon_openTrace(*name, output, level);
    daemon_setProcessName(argv0, *name);
    if (!*name || !**name) {
        /* Unnamed: known by the program path as invoked; no pid file. */
        *name = argv0 ? argv0 : "";
        return false;
    }
    return !foreground;
}

/* The pid file a host claimed before it started. */
static daemon_pidfile_t claimed{};

bool daemon_claimPidfile(const char* name)
{
    return daemon_pidfileLock(&claimed, name);
}

void daemon_releasePidfile(void)
{
    daemon_pidfileRemove(&claimed);
}

int daemon_run(const char* name, int priority, bool createPid, int (*loop)(void))
{
    return daemon_runStop(name, priority, createPid, loop, nullptr);
}

int daemon_runStop(const char* name, int priority, bool createPid, int (*loop)(void), void (*stop)(void))
{
    daemon_pidfile_t& pidfile = claimed;
    pid_t pid = daemon_setNice(priority);
    if (createPid) {
        daemon_pidfileCreate(&pidfile, name, pid);
    }
    TRACE_INFO("Started");
    int retval = loop();
    TRACE_INFO("Stopping");
    if (stop) {
        stop();
    }
    if (createPid) {
        daemon_pidfileRemove(&pidfile);
    }
    return retval;
}
