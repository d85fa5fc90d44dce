#include "bus.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include <dmbus/dm/frame.h>
#include <dmbus/sl/protocol.h>
#include <dmbus_daemon/daemon_trust.h>

#include "report.h"
#include "tool_output.h"

namespace {

/* A wait that keeps failing for another reason than a signal would spin
 * for ever; give up after this many in a row. */
constexpr int max_wait_failures = 10;

// This flag is set by the SIGINT and SIGTERM handler and never cleared, so after one signal every
// later wait stops at once.
bool stop_requested = false;

/* The state of the request being waited for. */
struct waiting {
    bool done = false;
    bool cancelled = false;
    // ended is set by end_wait, and run then leaves its loop with outcome::failed.
    bool ended = false;
};
waiting current;

void on_signal(int)
{
    stop_requested = true;
}

bool on_done(request_t*, dmbus_t*, peer_info_t*, void*)
{
    current.done = true;
    return true;
}

void on_cancel(request_t*, void*)
{
    current.cancelled = true;
}

/* The URI the framework takes when none is given. */
std::string system_bus_uri()
{
    const char* uri = getenv(DMBUS_ENV_SYS_BUS);
    if (uri && *uri) {
        return uri;
    }
    const char* path = getenv(DMBUS_ENV_SYSTEM);
    return std::string("dmbus://ipc:{") + (path && *path ? path : DMBUS_DEFAULT_SYSTEM_PATH) + "}";
}

/* Connects to the bus at uri as dmbus_client_connect does. A process of
 * another user listening there is refused before a byte goes to it, and
 * the line the operator sees names the uid it runs as. */
peer_info_t* connect_bus(dmbus_t* dmbus, const std::string& uri, std::string& why)
{
    if (uri.rfind("dmbus://", 0) != 0) {
        peer_info_t* peer = dmbus_client_connect(dmbus, uri.c_str());
        if (!peer) {
            why = error_string(dmbus_error);
        }
        return peer;
    }
    peer_info_t* peer = connection_connect(dmbus_connection(dmbus), uri.c_str(), nullptr);
    if (!peer) {
        why = error_string(dmbus_error);
        return nullptr;
    }
    // daemon_trustPeer writes its refusal into this buffer, which then becomes why.
    char refused[160];
    if (daemon_trustPeer(dmbus, peer, refused, sizeof refused)) {
        return peer;
    }
    why = refused;
    return nullptr;
}

} // namespace

bus_session::~bus_session()
{
    if (dmbus_) {
        dmbus_destroy(dmbus_);
    }
}

bool bus_session::open(const char* uri)
{
    // endpoint_ is kept so that later messages can name the endpoint.
    endpoint_ = uri ? uri : system_bus_uri();
    dmbus_ = dmbus_create("dmbus_cli", 0, nullptr);
    if (!dmbus_) {
        say("cannot make a bus context: %s", error_string(dmbus_error));
        return false;
    }
    connection_info_t* con = dmbus_connection(dmbus_);
    connection_setSignalEventHandler(con, SIGINT, on_signal);
    connection_setSignalEventHandler(con, SIGTERM, on_signal);
    connection_setSignalEventHandler(con, SIGPIPE, nullptr);
    std::string why;
    peer_ = connect_bus(dmbus_, endpoint_, why);
    if (!peer_) {
        say("cannot reach %s: %s", endpoint_.c_str(), why.c_str());
        return false;
    }
    return true;
}

void bus_session::limit_time(unsigned seconds)
{
    limit_seconds_ = seconds;
    // The deadline is on the steady clock, so changes to the wall clock do not move it. A limit of
    // 0 means no limit, and time_left then returns -1.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

long long bus_session::time_left() const
{
    if (!limit_seconds_) {
        return -1;
    }
    // The remaining time is rounded up to whole milliseconds, so 0.3 ms left gives 1 and the wait
    // runs once more; 0 comes only once the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? left.count() : 0;
}

void bus_session::end_wait()
{
    current.ended = true;
}

std::string bus_session::cancel_reason() const
{
    /* A bus peer stays valid after its end, until the context goes. */
    if (peer_type(peer_) == peer_type_connection) {
        return "the bus gave it up";
    }
    // A positive value is an errno code; 0 or less is taken as a plain close.
    int err = peer_closeReason(peer_);
    if (err <= 0) {
        return "the connection to " + endpoint_ + " closed";
    }
    return "the connection to " + endpoint_ + " failed: " + strerror(err);
}

outcome bus_session::exchange(request_t* req, bool until_done)
{
    // Resetting current drops the flags left by the previous request.
    current = waiting{};
    request_setDoneHandler(req, on_done);
    request_setCancelHandler(req, on_cancel);
    if (!dmbus_sendRequest(dmbus_, peer_, req)) {
        say("cannot send to %s: %s", endpoint_.c_str(), error_string(dmbus_error));
        return outcome::failed;
    }
    return run(until_done);
}

outcome bus_session::run(bool until_done)
{
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(dmbus_)));
    outcome result = outcome::failed;
    int failures = 0;
    for (;;) {
        if (current.cancelled) {
            result = outcome::cancelled;
            break;
        }
        // When until_done is false, done does not end the loop and no deadline applies.
        if (until_done && current.done) {
            result = outcome::done;
            break;
        }
        if (current.ended) {
            break;
        }
        if (stop_requested) {
            result = outcome::stopped;
            break;
        }
        long long left = until_done ? time_left() : -1;
        if (left == 0) {
            result = outcome::timed_out;
            break;
        }
        fd_set rd;
        fd_set wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        // With no limit, the cap passed is 0; otherwise it is the remaining milliseconds, clipped
        // to INT_MAX.
        int cap = left < 0 ? 0 : static_cast<int>(left < INT_MAX ? left : INT_MAX);
        if (connection_waitForEvents_r(&list, cap, &rd, &wr) >= 0) {
            // Any successful wait resets the count, so only max_wait_failures failures in a row
            // give up.
            failures = 0;
            connection_handleEvents_r(&list, &rd, &wr);
            /* Printing as the answer comes: a reader that is gone ends it. */
            if (tool_outputFailed(program_name)) {
                break;
            }
            continue;
        }
        // An EINTR from the wait is taken as a stop by a signal.
        if (dmbus_error == EINTR) {
            result = outcome::stopped;
            break;
        }
        if (++failures >= max_wait_failures) {
            say("waiting for %s failed: %s", endpoint_.c_str(), error_string(dmbus_error));
            break;
        }
    }
    llist_cleanup(&list);
    return result;
}

bool await_answer(bus_session& bus, const char* verb, const std::string& path, request_t* req)
{
    if (!req) {
        say("%s %s: %s", verb, path.c_str(), error_string(dmbus_error));
        return false;
    }
    // Each outcome other than done is said in one line that names the verb and the path.
    switch (bus.exchange(req)) {
    case outcome::done:
        return true;
    case outcome::cancelled:
        say("%s %s: no answer: %s", verb, path.c_str(), bus.cancel_reason().c_str());
        return false;
    case outcome::stopped:
        say("%s %s: stopped by a signal", verb, path.c_str());
        return false;
    case outcome::timed_out:
        say("%s %s: no answer within %u s", verb, path.c_str(), bus.time_limit());
        return false;
    // Here the outcome is failed, and any message was already said by exchange or run.
    default:
        return false;
    }
}
