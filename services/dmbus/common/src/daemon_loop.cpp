/*
 * Runs a daemon's event loop and its bounded start-up waits over connection iterators, and turns
 * stop signals into events. daemon_eventLoop is daemon_eventLoopPass without a hook. Each pass
 * clears the descriptor sets, waits, handles what the wait reported, and calls the hook around
 * those steps. daemon_waitFor turns a flag into the predicate that daemon_waitUntil polls, with a
 * private list and a steady-clock deadline.
 */
#include <dmbus_daemon/daemon.h>

#include <dmbus/sl/connection.h>
#include <dmbus/utils/error.h>

#include <cerrno>
#include <chrono>
#include <csignal>

int daemon_eventLoop(const char* name, llist_t* list, connection_info_t* con, const bool* exitFlag,
                     bool emptyList)
{
    return daemon_eventLoopPass(name, list, con, exitFlag, emptyList, nullptr);
}

int daemon_eventLoopPass(const char* name, llist_t* list, connection_info_t* con, const bool* exitFlag,
                         bool emptyList, void (*pass)(daemon_pass_t step))
{
    TRACE_NOTICE("%s entered event loop", name);
    // The connection's iterator joins the caller's list; without one, the loop still runs over
    // what the list already holds.
    llist_iterator_t* it = connection_getIterator(con);
    if (it) {
        llist_append(list, it);
    }
    fd_set readset;
    fd_set writeset;
    int retval = 0;
    int failures = 0;
    while (!*exitFlag) {
        // The wait fills both sets, so they are cleared before every pass.
        FD_ZERO(&readset);
        FD_ZERO(&writeset);
        if (pass) {
            pass(daemon_pass_wait);
        }
        retval = connection_waitForEvents_r(list, 0, &readset, &writeset);
        if (retval < 0) {
            TRACE_ERROR("Error %d (%s)", static_cast<int>(dmbus_error), error_string(dmbus_error));
            /* A wait that keeps failing would spin and never see a stop
             * signal; an interrupted one is harmless. */
            if (dmbus_error != EINTR && ++failures >= DAEMON_MAX_WAIT_FAILURES) {
                // Ten consecutive non-EINTR failures end the loop with a negative retval; one
                // success in between resets the count to 0.
                break;
            }
            // An interrupted wait neither counts as a failure nor resets the count.
            continue;
        }
        failures = 0;
        if (pass) {
            pass(daemon_pass_handle);
        }
        connection_handleEvents_r(list, &readset, &writeset);
        if (pass) {
            pass(daemon_pass_done);
        }
    }
    if (emptyList) {
        // Without emptyList, the caller keeps the list and the appended iterator.
        llist_cleanup(list);
    }
    TRACE_NOTICE("%s leaving event loop", name);
    return retval;
}

bool daemon_waitFor(connection_info_t* con, const bool* done, const bool* exitFlag, uint32_t ms)
{
    // The captureless lambda converts to a plain function pointer; the const_cast only fits the
    // flag into void*, and the lambda just reads it.
    return daemon_waitUntil(
        con, [](void* flag) { return *static_cast<const bool*>(flag); }, const_cast<bool*>(done), exitFlag, ms);
}

bool daemon_waitUntil(connection_info_t* con, bool (*done)(void* data), void* data, const bool* exitFlag,
                      uint32_t ms)
{
    llist_t list;
    llist_initialize(&list);
    llist_iterator_t* it = connection_getIterator(con);
    // Without an iterator this returns false at once, even if the condition already holds.
    if (!it) {
        return false;
    }
    llist_append(&list, it);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done(data) && !*exitFlag) {
        // The remaining time is recomputed each pass; with ms 500 and 480 ms gone, the next wait
        // gets 20.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        fd_set readset;
        fd_set writeset;
        FD_ZERO(&readset);
        FD_ZERO(&writeset);
        if (connection_waitForEvents_r(&list, static_cast<int>(left.count()), &readset, &writeset) >= 0) {
            connection_handleEvents_r(&list, &readset, &writeset);
        } else if (dmbus_error != EINTR) {
            break;
        }
    }
    llist_cleanup(&list);
    // An exit request counts as true as well, so a caller must check exitFlag to tell it apart
    // from done.
    return done(data) || *exitFlag;
}

bool daemon_setSignalEvents(connection_info_t* con, void (*handler)(int))
{
    bool ok = connection_setSignalEventHandler(con, SIGINT, handler);
    ok = connection_setSignalEventHandler(con, SIGTERM, handler) && ok;
    // SIGPIPE gets a null handler; every registration is tried even after an earlier one fails,
    // and the result is false if any failed.
    ok = connection_setSignalEventHandler(con, SIGPIPE, nullptr) && ok;
    return ok;
}
