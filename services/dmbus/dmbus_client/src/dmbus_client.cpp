/*
 * Hosts loadable modules on a bus client. main parses the arguments into appconfig and clients,
 * and daemon_begin sets up tracing and the final name. main claims the pid file when asked to,
 * passes the arguments after -a on to the modules, and initializes the context, the system bus,
 * the modules and the signals. It then runs the event loop through daemon_runStop, with the
 * cleanup as the stop step. The five extern "C" globals have default visibility, so modules loaded
 * with dlopen can reach them. Each failure path undoes what came before it: cleanup, then the pid
 * file, then the trace.
 */
#include "dmbus_client.h"

#include "parse_args.h"

#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>
#include <program_limits.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
// Defaults until parse_arguments overwrites them. exit_app is the flag the signal handler sets and
// the event loop is given.
__attribute__((visibility("default"))) client_config_t appconfig = {
    0,                 /* trace_level */
    TRACE_TYPE_SYSLOG, /* trace_output */
    "dmbus_client",    /* name */
    "",                /* uri */
    "",                /* sofile */
    false,             /* foreground */
    0,                 /* client_argc */
    nullptr,           /* client_argv */
    nullptr,           /* certificate */
    nullptr,           /* ca */
    0,                 /* priority */
    {nullptr, nullptr}, /* connections */
    nullptr,           /* dmbus */
    nullptr,           /* system_bus */
    false,             /* exit_app */
};
// The paths given with -s, one per option, in order; filled while the arguments are parsed.
__attribute__((visibility("default"))) string_list_t clients = {nullptr, nullptr};
__attribute__((visibility("default"))) void* sofile_handle = nullptr;
__attribute__((visibility("default"))) char* heapuri = nullptr;
// A non-zero value set by a module replaces the loop's result in main's return.
__attribute__((visibility("default"))) int client_exit_status = 0;
}

/* The routines below share their names with a module's entry points; they
 * stay internal (static, and the program exports only the five globals
 * above) so a module's call of its own entry point never lands here. */

static void dmbus_client_signalHandler(int signo)
{
    // Sets only the exit flag passed to daemon_eventLoop at 252, so the loop ends itself.
    TRACE_NOTICE("Signal event handler called");
    appconfig.exit_app = true;
}

static int dmbus_client_eventloop(void)
{
    return daemon_eventLoop(appconfig.name, &appconfig.connections, dmbus_connection(appconfig.dmbus),
                            &appconfig.exit_app, false);
}

// destroyContext is false once modules have started, because the later cleanup must stop them
// first. It always returns false, so callers can return its result.
static bool dmbus_client_failed(bool destroyContext)
{
    if (destroyContext && appconfig.dmbus) {
        dmbus_destroy(appconfig.dmbus);
        appconfig.dmbus = nullptr;
    }
    // The same failure goes to stdout (flushed), to the trace, and to daemon_sayStartFailure.
    printf("dmbus client (%s) failed to initialize\n", appconfig.name);
    fflush(stdout);
    TRACE_ERROR("dmbus client (%s) failed to initialize", appconfig.name);
    daemon_sayStartFailure(appconfig.name, "failed to initialize");
    return false;
}

// daemon_daemonize comes after every step that can fail, so a start failure returns false before
// it runs.
static bool dmbus_client_initialize(void)
{
    connection_initLibrary();
    llist_initialize(&appconfig.connections);
    appconfig.dmbus = daemon_createContext(appconfig.name, appconfig.client_argc, appconfig.client_argv);
    if (!appconfig.dmbus) {
        return dmbus_client_failed(true);
    }
    dmbus_setClientConfig(appconfig.dmbus, &appconfig);
    daemon_limitListeners(appconfig.dmbus);
    if (!daemon_setDefaultFormat(&appconfig.dmbus)) {
        return dmbus_client_failed(true);
    }

    // Returns nothing. Having no bus does not stop the start: it connects again on a timer.
    dmbus_client_connect_system();
    object_aclSet(datamodel_root(dmbus_datamodel(appconfig.dmbus)), ACL_EVERYBODY,
                  acl_read_value | acl_read | acl_write);
    if (!dmbus_client_loadModules(appconfig.dmbus)) {
        /* The started modules still use the context: the cleanup stops
         * them before it destroys it. */
        return dmbus_client_failed(false);
    }
    daemon_setSignalEvents(dmbus_connection(appconfig.dmbus), dmbus_client_signalHandler);

    TRACE_INFO("dmbus_client initialized");
    daemon_daemonize(appconfig.foreground, "daemonize dmbus client", TRACE_LEVEL_ERROR);
    return true;
}

// Serves both as the cleanup after a failed start and as daemon_runStop's stop step, so it copes
// with a null context. Reconnecting stops first and the modules' cleanup runs while the context
// still lives. The modules are closed only after the context is destroyed.
static void dmbus_client_cleanup(void)
{
    dmbus_client_stopReconnecting();
    dmbus_client_stopModules();
    llist_cleanup(&appconfig.connections);
    if (appconfig.dmbus) {
        dmbus_destroy(appconfig.dmbus);
        appconfig.dmbus = nullptr;
    }
    appconfig.system_bus = nullptr;
    dmbus_client_unloadModules();
    string_list_clear(&clients);
    connection_exitLibrary();
    std::free(heapuri);
    heapuri = nullptr;
}

int main(int argc, char* argv[])
{
    // Must come before parsing, because each -s appends to this list.
    string_list_initialize(&clients);
    if (parse_arguments(argc, const_cast<const char**>(argv)) < 0) {
        string_list_clear(&clients);
        return -1;
    }
    // Returns true only for a named daemon in the background, and may replace an empty name with
    // argv[0].
    bool createPid = daemon_begin(&appconfig.name, appconfig.trace_output, appconfig.trace_level,
                                  appconfig.foreground, argv[0]);
    if (createPid && !daemon_claimPidfile(appconfig.name)) {
        tvrTraceClose();
        return -1;
    }
    program_raiseDescriptorLimit();
    // The arguments after -a, as the parser recorded them, become the modules' argc and argv.
    appconfig.client_argc = daemon_passOnArguments(argc, argv, parse_argsOption(), &appconfig.client_argv);

    if (!dmbus_client_initialize()) {
        dmbus_client_cleanup();
        // Releases the pid file claimed at 324 before the process exits with -1.
        daemon_releasePidfile();
        tvrTraceClose();
        return -1;
    }
    // Modules stop before the pid file goes (their cleanup may save).
    int retval = daemon_runStop(appconfig.name, appconfig.priority, createPid, dmbus_client_eventloop,
                                dmbus_client_cleanup);
    tvrTraceClose();
    return client_exit_status != 0 ? client_exit_status : retval;
}
