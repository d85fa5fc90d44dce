// The forwarding proxy between curl or plain sockets and the scripted
// target, which records the exact bytes it receives: what crosses and what
// does not, bodies both ways, bodiless replies, refusals, failures of the
// target, flow control and a stop in the middle of an exchange.
#include "server.h"
#include "target.h"
#include "trace_log.h"

#include <dmbus/sl/protocol.h>
#include <dmbus/sl/timer.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace {

// A server whose every request goes through a proxy to host:port.
class Proxied : public ::testing::Test {
protected:
    void startProxy(const std::string& h, const std::string& p)
    {
        host = h;
        port = p;
        server = std::make_unique<TestServer>(loop);
        server->onRequest = [this](http_request_t* rq, http_reply_t* rp) {
            http_proxy_t* proxy = http_proxyCreate(loop.con, host.data(), port.data());
            if (!proxy)
                return -1;
            proxy->maxBuffered = maxBuffered;
            proxy->upstreamTimeout = upstreamTimeout;
            proxies[rq] = proxy;
            ++forwarded;
            if (http_proxyForwardRequest(proxy, rq, rp) != 0) {
                release(rq);
                if (http_replyState(rp) == HTTP_MSG_INIT)
                    http_replyWithDefault(rp, HTTP_SC_BAD_GATEWAY);
            }
            return 0;
        };
        server->onBody = [this](http_request_t* rq, http_reply_t*, FILE*) {
            auto it = proxies.find(rq);
            if (it == proxies.end())
                return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
            return http_proxyForwardRequestBody(it->second);
        };
        server->onReplyDone = [this](http_reply_t*, http_request_t* rq) {
            auto it = proxies.find(rq);
            if (it != proxies.end())
                http_proxyForwardReplyDone(it->second);
            release(rq);
        };
        server->onError = [this](http_request_t* rq, http_reply_t*) { release(rq); };
        fds = openFds();
    }
    void release(http_request_t* rq)
    {
        auto it = proxies.find(rq);
        if (it == proxies.end())
            return;
        http_proxyDestroy(it->second);
        proxies.erase(it);
    }
    void TearDown() override
    {
        if (HasFailure() && getenv("TVRHTTP_TEST_TRACE"))
            for (const TraceLine& l : trace.lines)
                fprintf(stderr, "%s: %s\n", l.zone.c_str(), l.text.c_str());
        if (server) {
            expectQuiet(*server, fds);
            EXPECT_TRUE(proxies.empty()) << proxies.size() << " proxies left";
            server.reset();
        }
    }

    ClientResult fetch(const std::vector<std::string>& args)
    {
        // A safety net only: a 5 MiB upload through the proxy takes a loaded
        // machine well over the default.
        return runClient(loop, curl(args), 300000);
    }

    Loop loop;
    TraceLog trace;
    std::unique_ptr<TestServer> server;
    std::map<http_request_t*, http_proxy_t*> proxies;
    std::string host, port;
    size_t maxBuffered = 0;
    unsigned upstreamTimeout = 0;
    int forwarded = 0;
    int fds = 0;
};

std::string headOf(const std::string& text)
{
    return text.substr(0, text.find("\r\n\r\n") + 2);
}

std::string bodyOf(const std::string& text)
{
    size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
}

TEST_F(Proxied, RelaysOverTCPAndLocalSocketsWithoutHopByHopHeaders)
{
    Target tcp(loop);
    Target ipc(loop, "unix:/tmp/target.sock");
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "ipc" : "tcp");
        Target& target = local ? ipc : tcp;
        server.reset();
        startProxy(local ? "ipc" : "127.0.0.1", local ? "/tmp/target.sock" : target.port);
        auto r = fetch({"-i", "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "X-End: 2",
                        server->url("/fine?q=secret")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(bodyOf(r.out), "target body for /fine");
        std::string head = headOf(r.out);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;  // the library's own phrase
        EXPECT_NE(head.find("X-Target: yes\r\n"), std::string::npos);
        EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
        auto got = target.requests();
        ASSERT_EQ(got.size(), 1u);
        std::string sent = got[0];
        EXPECT_EQ(sent.rfind("GET /fine?q=secret HTTP/1.1\r\n", 0), 0u) << sent;
        EXPECT_NE(sent.find(local ? "Host: ipc\r\n" : "Host: 127.0.0.1\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Connection"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("X-Hop"), std::string::npos) << sent;
        EXPECT_NE(sent.find("X-End: 2\r\n"), std::string::npos) << sent;
        EXPECT_FALSE(trace.mentions("secret")) << "the query stays out of the trace";
        expectQuiet(*server, fds);
    }
}

TEST_F(Proxied, RefusesTargetsWithControlBytesAndUntrustworthyFraming)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"CR LF in the path", "GET /x%0D%0AX-Injected:%20yes HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"TAB in the path", "GET /x%09y HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"NUL in the path", "GET /x%00y HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"both framings",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         400},
        {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {"one length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         400},
        {"one length twice apart",
         "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->port);
        client.send(c.request);
        client.readUntil(loop, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
        EXPECT_EQ(client.received.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << client.received;
    }
    loop.turn(100);
    EXPECT_TRUE(target.requests().empty()) << target.requests()[0];
    // A target's reply with its length twice reaches the requester with it
    // once.
    RawClient client(server->port);
    client.send("GET /two-lengths HTTP/1.1\r\nHost: x\r\n\r\n");
    client.readUntil(loop, [](const std::string& t) {
        size_t head = t.find("\r\n\r\n");
        return head != std::string::npos && t.size() >= head + 4 + 5;
    });
    EXPECT_EQ(client.received.rfind("HTTP/1.1 200", 0), 0u) << client.received;
    EXPECT_EQ(occurrences(client.received, "Content-Length"), 1u) << client.received;
    EXPECT_EQ(bodyOf(client.received), "hello");
}

TEST_F(Proxied, UploadsArriveWholeWhateverTheirFramingAndContinueIsAnsweredHere)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    std::string payload = patternBytes(5 << 20, 5);
    writeFile("/tmp/up.bin", payload);
    auto md5 = runClient(loop, {"md5sum", "/tmp/up.bin"}).out.substr(0, 32);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"length", {"-H", "Expect:"}},
        {"chunked", {"-H", "Expect:", "-H", "Transfer-Encoding: chunked"}},
        {"100-continue", {"-H", "Expect: 100-continue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--data-binary", "@/tmp/up.bin", server->url("/echo")});
        auto r = fetch(args);
        EXPECT_EQ(r.out, std::to_string(payload.size()) + " " + md5) << r.err;
    }
    auto got = target.requests();
    ASSERT_EQ(got.size(), 3u);
    for (const std::string& sent : got)
        EXPECT_EQ(headOf(sent).find("Expect"), std::string::npos) << headOf(sent);
    EXPECT_NE(headOf(got[1]).find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST_F(Proxied, BodilessRepliesEndAtOnce)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    struct Case {
        std::vector<std::string> args;
        std::string expect;  // start of curl's output
    };
    const Case cases[] = {
        {{"-I", "/fine"}, "HTTP/1.1 200 OK\r\n"},
        {{"-i", "/status/204"}, "HTTP/1.1 204 No Content\r\n"},
        {{"-i", "/status/304"}, "HTTP/1.1 304 Not Modified\r\n"},
        {{"-i", "/status/429"}, "HTTP/1.1 429 "},
        {{"-i", "/status/299"}, "HTTP/1.1 299 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // A reply waiting for a body that never comes would hold curl until
        // its time-out (status 28).
        auto r = fetch({"--max-time", "15", c.args[0], server->url(c.args[1])});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.expect, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("(null)"), std::string::npos);
    }
}

TEST_F(Proxied, UntilCloseRepliesAreChunkedOnlyForHTTP11Requesters)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    auto r = fetch({"-i", "--raw", server->url("/until-close?bytes=5000")});
    EXPECT_NE(headOf(r.out).find("Transfer-Encoding: chunked"), std::string::npos) << headOf(r.out);
    EXPECT_EQ(r.out.substr(r.out.size() - 5), "0\r\n\r\n");
    r = fetch({server->url("/until-close?bytes=5000")});
    EXPECT_TRUE(r.out == targetPattern(5000));
    r = fetch({"-i", "--raw", "--http1.0", server->url("/until-close?bytes=5000")});
    EXPECT_EQ(headOf(r.out).find("Transfer-Encoding"), std::string::npos) << headOf(r.out);
    EXPECT_TRUE(bodyOf(r.out) == targetPattern(5000));
}

TEST_F(Proxied, TargetFailuresAnswerTheRequester)
{
    // A port where nobody listens, kept bound for the whole test: a port
    // merely closed could be handed again to the proxy's own listener,
    // which would then forward to itself.
    const int reserved = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reserved, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closeReserved{reserved};
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t boundLen = sizeof bound;
    ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr*>(&bound), &boundLen), 0);
    const std::string closedPort = std::to_string(ntohs(bound.sin_port));
    fds += 1;
    Target target(loop);
    // Far longer than a loaded machine needs for the targets that do answer.
    upstreamTimeout = 5000;
    struct Case {
        const char* name;
        std::string port;
        std::string path;
        int status;       // the requester's answer; 0: its reply is cut
        const char* got;  // what a cut reply brought before the cut
    };
    const Case cases[] = {
        {"refused", closedPort, "/fine", 504, ""},
        {"closed before the reply", target.port, "/close-early", 504, ""},
        {"never answers", target.port, "/silent", 504, ""},
        {"head cut", target.port, "/cut-head", 502, ""},
        {"garbage at once", target.port, "/garbage", 502, ""},
        {"10,000 headers", target.port, "/many-headers", 502, ""},
        {"body cut", target.port, "/cut-length", 0, "0123456789"},
        {"bad chunk after a good one", target.port, "/bad-chunk", 0, "hello"},
        {"body stalls", target.port, "/stall-body", 0, "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        startProxy("127.0.0.1", c.port);
        auto r = fetch({"-i", server->url(c.path)});
        if (c.status) {
            EXPECT_EQ(r.status, 0) << r.err;
            std::string line = c.status == 504 ? "504 Gateway Timeout" : "502 Bad Gateway";
            EXPECT_EQ(r.out.rfind("HTTP/1.1 " + line + "\r\n", 0), 0u) << r.out.substr(0, 300) << r.err;
            EXPECT_NE(r.out.find("<h1>" + std::to_string(c.status) + " - "), std::string::npos);
        } else {
            // The requester sees the head, what came of the body, and the
            // truncation (curl: partial file), never a clean end.
            EXPECT_EQ(r.status, 18) << r.out << r.err;
            EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out.substr(0, 200);
            EXPECT_EQ(bodyOf(r.out), c.got);
        }
        expectQuiet(*server, fds);
        EXPECT_TRUE(proxies.empty());
    }
    // Only those two waited for the timeout: the targets that break the
    // protocol keep their connections open, and are told apart at once.
    EXPECT_EQ(trace.count("did not answer within 5000 ms", "http-proxy"), 2u);
}

TEST_F(Proxied, SlowRequesterHoldsTheTargetBackInsteadOfBufferingItAll)
{
    Target target(loop);
    maxBuffered = 64 * 1024;
    startProxy("127.0.0.1", target.port);
    const size_t size = 32u << 20;
    RawClient client(server->port);
    client.send("GET /big?bytes=" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing is read: once the sockets are full the target is held back,
    // and what waits in our output stays far below the reply's size.
    EXPECT_TRUE(loop.until([&] { return !proxies.empty() && proxies.begin()->second->_replyHeld; }, 300000));
    loop.turn(300);
    ASSERT_FALSE(proxies.empty());
    EXPECT_LT(peer_outputPending(http_replyPeer(proxies.begin()->second->clientReply)), 12u << 20);
    size_t total = 0;
    std::string got;
    EXPECT_TRUE(loop.until(
        [&] {
            char buf[1 << 16];
            ssize_t n;
            while ((n = recv(client.fd, buf, sizeof buf, 0)) > 0)
                got.append(buf, static_cast<size_t>(n));
            size_t at = got.find("\r\n\r\n");
            total = at == std::string::npos ? 0 : got.size() - at - 4;
            return total >= size;
        },
        300000));
    EXPECT_EQ(total, size);
    EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == targetPattern(size));
}

TEST_F(Proxied, StopDuringAProxiedReplyLetsItFinishThenReportsOnce)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    Child curlChild(curl({"-o", "/tmp/slow.bin", "-w", "%{http_code}", server->url("/slow?bytes=1048576&ms=600")}));
    EXPECT_TRUE(loop.until([&] { return forwarded == 1; }));
    loop.turn(100);
    http_serverStop(&server->srv);
    EXPECT_TRUE(loop.until([&] { return curlChild.poll(); }, 10000));
    EXPECT_EQ(curlChild.out, "200") << curlChild.err;
    EXPECT_TRUE(readFile("/tmp/slow.bin") == targetPattern(1048576));
    EXPECT_TRUE(loop.until([&] { return server->stopped == 1; }));
    loop.turn(50);
    EXPECT_EQ(server->stopped, 1);
    EXPECT_TRUE(proxies.empty());
}

TEST_F(Proxied, RequesterLeavingMidExchangeReleasesTheProxy)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    {
        RawClient client(server->port);
        client.send("GET /slow?bytes=1000000&ms=1000 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return t.size() > 1000; }));
    }
    EXPECT_TRUE(loop.until([&] { return proxies.empty(); }));
    {
        RawClient client(server->port);
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'u'));
        EXPECT_TRUE(loop.until([&] { return forwarded == 2; }));
        loop.turn(50);
    }
    EXPECT_TRUE(loop.until([&] { return proxies.empty(); }));
}

// A requester that leaves while its exchange waits on a silent target is
// let go at once, long before the target's timeout: its place among the
// waiting exchanges, its connection and the target's connection go. A
// client that shuts its side of the connection has left too, as for
// nginx: nothing tells it apart from one that closed.
TEST_F(Proxied, RequesterLeavingWhileItWaitsFreesItsPlaceAtOnce)
{
    Target target(loop);
    upstreamTimeout = 600000;  // far beyond the test: only the leaving ends the wait
    startProxy("127.0.0.1", target.port);
    struct Row {
        const char* what;
        bool forwardedFirst;  // leaves once the target has the request
        bool shutsItsSide;    // shuts its sending side only, and reads on
    };
    const Row rows[] = {
        {"closes once the target has the request", true, false},
        {"closes right after sending", false, false},
        {"shuts its side once the target has the request", true, true},
    };
    size_t silentSeen = 0, left = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int asked = forwarded;
        {
            RawClient client(server->port);
            client.send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
            if (r.forwardedFirst) {
                ASSERT_TRUE(loop.until([&] { return target.requests().size() == silentSeen + 1; }, 20000));
                ++silentSeen;
                EXPECT_EQ(server->srv._waiting[0], 1);
            }
            if (r.shutsItsSide) {
                client.shutdownWrite();
                EXPECT_TRUE(client.readToEnd(loop, 20000));
                EXPECT_EQ(client.received, "") << "no reply: its exchange ended";
            }
        }
        EXPECT_TRUE(loop.until(
            [&] {
                return forwarded == asked + 1 && proxies.empty() && server->srv._waiting[0] == 0 &&
                       server->srv.peerCount == 0 && target.silentClosed() == target.requests().size();
            },
            20000));
        EXPECT_EQ(trace.count("client left while its exchange waited", "http-server"), ++left);
        silentSeen = target.requests().size();
    }
}

TEST_F(Proxied, RequesterWhoseBodyBreaksIsAnswered400AndHearsNothingOfTheTarget)
{
    Target target(loop);
    startProxy("127.0.0.1", target.port);
    {
        RawClient client(server->port);
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
        EXPECT_TRUE(client.readToEnd(loop));
        EXPECT_EQ(client.received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << client.received.substr(0, 200);
        EXPECT_EQ(occurrences(client.received, "HTTP/1.1"), 1u);
    }
    EXPECT_TRUE(loop.until([&] { return proxies.empty(); }));
}

}  // namespace
