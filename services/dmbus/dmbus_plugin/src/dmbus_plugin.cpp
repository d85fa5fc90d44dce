/*
 * Runs a dmbus plug-in host: main parses the command line into the exported appconfig record, then
 * builds a bus context, connects to the system bus, opens any listen sockets asked for and loads
 * the data model definition. It then installs the signal and notify handlers, announces the
 * application and goes to the background. Only after all that does it run the event loop until the
 * signal handler sets exit_app. appconfig and exit_app are the state every routine shares. Any
 * failed step goes through dmbus_plugin_failed, and cleanup always runs before the pid file is
 * released.
 */
#include "dmbus_plugin.h"

#include "parse_args.h"

#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>
#include <dmbus/dm/odl.h>
#include <program_limits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
// The initialisers follow the field order of plugin_config_t. Each empty string means "not given",
// and the code tests this with *field, never with a null check.
__attribute__((visibility("default"))) plugin_config_t appconfig = {
    0,                 /* trace_level */
    TRACE_TYPE_SYSLOG, /* trace_output */
    "",                /* ipc_socket_name */
    "",                /* tcp_address */
    "",                /* tcp_port */
    "dmbus_plugin",    /* name */
    "",                /* ns */
    "",                /* configfile */
    false,             /* foreground */
    0,                 /* plugin_argc */
    nullptr,           /* plugin_argv */
    nullptr,           /* certificate */
    nullptr,           /* ca */
    0,                 /* priority */
    nullptr,           /* dmbus */
    nullptr,           /* system_bus */
};
}

// Set by the signal handler, and read by the event loop and by the announcement's wait for a
// verdict, so either of them stops on SIGTERM.
static bool exit_app = false;

/* The routines below share their names with a plug-in's entry points; they
 * stay internal (static, and the program exports appconfig alone) so a
 * plug-in's call of its own entry point never lands here. */

static void dmbus_plugin_signalHandler(int signo)
{
    TRACE_NOTICE("Signal event handler called");
    // Only the flag is set here; the loop that reads exit_app does the actual stopping.
    exit_app = true;
}

static int dmbus_plugin_eventloop(void)
{
    llist_t connections;
    llist_initialize(&connections);
    // The connection list starts out empty each time the loop is entered.
    return daemon_eventLoop(appconfig.name, &connections, dmbus_connection(appconfig.dmbus), &exit_app,
                            true);
}

static void dmbus_plugin_connect_system(void)
{
    // This can leave system_bus null; initialize accepts that only when the host has a listen
    // socket of its own.
    appconfig.system_bus = daemon_connectSystemRoute(appconfig.dmbus, std::getenv(DMBUS_ENV_SYS_BUS));
}

static bool dmbus_plugin_notifyHandler(dmbus_t* dmbus, peer_info_t* from, notification_t* notification)
{
    /* The framework gets a lost system bus back as a new peer. */
    appconfig.system_bus = dmbus_systemBus(dmbus, false);
    // Verdicts go to dmbus_plugin_refused, change-setting notifications to
    // dmbus_plugin_changeSetting, and every other type is ignored. All three paths return true.
    if (notification_type(notification) == notify_application_verdict) {
        dmbus_plugin_refused(dmbus, from, notification);
        return true;
    }
    if (notification_type(notification) != notify_application_change_setting) {
        return true;
    }
    dmbus_plugin_changeSetting(dmbus, from, notification);
    return true;
}

// Returns false so that callers can write "return dmbus_plugin_failed()". The context is nulled
// after it is destroyed, so the later cleanup stops no context twice.
static bool dmbus_plugin_failed(void)
{
    if (appconfig.dmbus) {
        dmbus_destroy(appconfig.dmbus);
        appconfig.dmbus = nullptr;
    }
    printf("dmbus plugin (%s) failed to initialize\n", appconfig.name);
    fflush(stdout);
    TRACE_ERROR("dmbus plugin (%s) failed to initialize", appconfig.name);
    daemon_sayStartFailure(appconfig.name, "failed to initialize");
    return false;
}

/* A listen socket the operator asked for and cannot have fails the start. */
static bool dmbus_plugin_listen(void)
{
    connection_info_t* con = dmbus_connection(appconfig.dmbus);
    // An empty name means no IPC socket was asked for. It is then skipped and does not fail the
    // start.
    if (*appconfig.ipc_socket_name) {
        TRACE_INFO("Start listening on IPC socket %s", appconfig.ipc_socket_name);
        if (!connection_listenOnIPC(con, appconfig.ipc_socket_name)) {
            TRACE_ERROR("Failed to listen on IPC socket %s", appconfig.ipc_socket_name);
            daemon_failedBecause("cannot listen on %s: %s", appconfig.ipc_socket_name, error_string(dmbus_error));
            return false;
        }
    }
    // TCP listens only when both halves are set; parse_args already refuses one without the other.
    if (*appconfig.tcp_address && *appconfig.tcp_port) {
        TRACE_INFO("Start listening on TCP socket %s:%s", appconfig.tcp_address, appconfig.tcp_port);
        if (!connection_listenOnTCP(con, appconfig.tcp_address, appconfig.tcp_port, 0)) {
            TRACE_ERROR("Failed to listen on TCP socket %s:%s", appconfig.tcp_address, appconfig.tcp_port);
            daemon_failedBecause("cannot listen on TCP %s port %s: %s", appconfig.tcp_address, appconfig.tcp_port,
                                 error_string(dmbus_error));
            return false;
        }
    }
    return true;
}

static bool dmbus_plugin_loadDefinition(void)
{
    // No -c option means no definition to load, and that counts as success.
    if (!*appconfig.configfile) {
        return true;
    }
    const char* prefix = std::getenv("DMBUS_PREFIX_PATH");
    if (!prefix) {
        prefix = "";
    }
    TRACE_INFO("Loading object definition file %s%s", prefix, appconfig.configfile);
    datamodel_t* dm = dmbus_datamodel(appconfig.dmbus);
    if (!datamodel_loadDefinition(dm, appconfig.configfile)) {
        TRACE_ERROR("Failed to load data model definition from file %s%s", prefix, appconfig.configfile);
        const char* why = datamodel_definitionError(dm);
        // The datamodel's own reason is preferred; dmbus_error is used only when it gives none.
        daemon_failedBecause("cannot load the definition %s: %s", appconfig.configfile,
                             why ? why : error_string(dmbus_error));
        return false;
    }
    TRACE_INFO("Data model definition loaded");
    return true;
}

static bool dmbus_plugin_initialize(void)
{
    connection_enableSSL(false);
    connection_initLibrary();
    // The pass-on arguments collected in main reach the context here, so main must fill
    // plugin_argc and plugin_argv first.
    appconfig.dmbus = daemon_createContext(appconfig.name, appconfig.plugin_argc, appconfig.plugin_argv);
    if (!appconfig.dmbus) {
        return dmbus_plugin_failed();
    }
    dmbus_setPluginConfig(appconfig.dmbus, &appconfig);
    daemon_limitListeners(appconfig.dmbus);
    if (!daemon_setDefaultFormat(&appconfig.dmbus)) {
        return dmbus_plugin_failed();
    }

    // The system bus is connected before loading the definition and announcing, so both can use
    // appconfig.system_bus.
    dmbus_plugin_connect_system();
    if (!dmbus_plugin_listen() || !dmbus_plugin_loadDefinition()) {
        return dmbus_plugin_failed();
    }
    daemon_setSignalEvents(dmbus_connection(appconfig.dmbus), dmbus_plugin_signalHandler);
    if (!dmbus_setNotifyHandler(appconfig.dmbus, dmbus_plugin_notifyHandler)) {
        TRACE_ERROR("Failed to set notify handler");
        daemon_failedBecause("cannot set the notify handler: %s", error_string(dmbus_error));
        return dmbus_plugin_failed();
    }
    // Example: with no -I and no -A/-P, listening is false. If the system bus connection also
    // failed, the start stops, quoting the daemon's earlier failure reason.
    bool listening = *appconfig.ipc_socket_name || (*appconfig.tcp_address && *appconfig.tcp_port);
    if (!listening && !appconfig.system_bus) {
        TRACE_ERROR("No listen sockets available or no connection to the system bus, stop");
        std::string bus = daemon_failureReason();
        daemon_failedBecause("%s, and no listen socket of its own (-I, -A and -P)", bus.c_str());
        return dmbus_plugin_failed();
    }

    TRACE_INFO("dmbus_plugin initialized");
    /* Announced before going to the background, so that a host the system
     * bus refuses says so to whoever started it, and fails. A failure to
     * build the notification keeps the context: the cleanup says goodbye
     * on it. */
    switch (dmbus_plugin_announce(&exit_app)) {
    case announce_failed:
        return false;
    case announce_refused:
        return dmbus_plugin_failed();
    case announce_done:
        break;
    }
    // Daemonizing comes last, so every failure above is still reported in the foreground.
    daemon_daemonize(appconfig.foreground, "daemonize dmbus plugin", TRACE_LEVEL_ERROR);
    return true;
}

static void dmbus_plugin_cleanup(void)
{
    if (appconfig.dmbus) {
        // The context's current system-bus peer replaces the stored one, so the goodbye goes over
        // the latest connection. After a failed start the context is null and the old value stays.
        appconfig.system_bus = dmbus_systemBus(appconfig.dmbus, false);
    }
    daemon_stopContext(&appconfig.dmbus, appconfig.system_bus, appconfig.name);
    appconfig.system_bus = nullptr;
}

int main(int argc, char* argv[])
{
    // A -1 here ends the program with status 255 before any daemon state exists.
    if (parse_arguments(argc, const_cast<const char**>(argv)) < 0) {
        return -1;
    }
    bool createPid = daemon_begin(&appconfig.name, appconfig.trace_output, appconfig.trace_level,
                                  appconfig.foreground, argv[0]);
    // If the pid file cannot be claimed, the trace is closed and the program exits with -1.
    if (createPid && !daemon_claimPidfile(appconfig.name)) {
        tvrTraceClose();
        return -1;
    }
    program_raiseDescriptorLimit();
    // Only the arguments after the -a marker that parse_argsOption reports are kept for the
    // plug-in. Zero of them is a valid result.
    appconfig.plugin_argc = daemon_passOnArguments(argc, argv, parse_argsOption(), &appconfig.plugin_argv);

    // A failed start still runs cleanup, then releases the pid file. The -1 exit is seen as status
    // 255.
    if (!dmbus_plugin_initialize()) {
        dmbus_plugin_cleanup();
        daemon_releasePidfile();
        tvrTraceClose();
        return -1;
    }
    // The plug-in's cleanup may save what is pending: the pid file goes only
    // after it, so that whoever waits for it to go finds the files written.
    int retval = daemon_runStop(appconfig.name, appconfig.priority, createPid, dmbus_plugin_eventloop,
                                dmbus_plugin_cleanup);
    TRACE_INFO("Exit %s", appconfig.name);
    tvrTraceClose();
    return retval;
}
