// Server connections: keep-alive and when a connection closes, request
// bodies, refused and cut heads, pipelined, split and half-closed requests,
// early replies, against curl and plain sockets.
#include "server.h"
#include "trace_log.h"

#include <dmbus/sl/timer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const std::string hostHeader = "Host: x\r\n";

std::string get(const std::string& path, const std::string& extra = "", const char* version = "HTTP/1.1")
{
    return "GET " + path + " " + version + "\r\n" + hostHeader + extra + "\r\n";
}

// The status code of the first reply in text, 0 without one.
int statusOf(const std::string& text)
{
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 && text.compare(0, 9, "HTTP/1.0 ") != 0)
        return 0;
    return atoi(text.c_str() + 9);
}

// Whether text holds complete replies with Content-Length bodies, count of
// them.
bool repliesComplete(const std::string& text, int count)
{
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        size_t head = text.find("\r\n\r\n", at);
        if (head == std::string::npos)
            return false;
        size_t cl = text.find("Content-Length: ", at);
        size_t len = cl != std::string::npos && cl < head ? std::stoul(text.substr(cl + 16)) : 0;
        at = head + 4 + len;
        if (at > text.size())
            return false;
    }
    return true;
}

TEST(Server, KeepAliveServesRequestsOnOneConnection)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    int fds = openFds();
    auto r = runClient(loop, curl({"-w", " %{num_connects}\n", s.url("/a"), s.url("/b")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello, world! 1\nHello, world! 0\n");
    EXPECT_EQ(s.srv.requestCount, 2);
    EXPECT_EQ(s.replyDone, 2);
    expectQuiet(s, fds);
    EXPECT_TRUE(trace.hasExactly(TRACE_LEVEL_NOTICE, "http-server", "keep-alive connection closed"));
    EXPECT_TRUE(trace.has("closing kept-alive connection", "http-server"));
    EXPECT_EQ(s.errors, 0);
}

struct CloseCase {
    const char* name;
    std::string request;
    bool closes;
};

TEST(Server, ConnectionClosesAfterTheReplyWhenItMust)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    s.onRequest = [](http_request_t* rq, http_reply_t* rp) {
        std::string path = http_requestPath(rq);
        if (path == "/reply-close") {
            http_replyHeaderValueSet(rp, "Connection", "close");
            replyWith(rp, 200, "asked");
        } else if (path == "/no-length") {
            // No Content-Length, no chunks: the body ends with the connection.
            http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr);
            http_replySend(rp);
            FILE* body = http_replyBody(rp);
            fputs("until the end", body);
            fclose(body);
            http_replyDone(rp);
        } else {
            replyWith(rp, 200, "Hello, world!");
        }
        return 0;
    };
    int fds = openFds();
    const CloseCase cases[] = {
        {"HTTP/1.0 with keep-alive", get("/", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
        {"Connection: close", get("/", "Connection: close\r\n"), true},
        {"close in a list, any case", get("/", "Connection: keep-alive,\tClose \r\n"), true},
        {"close in a second Connection line", get("/", "Connection: keep-alive\r\nConnection: TE, close\r\n"), true},
        {"a token that only starts with close", get("/", "Connection: closed, x-close\r\n"), false},
        {"plain HTTP/1.1", get("/"), false},
        {"the reply's own Connection: close", get("/reply-close"), false},
        {"a reply without framing", get("/no-length"), true},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(s.port);
        client.send(c.request);
        if (std::string(c.name) == "a reply without framing") {
            EXPECT_TRUE(client.readToEnd(loop));
            EXPECT_EQ(client.received.substr(client.received.size() - 13), "until the end");
            continue;
        }
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return repliesComplete(t, 1); }));
        EXPECT_EQ(statusOf(client.received), 200);
        // A request that ends its connection hears so in the reply.
        if (std::string(c.name) != "the reply's own Connection: close") {
            EXPECT_EQ(client.received.find("Connection: close\r\n") != std::string::npos, c.closes) << client.received;
        }
        // A closing connection ends at once; a kept one stays open.
        client.readToEnd(loop, c.closes ? 3000 : 300);
        EXPECT_EQ(client.closed, c.closes);
    }
    expectQuiet(s, fds);
    EXPECT_TRUE(trace.has("server was already closed", "http-server"));
}

TEST(Server, BodiesArriveWholeWhateverTheirFraming)
{
    Loop loop;
    TestServer s(loop);
    int fds = openFds();
    std::string payload = patternBytes(8 << 20);
    writeFile("/tmp/body.bin", payload);
    auto r = runClient(loop, curl({"-H", "Expect:", "--data-binary", "@/tmp/body.bin", s.url("/up")}));
    EXPECT_EQ(r.out, "got 8388608 bytes") << r.err;
    r = runClient(loop, curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@/tmp/body.bin", s.url("/up")}));
    EXPECT_EQ(r.out, "got 8388608 bytes") << r.err;
    {
        // Byte by byte, head and body.
        RawClient client(s.port);
        std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" + payload.substr(0, 300);
        for (char c : request) {
            client.send(std::string(1, c));
            loop.pass(0);
        }
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return repliesComplete(t, 1); }));
        EXPECT_NE(client.received.find("got 300 bytes"), std::string::npos) << client.received;
    }
    expectQuiet(s, fds);
}

TEST(Server, AnswersContinueToAClientThatWaitsForIt)
{
    Loop loop;
    TestServer s(loop);
    RawClient client(s.port);
    client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(client.received, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return t.find("got 5 bytes") != std::string::npos; }));
    // An answer given before the body comes needs no leave: none is sent.
    s.onRequest = [](http_request_t*, http_reply_t* rp) {
        replyWith(rp, 413, "too large");
        return 0;
    };
    RawClient refused(s.port);
    refused.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(refused.readToEnd(loop));
    EXPECT_EQ(statusOf(refused.received), 413);
}

struct RefusedCase {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // of the replies, in order; the last one closes unless it is 200
    const char* served = "";    // what the last reply holds
};

std::string chunkedPost(const std::string& path, const std::string& body, const char* version = "HTTP/1.1")
{
    return "POST " + path + " " + version + "\r\n" + hostHeader + "Transfer-Encoding: chunked\r\n\r\n" + body;
}

// The status codes of the replies in text, in order (no body here holds a
// status line).
std::vector<int> statusesOf(const std::string& text)
{
    std::vector<int> codes;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
        codes.push_back(atoi(text.c_str() + at + 9));
    return codes;
}

TEST(Server, RefusedRequestsAreAnsweredWithTheirStatusAndClosed)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    // A 9,000-byte head sent a byte at a time takes a loaded machine longer
    // than the default head time-out: the statuses are the point here.
    s.srv.headerTimeout = 600000;
    s.onRequest = [&](http_request_t* rq, http_reply_t* rp) {
        s.body(rq).clear();
        // An answer decided before the body is read.
        if (strcmp(http_requestPath(rq), "/405") == 0)
            replyWith(rp, 405, "not here");
        else if (!http_requestHasBody(rq))
            replyWith(rp, 200, "Hello, world!");
        return 0;
    };
    int fds = openFds();
    const RefusedCase cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", {400}},
        {"header without name", "GET / HTTP/1.1\r\nHost: x\r\n:x\r\n\r\n", {400}},
        {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n", {501}},
        {"HTTP/2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {505}},
        {"HTTP/1.2, read as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", {200}, "Hello, world!"},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {400}},
        {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", {414}},
        {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", {431}},
        {"both framings", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", {400}},
        {"one length twice", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {400}},
        {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {400}},
        {"chunked, identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", {400}},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", {400}},
        {"gzip, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {501}},
        {"chunked on HTTP/1.0", chunkedPost("/", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.0"), {400}},
        {"size past 64 bits", chunkedPost("/", "ffffffffffffffff1\r\nhello\r\n0\r\n\r\n"), {400}},
        {"negative size", chunkedPost("/", "-5\r\nhello\r\n0\r\n\r\n"), {400}},
        {"0x size", chunkedPost("/", "0x5\r\nhello\r\n0\r\n\r\n"), {400}},
        {"bare LF after the size", chunkedPost("/", "5\nhello\r\n0\r\n\r\n"), {400}},
        {"empty size line", chunkedPost("/", "\r\nhello\r\n0\r\n\r\n"), {400}},
        {"blank before the size", chunkedPost("/", " 5\r\nhello\r\n0\r\n\r\n"), {400}},
        {"blank after the size", chunkedPost("/", "5 \r\nhello\r\n0\r\n\r\n"), {400}},
        {"data longer than its size", chunkedPost("/", "5\r\nhello!\r\n0\r\n\r\n"), {400}},
        {"bad trailer", chunkedPost("/", "5\r\nhello\r\n0\r\n x\r\n\r\n"), {400}},
        {"blank before an extension", chunkedPost("/", "5 ;ext=1\r\nhello\r\n0\r\n\r\n"), {200}, "got 5 bytes"},
        {"tab before an extension", chunkedPost("/", "5\t;ext\r\nhello\r\n0\r\n\r\n"), {200}, "got 5 bytes"},
        {"405 decided, then a bad chunk", chunkedPost("/405", "5\r\nhello\r\n-1\r\n"), {405}, "not here"},
        {"a good request, then garbage", get("/") + "GARBAGE\r\n\r\n", {200, 400}},
        {"a good request, then a bad chunk", get("/") + chunkedPost("/", "zz\r\n"), {200, 400}},
    };
    for (const RefusedCase& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte at a time" : ", whole"));
            RawClient client(s.port);
            if (bytewise) {
                for (char ch : c.bytes) {
                    client.send(std::string(1, ch));
                    loop.pass(0);
                }
            } else {
                client.send(c.bytes);
            }
            bool closes = c.statuses.back() != 200;
            if (closes) {
                EXPECT_TRUE(client.readToEnd(loop));
            } else {
                EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) { return repliesComplete(t, 1); }));
            }
            EXPECT_EQ(statusesOf(client.received), c.statuses) << client.received.substr(0, 300);
            std::string last = client.received.substr(client.received.rfind("HTTP/1."));
            EXPECT_EQ(last.compare(0, 9, "HTTP/1.1 "), 0) << last.substr(0, 100);
            if (closes && c.statuses.back() != 405) {
                EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last.substr(0, 300);
            }
            EXPECT_NE(last.find(c.served), std::string::npos) << last.substr(0, 300);
        }
    }
    expectQuiet(s, fds);
}

TEST(Server, HeadCutByCloseCallsTheErrorHandlerOnce)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    int fds = openFds();
    {
        RawClient client(s.port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n");
        loop.turn(50);
    }
    EXPECT_TRUE(loop.until([&] { return s.srv.peerCount == 0; }));
    EXPECT_EQ(s.errors, 1);
    EXPECT_EQ(s.replyDone, 0);
    EXPECT_TRUE(trace.has("client closed connection while reading request", "http-server"));
    expectQuiet(s, fds);
}

// Answers 50 ms later, from a timer.
struct Later {
    http_reply_t* rp;
    std::string text;
};

void answerLater(dmbus_timer_t* t, void* data)
{
    auto* later = static_cast<Later*>(data);
    replyWith(later->rp, 200, later->text);
    delete later;
    dmbus_timer_destroy(t);
}

int replyLater(http_request_t* rq, http_reply_t* rp)
{
    dmbus_timer_t* t = dmbus_timer_create();
    dmbus_timer_setHandler(t, answerLater);
    dmbus_timer_setUserData(t, new Later{rp, std::string("late ") + http_requestPath(rq)});
    dmbus_timer_start(t, 50);
    return 0;
}

TEST(Server, PipelinedRequestsAreAnsweredInTurn)
{
    Loop loop;
    TestServer s(loop);
    s.onRequest = replyLater;
    int fds = openFds();
    {
        RawClient client(s.port);
        client.send(get("/a") + get("/b") + get("/c", "Connection: close\r\n"));
        EXPECT_TRUE(client.readToEnd(loop));
        EXPECT_EQ(occurrences(client.received, "HTTP/1.1 200 OK"), 3u) << client.received;
        size_t a = client.received.find("late /a"), b = client.received.find("late /b");
        size_t c = client.received.find("late /c");
        EXPECT_TRUE(a < b && b < c) << client.received;
    }
    EXPECT_EQ(s.srv.requestCount, 3);
    expectQuiet(s, fds);
}

TEST(Server, HalfClosedClientGetsItsLateReply)
{
    Loop loop;
    TestServer s(loop);
    s.onRequest = replyLater;
    int fds = openFds();
    {
        RawClient client(s.port);
        client.send(get("/half"));
        client.shutdownWrite();
        EXPECT_TRUE(client.readToEnd(loop, 3000));
        EXPECT_NE(client.received.find("late /half"), std::string::npos) << client.received;
    }
    expectQuiet(s, fds);
}

TEST(Server, EarlyReplyClosesTheConnectionAndNeverReadsTheRestAsARequest)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    int requests = 0;
    s.onRequest = [&](http_request_t* rq, http_reply_t* rp) {
        ++requests;
        EXPECT_STREQ(http_requestPath(rq), "/upload");
        replyWith(rp, 413, "too large");
        return 0;
    };
    int fds = openFds();
    std::string smuggled = get("/secret");
    std::string body = smuggled + std::string(100000 - smuggled.size(), 'x');
    {
        RawClient client(s.port);
        client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return repliesComplete(t, 1); }));
        EXPECT_EQ(statusOf(client.received), 413);
        for (size_t at = 0; at < body.size(); at += 4096) {
            client.send(body.substr(at, 4096));
            loop.pass(0);
        }
        EXPECT_TRUE(client.readToEnd(loop));
        EXPECT_EQ(occurrences(client.received, "HTTP/1.1"), 1u);
    }
    EXPECT_EQ(requests, 1);
    expectQuiet(s, fds);
}

TEST(Server, BodyHandlerThatReadsNothingFailsTheConnectionInsteadOfSpinning)
{
    Loop loop;
    TraceLog trace;
    TestServer s(loop);
    int calls = 0;
    s.onBody = [&](http_request_t*, http_reply_t*, FILE*) {
        ++calls;
        return 0;
    };
    int fds = openFds();
    {
        RawClient client(s.port);
        client.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
        EXPECT_TRUE(client.readToEnd(loop));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(trace.has("request body handler read nothing", "http-server"));
    expectQuiet(s, fds);
}

TEST(Server, RequestsWithoutHandlersAreRefusedAtStart)
{
    Loop loop;
    http_server_t srv{};
    std::string port;
    srv.peer = loop.listenTCP(port);
    EXPECT_EQ(http_serverStart(&srv), -1);
    srv.requestHandler = [](http_request_t*, http_reply_t*) { return 0; };
    http_server_t noPeer{};
    noPeer.requestHandler = srv.requestHandler;
    EXPECT_EQ(http_serverStart(&noPeer), -1);
    EXPECT_EQ(http_serverStart(&srv), 0);
    http_serverStop(&srv);
    loop.turn(20);
}

}  // namespace
