/* dmbus_bridge: D-Bus services see bus objects as D-Bus objects, and bus
 * clients call D-Bus methods and follow D-Bus signals, through one process
 * with one event loop. */
#include "dmbus_bridge.h"

#include "dbus_callers.h"
#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dmbus_interface.h"
#include "parse_args.h"

#include <dmbus_daemon/daemon.h>

bool exit_app = false;

static void dmbus_bridge_signalHandler(int)
{
    TRACE_NOTICE("Signal event handler called");
    exit_app = true;
}

/* Opens the trace and names the process; whether a pid file is due. */
static bool dmbus_bridge_setAppName(char* argv0)
{
    return daemon_begin(&appconfig.name, appconfig.trace_output, appconfig.trace_level, appconfig.foreground, argv0);
}

static void dmbus_bridge_failed(void)
{
    if (appconfig.dmbus) {
        dmbus_destroy(appconfig.dmbus);
        appconfig.dmbus = nullptr;
    }
    connection_exitLibrary();
}

static int dmbus_bridge_init(void)
{
    if (!dmbus_create_ctx()) {
        TRACE_ERROR("Failed to create dmbus context");
        dmbus_bridge_failed();
        return -1;
    }
    if (!dmbus_connect()) {
        TRACE_ERROR("Failed to connect or create listen sockets");
        dmbus_bridge_failed();
        return -1;
    }
    if (!dbus_init()) {
        TRACE_ERROR("Failed to initialize dbus");
        dmbus_bridge_failed();
        return -1;
    }
    daemon_setSignalEvents(dmbus_connection(appconfig.dmbus), dmbus_bridge_signalHandler);
    TRACE_INFO("dmbus_bridge initialized");
    daemon_daemonize(appconfig.foreground, "daemonize dmbus bridge", TRACE_LEVEL_WARNING);
    if (!dmbus_send_start_notification()) {
        TRACE_ERROR("Failed to send start notification");
        /* D-Bus's watches are peers of the context: close it first. */
        dbus_cleanup();
        dmbus_bridge_failed();
        return -1;
    }
    return 0;
}

/* Nice value, then the pid file when one is due. */
static void dmbus_bridge_createPid(bool createPid, daemon_pidfile_t* pidfile)
{
    pid_t pid = daemon_setNice(int(appconfig.priority));
    if (createPid) {
        daemon_pidfileCreate(pidfile, appconfig.name, pid);
    }
}

static void dmbus_bridge_pass(daemon_pass_t step)
{
    switch (step) {
    case daemon_pass_wait: TRACE_INFO("Wait for events"); break;
    case daemon_pass_handle: TRACE_INFO("Handle events"); break;
    case daemon_pass_done:
        /* What the watches read in this pass is dispatched before the next wait. */
        dbus_empty_queue();
        dbus_callers_serve();
        dbus_dmbus_give_back();
        break;
    }
}

static int dmbus_bridge_eventloop(void)
{
    llist_t connections;
    llist_initialize(&connections);
    int result = daemon_eventLoopPass(appconfig.name, &connections, dmbus_connection(appconfig.dmbus), &exit_app,
                                      true, dmbus_bridge_pass);
    /* A loop that gave up, or a lost D-Bus, is no clean stop. */
    return (result < 0 || dbus_connection_lost()) ? -1 : 0;
}

static void dmbus_bridge_cleanup(void)
{
    dbus_cleanup();
    dmbus_cleanup_ctx();
    dbus_shutdown();
}

int main(int argc, char* argv[])
{
    if (parse_arguments(argc, const_cast<const char**>(argv)) < 0) {
        return -1;
    }
    bool pidDue = dmbus_bridge_setAppName(argv[0]);
    int status = -1;
    if (dmbus_bridge_init() == 0) {
        daemon_pidfile_t pidfile{};
        dmbus_bridge_createPid(pidDue, &pidfile);
        TRACE_INFO("Started");
        status = dmbus_bridge_eventloop();
        TRACE_INFO("Stopping");
        dmbus_bridge_cleanup();
        /* The bridge removes its pid file after its cleanup. */
        if (pidDue) {
            daemon_pidfileRemove(&pidfile);
        }
    } else {
        daemon_sayStartFailure(appconfig.name, "failed to initialize");
    }
    TRACE_INFO("Exit %s", appconfig.name);
    tvrTraceClose();
    return status;
}
