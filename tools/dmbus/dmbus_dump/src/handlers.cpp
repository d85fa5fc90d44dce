/*
 * Holds the dump tool's run state and the framework callbacks that carry one request to its end.
 * send_main_request attaches the reply, done and cancel handlers and stamps the start time.
 * Replies go through handle_reply_items, which counts objects and parameters and prints them
 * unless output is off. The run ends when print_summary sets exit_app, which happens after a done
 * request that is not watching or after a cancel, or when the signal handler sets it. Here
 * dump_status only moves from OK to FAILURE, and answered separates a cancel after some reply from
 * a cancel before any.
 */
#include "handlers.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <cmdline.h>

#include <tvrtrace/tvrtrace.h>

#include "dmbus_dump.h"
#include "dump_print.h"
#include "printable.h"

// This is set when the request is sent and set again when the summary is printed.
struct timeval startTime;
bool exit_app = false;
uint32_t objectCount = 0;
uint32_t parameterCount = 0;
int dump_status = DUMP_EXIT_OK;
main_request_t main_request = {nullptr, nullptr, nullptr};
const char* dump_program = "dmbus_dump";

namespace {

double seconds(const struct timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Only an OK status is raised, so a status already worse, such as the usage status, is kept.
void fail(void)
{
    if (dump_status == DUMP_EXIT_OK) {
        dump_status = DUMP_EXIT_FAILURE;
    }
}

/* Whether anything came back for the main request. */
bool answered = false;

/* Why the framework gave the request up, on stderr: its endpoint never
 * answered (a TCP port that refuses) or went away (a watch whose router
 * stopped). */
void say_canceled(void)
{
    const char* where = appconfig.uri ? appconfig.uri : "the system bus";
    peer_info_t* peer = main_request.destination;
    // A null peer or one still of connection type means the link is up, so the cancel came from
    // the far end.
    if (!peer || peer_type(peer) == peer_type_connection) {
        /* Still connected: the far end gave it up (its server went). */
        cmdline_complain(dump_program, "%s cancelled the request", where);
        return;
    }
    // A positive reason is an errno value for strerror; anything else gets a generic text.
    int err = peer_closeReason(peer);
    const char* why = err > 0 ? strerror(err) : "the connection was closed";
    // Once something came back, the message says the endpoint was lost, not unreachable.
    if (answered) {
        cmdline_complain(dump_program, "lost %s: %s", where, why);
    } else {
        cmdline_complain(dump_program, "cannot reach %s: %s", where, why);
    }
}

} // namespace

void handle_reply_items(reply_t* reply)
{
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        switch (reply_item_type(item)) {
        case reply_type_object: {
            object_t* obj = reply_item_object(item);
            // Objects are counted even when output is off or notify-only, so the summary totals
            // cover the whole reply.
            objectCount += 1;
            parameterCount += object_parameterCount(obj);
            if (!(appconfig.app_attributes & no_output) && !(appconfig.attributes & DUMP_ATTR_NOTIFY_ONLY)) {
                dump_object(obj);
            }
            break;
        }
        case reply_type_notification:
            if (!(appconfig.app_attributes & no_output)) {
                dump_notification(reply_item_notification(item));
            }
            break;
        // An error item is printed on stdout with its code and marks the run failed, but later
        // items are still handled.
        case reply_type_error: {
            uint32_t code = reply_item_error(item);
            std::string desc = printable(reply_item_errorDescription(item));
            std::string info = printable(reply_item_errorInfo(item));
            TRACE_ERROR("Error received : 0x%8.8X %s %s", code, desc.c_str(), info.c_str());
            printf("ERROR: 0x%8.8X %s %s\n", code, desc.c_str(), info.c_str());
            fail();
            break;
        }
        default:
            break;
        }
    }
}

bool notification_received(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata)
{
    TRACE_ENTER();
    answered = true;
    // This runs as a framework callback, so a failed allocation in printing is stopped here and
    // only marks the run failed.
    try {
        reply_t* reply = request_reply(req);
        if (reply) {
            handle_reply_items(reply);
        }
    } catch (...) {
        TRACE_ERROR("Out of memory while printing the reply");
        fail();
    }
    /* A watching operator or a pipe sees each reply as it arrives. */
    fflush(stdout);
    TRACE_LEAVE();
    return true;
}

void print_summary(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Milliseconds are padded to three digits, so 5 ms prints as ".005".
    printf("request end   @ %d.%3.3d sec\n", static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec / 1000));
    double total = seconds(now) - seconds(startTime);
    printf("total time    = %.3f sec\n", total);
    // Averages are skipped on a zero count, which would divide by zero.
    if (objectCount != 0) {
        printf("\nObject count              : %d (average time %0.6f sec/object)\n", static_cast<int>(objectCount),
               total / objectCount);
    } else {
        printf("\nObject count              : %d\n", static_cast<int>(objectCount));
    }
    if (parameterCount != 0) {
        printf("Parameter count             : %d (average time %0.6f sec/parameter)\n",
               static_cast<int>(parameterCount), total / parameterCount);
    } else {
        printf("Parameter count           : %d\n", static_cast<int>(parameterCount));
    }
    fflush(stdout);
    // Resetting the start and counters lets a later summary measure from here, and exit_app ends
    // the event loop.
    gettimeofday(&startTime, nullptr);
    objectCount = 0;
    parameterCount = 0;
    exit_app = true;
}

void request_canceled(request_t* req, void* userdata)
{
    TRACE_NOTICE("Request canceled");
    /* The framework gave the request up before it was answered. */
    fail();
    say_canceled();
    print_summary();
}

bool request_done(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata)
{
    answered = true;
    // A request with any of the notify bits keeps watching after done, so the run goes on until a
    // signal or a cancel.
    if (request_attributes(req) & DUMP_ATTR_NOTIFY_ALL) {
        return true;
    }
    TRACE_NOTICE("Request done, exit");
    TRACE_NOTICE("Request canceled");
    print_summary();
    return true;
}

bool send_main_request(void)
{
    request_t* req = main_request.request;
    request_setReplyHandler(req, notification_received);
    request_setDoneHandler(req, request_done);
    request_setCancelHandler(req, request_canceled);
    // Called from the session handlers, a failed send sets exit_app to end the loop that is
    // already running. Called from dump, the loop is never entered.
    if (!dmbus_sendRequest(main_request.dmbus, main_request.destination, req)) {
        TRACE_ERROR("Failed to send request");
        fail();
        exit_app = true;
        return false;
    }
    // Timing starts only after the send has been accepted.
    gettimeofday(&startTime, nullptr);
    printf("request start @ %d.%3.3d sec\n", static_cast<int>(startTime.tv_sec),
           static_cast<int>(startTime.tv_usec / 1000));
    fflush(stdout);
    TRACE_INFO("Waiting for messages");
    return true;
}

bool session_open_done(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata)
{
    // The session request is destroyed here because open_session keeps no pointer to it.
    request_destroy(req);
    /* The main request goes out under the session only once it is open. */
    send_main_request();
    return true;
}

void session_open_canceled(request_t* req, void* userdata)
{
    request_destroy(req);
    // A cancelled session still lets the main request go out, just without the session.
    send_main_request();
}

bool broadcastNotification_received(dmbus_t* dmbus, peer_info_t* from, notification_t* notification)
{
    TRACE_ENTER();
    if (!(appconfig.app_attributes & no_output)) {
        try {
            dump_notification(notification);
        } catch (...) {
            TRACE_ERROR("Out of memory while printing a notification");
        }
        fflush(stdout);
    }
    TRACE_LEAVE();
    return true;
}

void signalHandler(int signo)
{
    // Only the flag is set; the event loop checks it before each wait.
    exit_app = true;
}
