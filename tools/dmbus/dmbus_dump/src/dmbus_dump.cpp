/* dmbus_dump: sends one get or find request to a bus endpoint and prints
 * the objects, notifications and errors of its reply. */

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include <cmdline.h>

#include <dmbus/dmbus.h>
#include <tvrtrace/tvrtrace.h>

#include "dmbus_dump.h"
#include "handlers.h"
#include "parse_args.h"
#include "request_setup.h"
#include "tool_output.h"

namespace {

/* A wait that keeps failing for another reason than a signal would spin
 * for ever; give up after this many in a row. */
constexpr int max_wait_failures = 10;

const char* shown(const char* text)
{
    return text ? text : "(none)";
}

/* The open-session request, when a user name is given: the main request
 * follows from its done (or cancel) handler. False when it is not under
 * way, so the main request goes out at once. */
bool open_session(dmbus_t* dmbus, peer_info_t* destination)
{
    request_t* session = request_create_openSession(appconfig.username);
    if (!session) {
        return false;
    }
    request_setDoneHandler(session, session_open_done);
    request_setCancelHandler(session, session_open_canceled);
    if (!dmbus_sendRequest(dmbus, destination, session)) {
        request_destroy(session);
        return false;
    }
    return true;
}

int run_event_loop(dmbus_t* dmbus, const char* name)
{
    llist_t list;
    llist_initialize(&list);
    llist_iterator_t* it = connection_getIterator(dmbus_connection(dmbus));
    if (it) {
        llist_append(&list, it);
    }
    int failures = 0;
    while (!exit_app) {
        fd_set readset;
        fd_set writeset;
        FD_ZERO(&readset);
        FD_ZERO(&writeset);
        int retval = connection_waitForEvents_r(&list, 0, &readset, &writeset);
        if (retval >= 0) {
            failures = 0;
            connection_handleEvents_r(&list, &readset, &writeset);
            if (tool_outputFailed(name)) {
                break;
            }
            continue;
        }
        TRACE_ERROR("Error %d (%s)", static_cast<int>(dmbus_error), error_string(dmbus_error));
        if (dmbus_error == 4 || ++failures >= max_wait_failures) {
            dump_status = DUMP_EXIT_FAILURE;
            break;
        }
    }
    llist_cleanup(&list);
    TRACE_INFO("%s stopped", name);
    return dump_status;
}

/* Steps between a connected context and the event loop; the result is the
 * exit status. */
int dump(dmbus_t* dmbus, const char* name)
{
    uri_t* uri = nullptr;
    peer_info_t* destination = connection_connect(dmbus_connection(dmbus), appconfig.uri, &uri);
    int status = DUMP_EXIT_FAILURE;
    if (!destination) {
        TRACE_ERROR("Failed to connect to %s", shown(appconfig.uri));
        cmdline_complain(name, "cannot reach %s: %s", appconfig.uri ? appconfig.uri : "the system bus",
                         error_string(dmbus_error));
    } else if (!uri_getScheme(uri) || strcmp(uri_getScheme(uri), "dmbus") != 0) {
        TRACE_ERROR("Invalid uri scheme %s", shown(uri_getScheme(uri)));
    } else {
        if (!(appconfig.app_attributes & get_updates)) {
            appconfig.attributes |= 0x800;
        }
        appconfig.attributes |= 0x2;
        const char* path = uri_getPath(uri) ? uri_getPath(uri) : "/";
        TRACE_INFO("Request attributes = 0x%8.8X", appconfig.attributes);
        TRACE_INFO("Request depth = %d", static_cast<int>(appconfig.depth));
        TRACE_INFO("Path = %s", path);
        main_request = {dmbus, destination, dump_createRequest(path)};
        if (main_request.request) {
            bool waiting = appconfig.username[0] != '\0' && open_session(dmbus, destination);
            if (waiting || send_main_request()) {
                status = run_event_loop(dmbus, name);
            }
            request_destroy(main_request.request);
            main_request.request = nullptr;
        }
    }
    uri_destroy(uri);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (!tool_standardStreams()) {
        cmdline_complain(argv[0], "cannot write the output: standard output is closed");
        return DUMP_EXIT_FAILURE;
    }
    dump_program = argv[0];
    tvrTraceOpen(argv[0], TRACE_TYPE_STDOUT);
    tvrTraceSetTimeFormat(TRACE_TIME_APP_SECONDS);
    if (parse_arguments(argc, argv) < argc) {
        tvrTraceClose();
        return tool_outputFailed(argv[0]) && usage_status == DUMP_EXIT_OK ? DUMP_EXIT_FAILURE : usage_status;
    }
    tvrTraceSetLevel(appconfig.trace_level);
    connection_initLibrary();
    int status = DUMP_EXIT_FAILURE;
    dmbus_t* dmbus = dmbus_create("dmbus_dump", 0, nullptr);
    if (!dmbus) {
        TRACE_ERROR("Failed to create dmbus object");
    } else {
        if (request_handlers_t* handlers = dmbus_getRequestHandlers(dmbus)) {
            handlers->notify = broadcastNotification_received;
        }
        connection_info_t* con = dmbus_connection(dmbus);
        connection_setSignalEventHandler(con, SIGINT, signalHandler);
        connection_setSignalEventHandler(con, SIGTERM, signalHandler);
        connection_setSignalEventHandler(con, SIGPIPE, nullptr);
        status = dump(dmbus, argv[0]);
        dmbus_destroy(dmbus);
    }
    connection_exitLibrary();
    tvrTraceClose();
    if (tool_outputFailed(argv[0])) {
        status = DUMP_EXIT_FAILURE;
    }
    return status;
}
