// The connection limit without lock-out: a good client is served while
// idle, slow and non-reading clients hold every slot, or told 503 when
// nothing can give way; a reply whose client takes it is never cut for a
// newcomer; and replies whose client takes nothing end.
#include "server.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr int limit = 4;
const std::string bigFile = "/tmp/big.bin";

std::string get(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

int sendBig(http_reply_t* rp)
{
    http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr);
    return http_serverSendFile(rp, bigFile.c_str());
}

bool complete(const std::string& text)
{
    size_t head = text.find("\r\n\r\n");
    size_t cl = text.find("Content-Length: ");
    return head != std::string::npos && cl < head && text.size() >= head + 4 + std::stoul(text.substr(cl + 16));
}

// A server at a limit of 4 with a write-idle time of 2 s (by default),
// serving /big (a 2 MiB file) and "Hello" elsewhere; /hold gets no answer
// until the test gives it; a body is read as it comes.
struct Fixture {
    Loop loop;
    TraceLog trace;
    TestServer s{loop, false};
    std::vector<http_reply_t*> held;

    explicit Fixture(unsigned writeIdle = 2000)
    {
        static const std::string bytes = patternBytes(2 << 20, 3);
        writeFile(bigFile, bytes);
        s.srv.maxConnections = limit;
        s.srv.writeIdleTimeout = writeIdle;
        s.onRequest = [this](http_request_t* rq, http_reply_t* rp) {
            std::string path = http_requestPath(rq);
            if (path == "/big")
                return sendBig(rp);
            if (path == "/upload")
                return 0;  // answered once its body is in
            if (path == "/hold")
                held.push_back(rp);
            else
                replyWith(rp, 200, "Hello, world!");
            return 0;
        };
        EXPECT_EQ(s.start(), 0);
    }
    ~Fixture()
    {
        for (http_reply_t* rp : held)
            replyWith(rp, 200, "late");
    }
};

// A client that asks for the big file and never reads.
std::unique_ptr<RawClient> nonReader(const std::string& port)
{
    auto c = std::make_unique<RawClient>(port);
    int small = 4096;
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c->send(get("/big"));
    return c;
}

// A client that sends a request head and part of its body, then nothing.
std::unique_ptr<RawClient> slowBody(const std::string& port)
{
    auto c = std::make_unique<RawClient>(port);
    c->send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
    return c;
}

struct Holders {
    const char* name;
    int idle, slow, slowBodies, nonReading;
    const char* reason;  // of the first connection to give way
};

TEST(Limits, AGoodClientIsServedWhileOthersHoldEverySlot)
{
    const Holders kinds[] = {
        {"idle", limit, 0, 0, 0, "idle connection"},
        {"slow heads", 0, limit, 0, 0, "slow request head"},
        {"slow bodies", 0, 0, limit, 0, "slow request body"},
        {"non-reading", 0, 0, 0, limit, "stalled reply"},
        // One idle connection had its turn already: it gives way first.
        {"mixed", 2, 0, 1, 1, "idle connection"},
    };
    for (const Holders& k : kinds) {
        SCOPED_TRACE(k.name);
        // A reply that takes nothing for 600 ms is past its grace.
        Fixture f(600);
        int fds = openFds();
        {
            std::vector<std::unique_ptr<RawClient>> holders;
            for (int i = 0; i < k.idle; ++i) {
                holders.push_back(std::make_unique<RawClient>(f.s.port));
                if (i % 2) {
                    // Served once, then kept idle.
                    holders.back()->send(get("/"));
                    EXPECT_TRUE(holders.back()->readUntil(f.loop, complete));
                }
            }
            std::vector<RawClient*> slow;
            for (int i = 0; i < k.slow; ++i) {
                holders.push_back(std::make_unique<RawClient>(f.s.port));
                holders.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-");
                slow.push_back(holders.back().get());
            }
            std::vector<RawClient*> bodies;
            for (int i = 0; i < k.slowBodies; ++i) {
                holders.push_back(slowBody(f.s.port));
                bodies.push_back(holders.back().get());
            }
            for (int i = 0; i < k.nonReading; ++i)
                holders.push_back(nonReader(f.s.port));
            EXPECT_TRUE(f.loop.until([&] { return f.s.srv.peerCount == limit; }));
            // The slow clients go on with a byte now and then.
            auto drip = std::chrono::steady_clock::now();
            auto dripping = [&] {
                if (std::chrono::steady_clock::now() - drip > std::chrono::milliseconds(100)) {
                    drip = std::chrono::steady_clock::now();
                    for (RawClient* c : slow)
                        c->send("x");
                }
            };
            for (int good = 0; good < 3; ++good) {
                SCOPED_TRACE(good);
                RawClient client(f.s.port);
                client.send(get("/", "Connection: close\r\n"));
                EXPECT_TRUE(client.readUntil(
                    f.loop,
                    [&](const std::string& t) {
                        dripping();
                        return complete(t);
                    },
                    20000))
                    << client.received.substr(0, 200);
                EXPECT_EQ(client.received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << client.received.substr(0, 200);
                EXPECT_NE(client.received.find("Hello, world!"), std::string::npos);
            }
            // A slow request that gave way was told why.
            for (RawClient* c : bodies) {
                if (c->readToEnd(f.loop, 2000) && !c->received.empty()) {
                    EXPECT_EQ(c->received.compare(0, 12, "HTTP/1.1 408"), 0) << c->received;
                }
            }
            EXPECT_TRUE(f.trace.has(std::string("connection limit reached (4), closing ") + k.reason, "http-server"));
            EXPECT_FALSE(f.trace.has("answering 503", "http-server"));
        }
        expectQuiet(f.s, fds);
    }
}

TEST(Limits, ANewcomerIsAnswered503WhenNoConnectionMayGiveWay)
{
    Fixture f;
    int fds = openFds();
    {
        // Each slot holds a request that the program has not answered yet:
        // busy, not idle, not stalled.
        std::vector<std::unique_ptr<RawClient>> busy;
        for (int i = 0; i < limit; ++i) {
            busy.push_back(std::make_unique<RawClient>(f.s.port));
            busy.back()->send(get("/hold"));
        }
        EXPECT_TRUE(f.loop.until([&] { return f.held.size() == limit; }));
        RawClient client(f.s.port);
        client.send(get("/"));
        EXPECT_TRUE(client.readToEnd(f.loop, 5000));
        EXPECT_EQ(client.received.compare(0, 12, "HTTP/1.1 503"), 0) << client.received.substr(0, 200);
        EXPECT_NE(client.received.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(f.trace.has("connection limit reached (4), answering 503", "http-server"));
        // The busy ones were left alone and get their answers.
        for (http_reply_t* rp : f.held)
            replyWith(rp, 200, "late");
        f.held.clear();
        for (auto& c : busy) {
            EXPECT_TRUE(c->readUntil(f.loop, complete));
            EXPECT_NE(c->received.find("late"), std::string::npos);
        }
    }
    expectQuiet(f.s, fds);
}

// Newcomers that wait for room count against no place: as soon as a
// connection ends, the first of them comes in, and the next once that one
// is done.
TEST(Limits, NewcomersThatWaitAreLetInAsPlacesFree)
{
    Fixture f;
    int fds = openFds();
    {
        std::vector<std::unique_ptr<RawClient>> busy;
        for (int i = 0; i < limit; ++i) {
            busy.push_back(std::make_unique<RawClient>(f.s.port));
            busy.back()->send(get("/hold", "Connection: close\r\n"));
        }
        EXPECT_TRUE(f.loop.until([&] { return f.held.size() == limit; }));
        std::vector<std::unique_ptr<RawClient>> newcomers;
        for (int i = 0; i < 3; ++i) {
            newcomers.push_back(std::make_unique<RawClient>(f.s.port));
            newcomers.back()->send(get("/", "Connection: close\r\n"));
        }
        EXPECT_TRUE(f.loop.until([&] { return f.s.srv.peerCount == limit + 3; }));
        // One busy exchange ends: its place goes to the newcomers in turn.
        replyWith(f.held[0], 200, "late");
        for (auto& c : newcomers) {
            EXPECT_TRUE(c->readToEnd(f.loop, 10000));
            EXPECT_EQ(c->received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c->received.substr(0, 200);
        }
        EXPECT_FALSE(f.trace.has("answering 503", "http-server"));
        for (size_t i = 1; i < f.held.size(); ++i)
            replyWith(f.held[i], 200, "late");
        f.held.clear();
        for (auto& c : busy) {
            EXPECT_TRUE(c->readToEnd(f.loop));
            EXPECT_NE(c->received.find("late"), std::string::npos);
        }
    }
    expectQuiet(f.s, fds);
}

// A full server with a slow but reading download, slow bodies and busy
// exchanges: newcomers take the slow bodies' places, then are answered 503;
// the download is never cut, and a body that stalls is answered 408.
TEST(Limits, AReadingDownloadIsNeverCutForANewcomer)
{
    Fixture f(3000);
    f.s.srv.bodyTimeout = 1500;
    int fds = openFds();
    {
        RawClient reader(f.s.port);
        int small = 4096;
        setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        reader.send(get("/big"));
        std::string got;
        auto readSome = [&] {
            char buf[8192];
            ssize_t n = recv(reader.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        };
        std::vector<std::unique_ptr<RawClient>> busy;
        busy.push_back(std::make_unique<RawClient>(f.s.port));
        busy.back()->send(get("/hold"));
        std::vector<std::unique_ptr<RawClient>> bodies;
        for (int i = 0; i < limit - 2; ++i)
            bodies.push_back(slowBody(f.s.port));
        EXPECT_TRUE(f.loop.until([&] { return f.s.srv.peerCount == limit && f.held.size() == 1; }));
        // The download goes on at a few KiB every 300 ms while newcomers
        // come, more of them than there are places to give.
        auto tick = std::chrono::steady_clock::now();
        auto slowly = [&] {
            if (std::chrono::steady_clock::now() - tick > std::chrono::milliseconds(300)) {
                tick = std::chrono::steady_clock::now();
                readSome();
            }
        };
        // Two newcomers whose requests the program holds take the slow
        // bodies' places; a third finds nothing that may give way.
        std::vector<std::unique_ptr<RawClient>> newcomers;
        for (size_t i = 0; i < 2; ++i) {
            newcomers.push_back(std::make_unique<RawClient>(f.s.port));
            newcomers.back()->send(get("/hold"));
            EXPECT_TRUE(f.loop.until(
                [&] {
                    slowly();
                    return f.held.size() == 2 + i;
                },
                30000));
        }
        RawClient late(f.s.port);
        late.send(get("/"));
        EXPECT_TRUE(late.readUntil(
            f.loop,
            [&](const std::string& t) {
                slowly();
                return t.find("\r\n\r\n") != std::string::npos;
            },
            30000));
        EXPECT_EQ(late.received.compare(0, 12, "HTTP/1.1 503"), 0) << late.received.substr(0, 200);
        EXPECT_NE(late.received.find("Retry-After: 1\r\n"), std::string::npos);
        EXPECT_EQ(f.trace.count("closing slow request body", "http-server"), 2u);
        EXPECT_FALSE(f.trace.has("closing stalled reply", "http-server"));
        // The download, read on at its pace, ends whole.
        EXPECT_TRUE(f.loop.until(
            [&] {
                f.loop.turn(20);
                readSome();
                return complete(got);
            },
            120000));
        EXPECT_TRUE(complete(got));
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), patternBytes(2 << 20, 3));
        // A body that stalls past its timeout is answered 408.
        auto stalled = slowBody(f.s.port);
        EXPECT_TRUE(stalled->readToEnd(f.loop, 30000));
        EXPECT_EQ(stalled->received.compare(0, 12, "HTTP/1.1 408"), 0) << stalled->received;
        EXPECT_TRUE(f.trace.has("request body stalled, answering 408", "http-server"));
        for (http_reply_t* rp : f.held)
            replyWith(rp, 200, "late");
        f.held.clear();
        EXPECT_TRUE(busy[0]->readUntil(f.loop, complete));
    }
    expectQuiet(f.s, fds);
}

TEST(Limits, AReplyWhoseClientTakesNothingForTheWriteIdleTimeEnds)
{
    Fixture f(300);
    static const std::string queued = patternBytes(4 << 20, 5);
    f.s.onRequest = [&](http_request_t* rq, http_reply_t* rp) {
        std::string path = http_requestPath(rq);
        if (path == "/big")
            return sendBig(rp);
        if (path == "/queued")
            replyWith(rp, 200, queued);  // all of it in the connection's queue at once
        else
            f.held.push_back(rp);  // the program is slow: nothing waits for the client
        return 0;
    };
    int fds = openFds();
    {
        auto file = nonReader(f.s.port);
        auto queue = std::make_unique<RawClient>(f.s.port);
        int small = 4096;
        setsockopt(queue->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        queue->send(get("/queued"));
        RawClient slowProgram(f.s.port);
        slowProgram.send(get("/slow"));
        // A client that reads a little at a time keeps its reply going,
        // for longer than the write-idle time in all.
        RawClient reader(f.s.port);
        int some = 32768;
        setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &some, sizeof some);
        reader.send(get("/big"));
        std::string got;
        auto readSome = [&] {
            char buf[65536];
            ssize_t n = recv(reader.fd, buf, sizeof buf, 0);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        };
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(f.loop.until(
            [&] {
                readSome();
                return f.trace.count("client took none of its reply for 300 ms", "http-server") >= 2;
            },
            5000));
        // The slow program answers now; its client was never at fault.
        EXPECT_EQ(f.held.size(), 1u);
        EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        replyWith(f.held[0], 200, "late");
        f.held.clear();
        EXPECT_TRUE(slowProgram.readUntil(f.loop, [&](const std::string& t) {
            readSome();
            return complete(t);
        }));
        EXPECT_NE(slowProgram.received.find("late"), std::string::npos);
        // The reader, what its small buffer holds every 20 ms, gets all of
        // its file.
        EXPECT_TRUE(f.loop.until(
            [&] {
                readSome();
                f.loop.turn(20);
                size_t head = got.find("\r\n\r\n");
                return head != std::string::npos && got.size() - head - 4 >= (2u << 20);
            },
            30000));
        EXPECT_EQ(f.trace.count("client took none of its reply", "http-server"), 2u);
    }
    expectQuiet(f.s, fds);
}

}  // namespace
