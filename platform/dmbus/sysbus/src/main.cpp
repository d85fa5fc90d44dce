// dmbus_sysbus: the system bus every bus process connects to.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tvrtrace/tvrtrace.h>

#include <cmdline.h>
#include <program_limits.h>
#include <dmbus/dm/frame.h>
#include <dmbus/sl/connection.h>
#include <dmbus/utils/error.h>

#include "heap_release.h"
#include "listen_dir.h"
#include "options.h"
#include "pidfile.h"
#include "router.h"

namespace {

bool stopRequested = false;

void onStopSignal(int signo)
{
    TRACE_NOTICE("Signal %d: stopping", signo);
    stopRequested = true;
}

const char* socketPath()
{
    const char* path = std::getenv(DMBUS_ENV_SYSTEM);
    if (path)
        return path;
    TRACE_INFO("env DMBUS_SYSTEM not found, using default system bus");
    return DMBUS_DEFAULT_SYSTEM_PATH;
}

int runLoop(connection_info_t* con, const sysbus::Router& router)
{
    sysbus::HeapRelease heap;
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    // A wait that keeps failing for another reason than a signal would spin.
    int failures = 0;
    int rc = 0;
    while (!stopRequested) {
        // No descriptor sets: the loop knows its ready peers, and filling
        // sets nobody reads costs every wait.
        if (connection_waitForEvents_r(&list, 0, nullptr, nullptr) < 0) {
            if (dmbus_error == EINTR)
                continue;
            TRACE_ERROR("Error %d (%s)", int(dmbus_error), error_string(dmbus_error));
            if (++failures >= 100) {
                rc = -1;
                break;
            }
            continue;
        }
        failures = 0;
        connection_handleEvents_r(&list, nullptr, nullptr);
        heap.afterPass(router.peerCount());
    }
    llist_cleanup(&list);
    return rc;
}

// Removes the socket file only while it is still the one this process made.
struct SocketFile {
    const char* path = nullptr;
    ino_t ino = 0;
    dev_t dev = 0;
    void remember(const char* p)
    {
        struct stat st;
        if (::stat(p, &st) == 0) {
            path = p;
            ino = st.st_ino;
            dev = st.st_dev;
        } else {
            TRACE_ERROR("Cannot read the status of %s (%m): it stays when the router stops", p);
        }
    }
    void remove() const
    {
        struct stat st;
        if (path && ::stat(path, &st) == 0 && st.st_ino == ino && st.st_dev == dev)
            ::unlink(path);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    sysbus::Options opts;
    if (sysbus::parseOptions(argc, argv, opts) < 0)
        return -1;
    tvrTraceOpen("dmbus_sysbus", opts.traceOutput);
    tvrTraceSetLevel(opts.traceLevel);

    const char* path = socketPath();
    sysbus::PidFile pidFile;
    if (!opts.foreground && !pidFile.claim("/var/run/dmbus_sysbus.pid")) {
        tvrTraceClose();
        return -1;
    }
    program_raiseDescriptorLimit();
    connection_initLibrary();
    connection_info_t* con = connection_create();
    if (!con) {
        TRACE_ERROR("Failed to create connection object");
        cmdline_complain("dmbus_sysbus", "cannot create the connection object: %s", error_string(dmbus_error));
        connection_exitLibrary();
        tvrTraceClose();
        return -1;
    }
    int rc = -1;
    SocketFile socketFile;
    {
        sysbus::Router router(con);
        router.setLimits({opts.bufferBudget, opts.frameTimeoutMs});
        router.setStallTimeout(opts.stallTimeoutMs);
        router.setRouterLimits({opts.userConnections, opts.userSubscriptions, opts.clientCap});
        // Signals first: a stop that comes as soon as the socket is there
        // still ends the loop cleanly.
        connection_setSignalEventHandler(con, SIGINT, onStopSignal);
        connection_setSignalEventHandler(con, SIGTERM, onStopSignal);
        connection_setSignalEventHandler(con, SIGPIPE, nullptr);
        bool attached = router.attach();
        std::string unsafe = opts.anyDirectory ? std::string() : sysbus::othersCanReplace(path);
        if (!unsafe.empty()) {
            std::printf("dmbus sysbus failed to initialize\n");
            std::fflush(stdout);
            TRACE_ERROR("Not listening on %s: %s", path, unsafe.c_str());
            cmdline_complain("dmbus_sysbus",
                             "not listening on %s: %s, so another user could listen there in its place "
                             "(-W to listen anyway)",
                             path, unsafe.c_str());
        } else if (attached && router.listen(path)) {
            // Every local process may connect: what it may do is decided by
            // the access lists of the servers, on the uid stamped here.
            if (::chmod(path, 0666) < 0)
                TRACE_WARNING("Failed to open %s to every user (%m)", path);
            socketFile.remember(path);
            TRACE_INFO("dmbus_sysbus initialized");
            if (!opts.foreground) {
                TRACE_INFO("daemonize dmbus sysbus");
                if (daemon(1, 0) < 0)
                    TRACE_ERROR("Failed to daemonize (%m)");
                pidFile.write();
            }
            TRACE_INFO("Started");
            router.measureDescriptors();
            rc = runLoop(con, router);
            TRACE_INFO("Stopping");
        } else {
            std::printf("dmbus sysbus failed to initialize\n");
            std::fflush(stdout);
            TRACE_ERROR("dmbus sysbus failed to initialize");
            // Said whatever the trace level: the trace may go to a syslog
            // nobody reads.
            cmdline_complain("dmbus_sysbus", "cannot %s %s: %s (not started; add -f -v for the trace)",
                             attached ? "listen on" : "set up the loop for", path, error_string(dmbus_error));
        }
    }
    connection_destroy(con);
    socketFile.remove();
    pidFile.release();
    connection_exitLibrary();
    TRACE_INFO("Exit dmbus_sysbus");
    tvrTraceClose();
    return rc;
}
