#ifndef DMBUS_CLI_BUS_H
#define DMBUS_CLI_BUS_H

/* The tool's one connection to a bus endpoint and its event loop. */

#include <chrono>
#include <memory>
#include <string>

#include <dmbus/dmbus.h>

struct request_deleter {
    void operator()(request_t* req) const { request_destroy(req); }
};
using request_ptr = std::unique_ptr<request_t, request_deleter>;

/* How a wait for a request ended. */
enum class outcome {
    done,      /* the answer is complete */
    cancelled, /* the far side or the connection gave the request up */
    stopped,   /* SIGINT or SIGTERM */
    timed_out, /* no answer within the time limit */
    failed,    /* not sent, or the loop failed (said) */
};

class bus_session {
public:
    bus_session() = default;
    ~bus_session();
    bus_session(const bus_session&) = delete;
    bus_session& operator=(const bus_session&) = delete;

    /* The context and a connection to the endpoint (NULL: the system bus:
     * $DMBUS_SYS_BUS, else the socket $DMBUS_SYSTEM or the default path).
     * False when there is none, said on standard error. */
    bool open(const char* uri);

    /* Every wait for an answer from now on ends within this many seconds
     * in all (a subscription's wait for changes has no end). */
    void limit_time(unsigned seconds);
    unsigned time_limit() const { return limit_seconds_; }

    dmbus_t* context() const { return dmbus_; }
    peer_info_t* peer() const { return peer_; }
    /* The endpoint's URI, for messages. */
    const std::string& endpoint() const { return endpoint_; }

    /* Sends the request and runs the loop until it is done, cancelled or
     * the tool is stopped. Without a reply handler of its own the request
     * keeps every reply item for the caller. With until_done false (a
     * subscription) the loop goes on after done, without a time limit.
     * Output that is lost ends the wait (outcome::failed, said). */
    outcome exchange(request_t* req, bool until_done = true);

    /* Ends the wait of the running exchange after the current pass, from
     * one of the request's handlers: it returns outcome::failed. */
    static void end_wait();

    /* Why the last exchange was cancelled, for messages. */
    std::string cancel_reason() const;

private:
    outcome run(bool until_done);
    /* Milliseconds the wait may still take: 0 when the time is up, -1
     * without a limit. */
    long long time_left() const;

    dmbus_t* dmbus_ = nullptr;
    unsigned limit_seconds_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    peer_info_t* peer_ = nullptr;
    std::string endpoint_;
};

/* Sends the request and waits for its whole answer. False when it could
 * not be made (NULL), sent or answered in time: said as "VERB PATH: why". */
bool await_answer(bus_session& bus, const char* verb, const std::string& path, request_t* req);

#endif
