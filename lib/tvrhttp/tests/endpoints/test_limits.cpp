// The connection limit without lock-out: a good client is served while
// idle, slow and non-reading clients hold every slot, or told 503 when
// nothing can give way; and replies whose client takes nothing end.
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

// A server at a limit of 4 with a write-idle time of 2 s, serving /big (a
// 2 MiB file) and "Hello" elsewhere; /hold gets no answer until the test
// gives it.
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

struct Holders {
    const char* name;
    int idle, slow, nonReading;
    const char* reason;  // of the first connection to give way
};

TEST(Limits, AGoodClientIsServedWhileOthersHoldEverySlot)
{
    const Holders kinds[] = {
        {"idle", limit, 0, 0, "idle connection"},
        {"slow heads", 0, limit, 0, "slow request head"},
        {"non-reading", 0, 0, limit, "stalled reply"},
        {"mixed", 1, 1, 2, "idle connection"},
    };
    for (const Holders& k : kinds) {
        SCOPED_TRACE(k.name);
        Fixture f;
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
