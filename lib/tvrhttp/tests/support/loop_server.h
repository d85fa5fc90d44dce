// A small HTTP server on the bus event loop, for tests that need real
// clients (curl, Python's http.client). It parses each request with the
// library, reads its body, lets the test's handler fill the reply, and keeps
// the connection for the next request unless HTTP/1.0 or "Connection:
// close" asks otherwise. A head the library refuses is answered with the
// status it names, and the connection closes.
#pragma once

#include <tvrhttp/tvrhttp.h>

#include <dmbus/sl/connection.h>

#include <functional>
#include <string>
#include <vector>

class LoopServer {
public:
    // Fills rp (status, headers, body) for rq, whose body has been read.
    using Handler = std::function<void(http_request_t* rq, http_reply_t* rp, const std::string& body)>;

    explicit LoopServer(Handler h);
    ~LoopServer();
    LoopServer(const LoopServer&) = delete;
    LoopServer& operator=(const LoopServer&) = delete;

    std::string port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

    struct Result {
        int status = -1;  // exit status of the client
        std::string out;  // its standard output
    };
    // Runs the client while the loop serves; ends when the client exits.
    Result run(const std::vector<std::string>& argv);

    int connections = 0;  // connections accepted
    int requests = 0;  // requests answered
    int refused = 0;   // heads refused
    Handler handler;

private:
    connection_info_t* con_ = nullptr;
    llist_t list_{};
    std::string port_;
};

// Writes text as the whole body of rp with a Content-Length.
void replyWith(http_reply_t* rp, int status, const std::string& text, const char* type = "text/plain");
