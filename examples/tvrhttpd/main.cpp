// tvrhttpd: a small web server built on libtvrhttp and the bus event loop:
// static files, multipart uploads answered with their MD5, logins checked
// by the account plug-in on the system bus, and prefixes forwarded to other
// local servers.
#include "app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>

// Process-wide state shared by the signal handler, the stop callback and the handlers in the other
// files. main fills its options and server, and app.done ends the event loop.
App app;

namespace {

// Installed through connection_setSignalEventHandler for SIGTERM and SIGINT, so it runs from the
// event loop. It only asks the server to stop; onStopped later ends the loop.
void onStopSignal(int)
{
    http_serverStop(&app.server);
}

// Set as the server's stoppedHandler. The line is flushed so a process reading stdout sees it
// before exit, and done lets the loop in main return.
void onStopped(http_server_t*)
{
    printf("stopped\n");
    fflush(stdout);
    app.done = true;
}

// Collects pointers rather than copies, so canonicalPrefix in main rewrites each prefix inside the
// options in place. The protected prefix is added only when one was given.
std::vector<std::string*> prefixesOf(Options& o)
{
    std::vector<std::string*> out;
    for (ProxyRoute& r : o.proxies)
        out.push_back(&r.prefix);
    if (!o.protectedPrefix.empty())
        out.push_back(&o.protectedPrefix);
    return out;
}

// Asks the kernel for the listening socket's address, so a port of 0 on the command line reports
// the port actually picked. Returns -1 if getsockname fails; the family decides which sockaddr
// layout holds the port.
int boundPort(peer_info_t* listener)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(peer_getFd(listener), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    if (sa.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    // parseOptions leaves status at 0 after --help and at 2 for a bad command line.
    if (!parseOptions(argc, argv, app.options, status))
        return status;
    // Each prefix is rewritten into the library's path form before any routing. One that cannot be
    // rewritten exits with status 2, like a bad option.
    for (std::string* prefix : prefixesOf(app.options))
        if (!canonicalPrefix(*prefix)) {
            fprintf(stderr, "tvrhttpd: bad prefix: %s\n", prefix->c_str());
            return 2;
        }
    const Options& o = app.options;
    // A client that resets its connection must not end the server: writes
    // to it fail with EPIPE instead, and file transfers need no guard.
    signal(SIGPIPE, SIG_IGN);
    tvrTraceOpen("tvrhttpd", TRACE_TYPE_STDERR);
    tvrTraceSetLevel(static_cast<uint32_t>(o.traceLevel));
    // Only a nonzero maxHead changes the limits. Values under 8192 also pass as the first argument
    // and larger ones pass 0 there: 1024 gives (1024, 1024), 65536 gives (0, 65536).
    if (o.maxHead)
        http_msgHeadLimitsSet(o.maxHead < 8192 ? o.maxHead : 0, o.maxHead);

    if (!connection_initLibrary()) {
        fprintf(stderr, "tvrhttpd: cannot set up the event loop\n");
        return 1;
    }
    app.con = connection_create();
    // Holds the iterators the loop waits on: the HTTP connection first, then the bus connection
    // when one exists.
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(app.con));
    // The bus client's connection runs on the same loop as HTTP.
    if (o.login && !loginSetUp()) {
        fprintf(stderr, "tvrhttpd: cannot set up the bus client: %s\n", error_string(dmbus_error));
        return 1;
    }
    if (o.login && !loginKeySetUp())
        return 1;
    // A null result leaves the HTTP connection alone in the list.
    if (connection_info_t* busCon = loginConnection())
        llist_append(&list, connection_getIterator(busCon));
    peer_info_t* listener = connection_listenOnTCP(app.con, o.host.c_str(), o.port.c_str(), 0);
    if (!listener) {
        fprintf(stderr, "tvrhttpd: cannot listen on %s:%s: %s\n", o.host.c_str(), o.port.c_str(),
                error_string(dmbus_error));
        connection_destroy(app.con);
        connection_exitLibrary();
        return 1;
    }
    // The server takes its limits from the options. The handlers route each request and its body,
    // and release the exchange record when the reply is done or fails.
    http_server_t& srv = app.server;
    srv.peer = listener;
    srv.requestHandler = onRequest;
    srv.requestBodyHandler = onRequestBody;
    srv.replyDoneHandler = onReplyDone;
    srv.errorHandler = onError;
    srv.stoppedHandler = onStopped;
    srv.maxConnections = o.maxConnections;
    srv.headerTimeout = o.headerTimeout;
    srv.idleTimeout = o.idleTimeout;
    srv.stopTimeout = o.stopTimeout;
    srv.maxBodySize = o.maxBody;
    srv.writeIdleTimeout = o.writeIdleTimeout;
    srv.bodyTimeout = o.bodyTimeout;
    srv.bodyMinRate = o.bodyMinRate;
    srv.waitShare = o.waitShare;
    srv.maxAddressConnections = o.maxAddressConnections;
    srv.waitAddressShare = o.addressWaitShare;
    srv.rateWindow = o.rateWindow;
    if (http_serverStart(&srv) != 0) {
        fprintf(stderr, "tvrhttpd: cannot start the server\n");
        return 1;
    }
    // Installed only after http_serverStart succeeded, so onStopSignal's http_serverStop acts on a
    // started server.
    connection_setSignalEventHandler(app.con, SIGTERM, onStopSignal);
    connection_setSignalEventHandler(app.con, SIGINT, onStopSignal);
    printf("listening on %s:%d\n", o.host.c_str(), boundPort(listener));
    fflush(stdout);

    // Each pass waits for events on every listed connection and handles them only when the wait
    // returned without error. The loop ends once onStopped sets done.
    while (!app.done) {
        if (connection_waitForEvents_r(&list, 0, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&list, nullptr, nullptr);
    }
    llist_cleanup(&list);
    loginCleanUp();
    connection_destroy(app.con);
    connection_exitLibrary();
    tvrTraceClose();
    return 0;
}
