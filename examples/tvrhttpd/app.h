// The example server: what its parts share.
#pragma once

#include <tvrhttp/tvrhttp.h>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <tvrtrace/tvrtrace.h>

#include <cstddef>
#include <string>
#include <vector>

// A path prefix served by another local server.
struct ProxyRoute {
    std::string prefix;
    std::string host;  // "ipc" for a local socket
    std::string port;  // or the socket path
};

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string docRoot;    // static files; none without -d
    std::string uploadDir;  // POST /upload stores files here; none without -u
    std::vector<ProxyRoute> proxies;
    bool login = false;           // POST /login against UserManagement on the system bus
    std::string protectedPrefix;  // needs a login session or Basic credentials
    unsigned loginDelay = 0;      // ms after a first failed login, doubled with each further one
    unsigned loginDelayMax = 0;
    unsigned loginRecords = 0;  // failure records of logins; 0: the library's
    std::string deviceKey = "/var/lib/tvrhttpd/keys/device.key";  // the device tokens' key file
    int traceLevel = TRACE_LEVEL_WARNING;
    int maxConnections = 0;
    unsigned headerTimeout = 0;
    unsigned idleTimeout = 0;
    unsigned stopTimeout = 0;
    size_t maxHead = 0;
    unsigned long long maxBody = 0;
    size_t proxyBuffer = 0;
    unsigned writeIdleTimeout = 0;
    unsigned proxyTimeout = 0;
    unsigned bodyTimeout = 0;
    unsigned bodyMinRate = 0;
    unsigned waitShare = 0;
    int maxAddressConnections = 0;
    unsigned addressWaitShare = 0;
    unsigned rateWindow = 0;
};

struct App {
    Options options;
    connection_info_t* con = nullptr;
    http_server_t server{};
    bool done = false;
};

// One exchange: its route and what the route keeps (rq's user data).
struct Exchange;

extern App app;

// Parses the command line into options; false after a usage message.
bool parseOptions(int argc, char** argv, Options& options, int& status);

// The server's handlers.
int onRequest(http_request_t* rq, http_reply_t* rp);
int onRequestBody(http_request_t* rq, http_reply_t* rp, FILE* body);
void onReplyDone(http_reply_t* rp, http_request_t* rq);
void onError(http_request_t* rq, http_reply_t* rp);

// Logins: a bus context on the same loop; false when it cannot be made.
bool loginSetUp();
// The device tokens' key; false, said on stderr, when it cannot be used.
bool loginKeySetUp();
void loginCleanUp();
connection_info_t* loginConnection();

// A prefix option in the form of request paths ("/a/" and "/./a" are "/a");
// false when it is no path.
bool canonicalPrefix(std::string& prefix);
// Whether a request path is the prefix or lies under it (whole segments:
// "/a" covers "/a" and "/a/b", not "/ab").
bool underPrefix(const char* path, const std::string& prefix);

// Writes text as the whole body of rp with a Content-Length.
void replyText(http_reply_t* rp, http_statusCode_t code, const std::string& text);
