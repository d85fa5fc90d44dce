// Flow control and stop: pause, resume and temporize of a request body, a
// stop during each kind of exchange, and the server's limits (timeouts,
// connection count) with their defaults.
#include "server.h"
#include "server/server_internal.h"
#include "trace_log.h"

#include <dmbus/sl/timer.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds only the head, ending in the blank line; extra must be whole header lines with their
// CRLF, and the caller appends the body. post(10) ends "Content-Length: 10\r\n\r\n".
std::string post(size_t length, const std::string& extra = "")
{
    return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

bool hasReply(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs fn once from the loop, ms later.
struct Later {
    std::function<void()> fn;
};

// Timer handler: runs fn, frees the Later and destroys its own timer, so each timer fires exactly
// once.
void runLater(dmbus_timer_t* t, void* data)
{
    auto* later = static_cast<Later*>(data);
    later->fn();
    delete later;
    dmbus_timer_destroy(t);
}

// Nothing can cancel the timer once started, so whatever fn captures by reference must still exist
// ms later.
void after(int ms, std::function<void()> fn)
{
    dmbus_timer_t* t = dmbus_timer_create();
    dmbus_timer_setHandler(t, runLater);
    dmbus_timer_setUserData(t, new Later{std::move(fn)});
    dmbus_timer_start(t, static_cast<unsigned>(ms));
}

// A blocking connect to the loopback address; the socket is closed either way, and the result is
// true only if the connection was accepted.
bool connects(const std::string& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

TEST(Flow, PausedBodyWaitsAndResumesWithWhatHasArrived)
{
    Loop loop;
    TestServer s(loop);
    int calls = 0, callsWhilePaused = 0;
    bool paused = false;
    // Counts every body call and those that come while paused, which must be none.
    s.onBody = [&](http_request_t* rq, http_reply_t* rp, FILE* body) {
        ++calls;
        if (paused)
            ++callsWhilePaused;
        // The first call pauses without reading; everything has arrived by
        // the time the request resumes, and no new event comes for it.
        if (calls == 1) {
            paused = true;
            EXPECT_EQ(http_serverPauseRequest(rq), 0);
            // rq is captured by value; the counters and flag by reference, as they outlive the 100
            // ms wait within the test.
            after(100, [&, rq] {
                paused = false;
                EXPECT_EQ(http_serverResumeRequest(rq), 0);
            });
            return 0;
        }
        // After the resume the handler reads what has arrived and answers only once the request
        // state is HTTP_MSG_DONE.
        int rc = s.readBody(rq, body);
        if (http_requestState(rq) == HTTP_MSG_DONE)
            replyWith(rp, 200, "got " + std::to_string(s.body(rq).size()) + " bytes");
        return rc;
    };
    int fds = openFds();
    {
        RawClient client(s.port);
        client.send(post(50000) + std::string(50000, 'p'));
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return hasReply(t, "got 50000 bytes"); }));
        EXPECT_EQ(callsWhilePaused, 0);
        // The connection goes on with the next request.
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return hasReply(t, "Hello, world!"); }));
        // Two requests on the one connection prove it went on after the paused body.
        EXPECT_EQ(s.srv.requestCount, 2);
        // Closing the write side lets the server end the connection, so readToEnd can finish.
        client.shutdownWrite();
        EXPECT_TRUE(client.readToEnd(loop));
    }
    expectQuiet(s, fds);
}

TEST(Flow, PausedRequestAnsweredWithoutResumingCompletes)
{
    Loop loop;
    TestServer s(loop);
    s.onBody = [&](http_request_t* rq, http_reply_t* rp, FILE*) {
        // Paused and never resumed; the reply comes 50 ms later from a timer.
        http_serverPauseRequest(rq);
        after(50, [rp] { replyWith(rp, 202, "answered while paused"); });
        return 0;
    };
    int fds = openFds();
    {
        RawClient client(s.port);
        client.send(post(10) + "0123456789");
        // The body was never read: the connection closes after the reply.
        EXPECT_TRUE(client.readToEnd(loop));
        EXPECT_TRUE(hasReply(client.received, "HTTP/1.1 202 Accepted")) << client.received;
        EXPECT_TRUE(hasReply(client.received, "answered while paused"));
    }
    // Exactly one reply done is reported for the paused, unread request.
    EXPECT_EQ(s.replyDone, 1);
    expectQuiet(s, fds);
}

TEST(Flow, TemporizedBodyIsReadInTurnsWithOtherConnections)
{
    Loop loop;
    TestServer s(loop);
    int turns = 0;
    s.onBody = [&](http_request_t* rq, http_reply_t* rp, FILE* body) {
        ++turns;
        // A little at a time, giving the loop back after each piece.
        char buf[1000];
        // At most 1000 bytes per call: a full buffer means more may be waiting, so the request is
        // temporized to yield the loop; 20000 bytes give at least 20 calls.
        size_t n = fread(buf, 1, sizeof buf, body);
        s.body(rq).append(buf, n);
        if (n == sizeof buf)
            return http_serverTemporizeRequest(rq);
        if (feof(body))
            replyWith(rp, 200, "got " + std::to_string(s.body(rq).size()) + " bytes");
        return 0;
    };
    int fds = openFds();
    // The empty "Expect:" header stops curl from sending Expect: 100-continue, so the body follows
    // the head at once.
    auto r = runClient(loop, curl({"-H", "Expect:", "--data-binary", std::string(20000, 't'), s.url("/up")}));
    EXPECT_EQ(r.out, "got 20000 bytes") << r.err;
    EXPECT_GE(turns, 20);
    expectQuiet(s, fds);
}

struct StopCase {
    const char* name;
    // Starts the exchange; returns the raw client to watch.
    std::function<void(TestServer&, RawClient&)> begin;
    // What the client must have received at the end.
    std::string expect;
};

TEST(Flow, StopLetsEachKindOfExchangeFinishAndReportsOnce)
{
    // 4 << 20 = 4194304 bytes, the Content-Length the file case looks for.
    writeFile("/tmp/stop-file.bin", patternBytes(4 << 20));
    const StopCase cases[] = {
        {"idle keep-alive connection",
         [](TestServer& s, RawClient& c) {
             c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
             c.readUntil(s.loop, [](const std::string& t) { return hasReply(t, "Hello, world!"); });
         },
         "Hello, world!"},
        {"connection accepted, no request yet",
         [](TestServer& s, RawClient&) { EXPECT_TRUE(s.loop.until([&] { return s.srv.peerCount > 0; })); },
         ""},
        {"half a request body",
         [](TestServer& s, RawClient& c) {
             c.send(post(10) + "01234");
             EXPECT_TRUE(s.loop.until([&] { return s.requests > 0; }));
             after(50, [&c] { c.send("56789"); });
         },
         "got 10 bytes"},
        {"a reply given later",
         [](TestServer& s, RawClient& c) {
             s.onRequest = [](http_request_t*, http_reply_t* rp) {
                 after(60, [rp] { replyWith(rp, 200, "late reply"); });
                 return 0;
             };
             c.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(s.loop.until([&] { return s.requests > 0; }));
         },
         "late reply"},
        {"a file being sent",
         [](TestServer& s, RawClient& c) {
             s.onRequest = [](http_request_t*, http_reply_t* rp) {
                 http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr);
                 return http_serverSendFile(rp, "/tmp/stop-file.bin");
             };
             c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(s.loop.until([&] { return s.requests > 0; }));
         },
         "Content-Length: 4194304"},
    };
    // Each case gets its own loop, trace and server, so one stop cannot affect the next.
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        TraceLog trace;
        auto s = std::make_unique<TestServer>(loop);
        int fds = openFds();
        {
            RawClient client(s->port);
            c.begin(*s, client);
            http_serverStop(&s->srv);
            EXPECT_EQ(s->stopped, 0) << "stoppedHandler runs from the loop, never inside the stop";
            EXPECT_EQ(s->srv.peer, nullptr);
            // The listening socket must be gone right after http_serverStop returns.
            EXPECT_FALSE(connects(s->port)) << "a new client is refused at once";
            EXPECT_TRUE(client.readToEnd(loop, 8000)) << "the connection must end after its exchange";
            EXPECT_TRUE(hasReply(client.received, c.expect)) << client.received.substr(0, 300);
            if (std::string(c.name) == "a file being sent") {
                // The bytes after the head's blank line must be the whole 4 MiB file, so the stop
                // did not cut the transfer.
                EXPECT_EQ(client.received.size() - client.received.find("\r\n\r\n") - 4, 4u << 20);
            }
        }
        EXPECT_TRUE(loop.until([&] { return s->stopped > 0; }));
        loop.turn(50);
        EXPECT_EQ(s->stopped, 1);
        EXPECT_EQ(s->srv.peerCount, 0);
        EXPECT_EQ(s->errors, 0);
        // fds - 1 because the listening socket, opened before the snapshot, must be closed too.
        EXPECT_TRUE(loop.until([&] { return openFds() <= fds - 1; }))
            << "the listening socket and every connection are closed";
        s.reset();
    }
}

TEST(Flow, StopEndsConnectionsStillBusyAfterTheStopTimeout)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    // Only 100 ms for busy connections to finish once the server is stopping.
    s.srv.stopTimeout = 100;
    bool asked = false;
    s.onRequest = [&](http_request_t*, http_reply_t*) {
        asked = true;
        return 0;  // never answers
    };
    {
        RawClient client(s.port);
        client.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(loop.until([&] { return asked; }));
        http_serverStop(&s.srv);
        EXPECT_TRUE(client.readToEnd(loop, 3000));
        // The request is never answered, so the client is closed without receiving a single byte.
        EXPECT_EQ(client.received, "");
    }
    EXPECT_TRUE(loop.until([&] { return s.stopped == 1; }));
    // The program hears once that the exchange is over (the request was
    // read whole: as a reply done), so that it lets go of rq and rp.
    EXPECT_EQ(s.replyDone, 1);
    EXPECT_EQ(s.errors, 0);
    EXPECT_TRUE(trace.has("server stopped, ending busy connection", "http-server"));
}

TEST(Flow, StoppedHandlerMayReleaseTheServer)
{
    Loop loop;
    auto* s = new TestServer(loop);
    // The test deletes the server as soon as stopped reaches 1, then turns the loop 20 ms more, so
    // any later touch of the server by the library would run on freed memory.
    s->onStopped = [&] {
        // The library touches nothing of the server after this.
        s->srv.exit = 1;
    };
    http_serverStop(&s->srv);
    EXPECT_TRUE(loop.until([&] { return s->stopped == 1; }));
    delete s;
    loop.turn(20);
}

TEST(Flow, TimeoutsEndSlowHeadsAndIdleConnections)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    // Short limits for the test; each case's minMs sits a little below its limit (100 against 150,
    // 250 against 300) to allow for timer slack.
    s.srv.headerTimeout = 150;
    s.srv.idleTimeout = 300;
    s.srv.bodyTimeout = 300;
    int fds = openFds();
    struct Case {
        const char* name;
        std::string bytes;
        const char* trace;
        int minMs;
    };
    const Case cases[] = {
        {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n", "request timed out", 100},
        {"a connection that never asks", "", "idle connection timed out", 250},
        {"a body that stops coming", post(10) + "01234", "request body stalled, answering 408", 250},
        {"idle after a kept-alive request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "idle connection timed out", 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        RawClient client(s.port);
        // Timed from before anything is sent, so the check measures the whole wait until the
        // close.
        auto start = std::chrono::steady_clock::now();
        if (!c.bytes.empty())
            client.send(c.bytes);
        EXPECT_TRUE(client.readToEnd(loop, 5000));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, c.minMs);
        EXPECT_TRUE(trace.has(c.trace, "http-server"));
    }
    // A head that keeps trickling in is still bounded by the header timeout.
    {
        RawClient client(s.port);
        client.send("GET / HTTP/1.1\r\n");
        // Up to 40 header lines about 20 ms apart, far past the 150 ms header timeout; the loop
        // stops early once the server closes.
        for (int i = 0; i < 40 && !client.closed; ++i) {
            client.send("X-Slow: " + std::to_string(i) + "\r\n");
            client.readUntil(loop, [](const std::string&) { return false; }, 20);
        }
        EXPECT_TRUE(client.readToEnd(loop, 2000));
    }
    expectQuiet(s, fds);
}

// The minimum body rate over a window shortened for the test: a body that
// keeps coming, but below the rate, is answered 408 at the end of a
// window; one above it is read to its end over several windows and
// answered. The senders run in processes of their own, at their own pace.
TEST(Flow, BodiesBelowTheMinimumRateAreAnswered408)
{
    // Skipped whenever noTransferMeter gives a reason.
    if (std::string why = noTransferMeter(); !why.empty())
        GTEST_SKIP() << "emulator: " << why;
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    // 1000 bytes a second, measured over 1000 ms windows.
    s.srv.bodyMinRate = 1000;
    s.srv.rateWindow = 1000;
    int fds = openFds();
    // The sender declares size*count bytes, sends size bytes every `every` seconds, stops early
    // once the socket is readable (already answered), and prints the status line it gets.
    const char* sender = R"(
import select, socket, sys, time
port, size, every, count = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % (size * count))
try:
    for i in range(count):
        if select.select([s], [], [], 0)[0]:
            break  # answered before the end
        s.sendall(b'b' * size)
        time.sleep(every)
except OSError:
    pass
answer = b''
while b'\r\n\r\n' not in answer:
    more = s.recv(4096)
    if not more:
        break
    answer += more
print(answer.split(b'\r\n')[0].decode())
)";
    struct Row {
        const char* what;
        int bytes;      // each time
        double every;   // seconds
        int count;
        const char* answered;
    };
    // 10 bytes every 0.1 s is 100 bytes a second, below 1000, hence 408; 4096 bytes every 0.05 s,
    // 60 times, is about 80 KiB a second for about 3 s, hence 200.
    const Row rows[] = {
        {"10 bytes every 100 ms: 100 bytes a second", 10, 0.1, 1000, "HTTP/1.1 408 Request Timeout"},
        {"4 KiB every 50 ms for 3 s", 4096, 0.05, 60, "HTTP/1.1 200 OK"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto out = runClient(loop,
                             {"python3", "-c", sender, s.port, std::to_string(r.bytes), std::to_string(r.every),
                              std::to_string(r.count)},
                             120000);
        EXPECT_EQ(out.out, std::string(r.answered) + "\n") << out.err;
    }
    // Only the slow row is refused, so the too-slow line appears once in all.
    EXPECT_EQ(trace.count("request body too slow, answering 408", "http-server"), 1u);
    expectQuiet(s, fds);
}

TEST(Flow, LimitsLeftZeroTakeTheirDefaults)
{
    // A zero-initialized server: each accessor must return its default.
    http_server_t srv{};
    EXPECT_EQ(srv_headerTimeout(&srv), 20000u);
    EXPECT_EQ(srv_idleTimeout(&srv), 30000u);
    EXPECT_EQ(srv_stopTimeout(&srv), 10000u);
    EXPECT_EQ(srv_writeIdleTimeout(&srv), 60000u);
    EXPECT_EQ(srv_bodyTimeout(&srv), 60000u);
    EXPECT_EQ(srv_maxConnections(&srv), 512);
    // The accept cap is not set directly; it follows maxConnections, 640 at the default and 16
    // once maxConnections is 8.
    EXPECT_EQ(srv_acceptCap(&srv), 640);
    EXPECT_EQ(srv_maxAddressConnections(&srv), 64);
    EXPECT_EQ(srv_rateWindow(&srv), 20000u);
    srv.headerTimeout = 5;
    srv.idleTimeout = 6;
    srv.stopTimeout = 7;
    srv.writeIdleTimeout = 9;
    srv.bodyTimeout = 10;
    srv.maxConnections = 8;
    srv.maxAddressConnections = 2;
    srv.rateWindow = 11;
    EXPECT_EQ(srv_maxAddressConnections(&srv), 2);
    EXPECT_EQ(srv_rateWindow(&srv), 11u);
    EXPECT_EQ(srv_headerTimeout(&srv), 5u);
    EXPECT_EQ(srv_idleTimeout(&srv), 6u);
    EXPECT_EQ(srv_stopTimeout(&srv), 7u);
    EXPECT_EQ(srv_writeIdleTimeout(&srv), 9u);
    EXPECT_EQ(srv_bodyTimeout(&srv), 10u);
    EXPECT_EQ(srv_maxConnections(&srv), 8);
    EXPECT_EQ(srv_acceptCap(&srv), 16);
}

}  // namespace
