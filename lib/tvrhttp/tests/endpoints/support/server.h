// A server of the library on a test loop, with handlers a test sets.
#pragma once

#include "loop.h"
#include "loop_server.h"  // replyWith

#include <tvrhttp/tvrhttp.h>

#include <functional>
#include <map>
#include <string>

class TestServer {
public:
    explicit TestServer(Loop& loop, bool start = true);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int start();
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    // Stops the server and turns until its stopped handler ran.
    bool stopAndWait(int ms = 5000);

    // The request handler; the default answers "Hello, world!" to a
    // request without body.
    std::function<int(http_request_t*, http_reply_t*)> onRequest;
    // The body handler; the default reads what has come into body(rq) and
    // answers "got N bytes" at its end.
    std::function<int(http_request_t*, http_reply_t*, FILE*)> onBody;
    std::function<void(http_reply_t*, http_request_t*)> onReplyDone;
    std::function<void(http_request_t*, http_reply_t*)> onError;
    std::function<void()> onStopped;

    std::string& body(http_request_t* rq) { return bodies_[rq]; }
    // Reads what body offers into body(rq): 0, or -1 on a failed read.
    int readBody(http_request_t* rq, FILE* body);

    Loop& loop;
    http_server_t srv{};
    std::string port;
    int requests = 0;   // requestHandler calls
    int replyDone = 0;  // replyDoneHandler calls
    int errors = 0;     // errorHandler calls
    int stopped = 0;    // stoppedHandler calls

private:
    std::map<http_request_t*, std::string> bodies_;
};

// After a scenario: the server's connections are gone, the descriptors are
// back to baseline, and the idle loop uses next to no CPU (no spin).
void expectQuiet(TestServer& s, int fdBaseline);
