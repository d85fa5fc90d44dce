// The connection limit without lock-out: a good client is served while
// idle, slow and non-reading clients hold every slot, or told 503 when
// nothing can give way; a reply whose client takes it is not cut for a
// newcomer within its first window, the slowest transfer gives way after
// it; one address holds at most its share; and replies whose client takes
// nothing end.
#include "server.h"
#include "server/server_internal.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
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

// Reads until c holds a whole reply head, running meanwhile at each turn.
bool readHead(RawClient& c, Loop& loop, const std::function<void()>& meanwhile)
{
    return c.readUntil(
        loop,
        [&](const std::string& t) {
            meanwhile();
            return t.find("\r\n\r\n") != std::string::npos;
        },
        30000);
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
            // Every slow body that gave way was told why; the others wait
            // on.
            size_t toldWhy = 0;
            for (RawClient* c : bodies) {
                if (!c->readToEnd(f.loop, 2000))
                    continue;
                EXPECT_EQ(c->received.compare(0, 12, "HTTP/1.1 408"), 0) << c->received;
                ++toldWhy;
            }
            EXPECT_EQ(toldWhy, f.trace.count("closing slow request body", "http-server"));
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
// the download, within its first rate window (made longer than the test),
// is not cut, and a body that stalls is answered 408.
TEST(Limits, AReadingDownloadIsNotCutForANewcomerWithinItsFirstWindow)
{
    Fixture f(3000);
    // Long enough that no body times out before the newcomers come, on a
    // loaded machine too: they give way as slow bodies (after a second).
    f.s.srv.bodyTimeout = 20000;
    f.s.srv.rateWindow = 3600 * 1000;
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
        EXPECT_TRUE(readHead(late, f.loop, slowly));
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
        EXPECT_TRUE(stalled->readToEnd(f.loop, 60000));
        EXPECT_EQ(stalled->received.compare(0, 12, "HTTP/1.1 408"), 0) << stalled->received;
        EXPECT_TRUE(f.trace.has("request body stalled, answering 408", "http-server"));
        for (http_reply_t* rp : f.held)
            replyWith(rp, 200, "late");
        f.held.clear();
        EXPECT_TRUE(busy[0]->readUntil(f.loop, complete));
    }
    expectQuiet(f.s, fds);
}

// One address holds at most its share of connections: past them its
// newcomer takes the place of one of its own that may give way, or is
// answered 503 at once; another address is served all along.
TEST(Limits, OneAddressHoldsAtMostItsShareOfConnections)
{
    struct Row {
        const char* what;
        bool busy;             // its connections wait for their answers, else they are idle
        const char* answered;  // the status line its newcomer gets
        const char* trace;
    };
    const Row rows[] = {
        {"its connections are busy", true, "HTTP/1.1 503", "address connection limit reached (2), answering 503"},
        {"one of its own is idle", false, "HTTP/1.1 200", "address connection limit reached (2), closing idle connection"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f;
        f.s.srv.maxAddressConnections = 2;
        int fds = openFds();
        {
            std::vector<std::unique_ptr<RawClient>> own;
            for (int i = 0; i < 2; ++i) {
                own.push_back(std::make_unique<RawClient>(f.s.port, "127.0.0.2"));
                own.back()->send(get(r.busy ? "/hold" : "/"));
                if (!r.busy) {
                    EXPECT_TRUE(own.back()->readUntil(f.loop, complete));
                }
            }
            EXPECT_TRUE(f.loop.until([&] { return f.s.srv.peerCount == 2 && f.held.size() == (r.busy ? 2u : 0u); }));
            RawClient newcomer(f.s.port, "127.0.0.2");
            newcomer.send(get("/", "Connection: close\r\n"));
            EXPECT_TRUE(newcomer.readToEnd(f.loop, 20000));
            EXPECT_EQ(newcomer.received.compare(0, 12, r.answered), 0) << newcomer.received.substr(0, 200);
            EXPECT_TRUE(f.trace.has(r.trace, "http-server"));
            RawClient other(f.s.port, "127.0.0.3");
            other.send(get("/", "Connection: close\r\n"));
            EXPECT_TRUE(other.readToEnd(f.loop, 20000));
            EXPECT_EQ(other.received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << other.received.substr(0, 200);
            for (http_reply_t* rp : f.held)
                replyWith(rp, 200, "late");
            f.held.clear();
        }
        expectQuiet(f.s, fds);
    }
}

// A newcomer refused at a limit is read out for a while (so that its client
// reads the 503); the next newcomer may close it, but takes no place past
// the limit for that: it is refused in turn while nothing else may go.
TEST(Limits, ARefusedNewcomerLeavesNoPlacePastTheLimit)
{
    struct Row {
        const char* limit;
        int maxAddress;  // 0: the default
        const char* trace;
    };
    const Row rows[] = {
        {"an address's share", 2, "address connection limit reached (2), answering 503"},
        {"the connection limit", 0, "connection limit reached (4), answering 503"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.limit);
        Fixture f;
        f.s.srv.maxAddressConnections = r.maxAddress;
        int fds = openFds();
        {
            int busy = r.maxAddress ? r.maxAddress : limit;
            std::vector<std::unique_ptr<RawClient>> own;
            for (int i = 0; i < busy; ++i) {
                own.push_back(std::make_unique<RawClient>(f.s.port, "127.0.0.2"));
                own.back()->send(get("/hold"));
            }
            EXPECT_TRUE(f.loop.until([&] { return f.held.size() == static_cast<size_t>(busy); }));
            // Refused, it keeps its side open: the server reads it out.
            RawClient first(f.s.port, "127.0.0.2");
            first.send(get("/"));
            EXPECT_TRUE(readHead(first, f.loop, [] {}));
            EXPECT_EQ(first.received.compare(0, 12, "HTTP/1.1 503"), 0) << first.received.substr(0, 200);
            RawClient next(f.s.port, "127.0.0.2");
            next.send(get("/", "Connection: close\r\n"));
            EXPECT_TRUE(next.readToEnd(f.loop, 20000));
            EXPECT_EQ(next.received.compare(0, 12, "HTTP/1.1 503"), 0) << next.received.substr(0, 200);
            EXPECT_EQ(f.trace.count(r.trace, "http-server"), 2u);
            EXPECT_FALSE(f.trace.has("Hello", "http-server"));
            for (http_reply_t* rp : f.held)
                replyWith(rp, 200, "late");
            f.held.clear();
            for (auto& c : own)
                EXPECT_TRUE(c->readUntil(f.loop, complete));
        }
        expectQuiet(f.s, fds);
    }
}

namespace {

// Every transfer the server holds has been measured over a whole window.
bool allRated(http_server_t& srv)
{
    bool rated = true;
    llist_for_each(it, &srv._contexts) {
        auto* ctx = llist_item_data(it, srv_peerContext_t, _it);
        rated = rated && ctx->_rate.rated;
    }
    return rated;
}

}  // namespace

// At an address's share, connections of that address that have shown
// nothing yet (connected, no request) give way to its newcomers before its
// download that reads steadily, which ends whole.
TEST(Limits, NewConnectionsGiveWayBeforeASteadyDownloadOfTheirAddress)
{
    if (std::string why = noTransferMeter(); !why.empty())
        GTEST_SKIP() << "emulator: " << why;
    Fixture f(60000);
    f.s.srv.maxConnections = 64;
    f.s.srv.maxAddressConnections = 4;
    f.s.srv.rateWindow = 300;
    int fds = openFds();
    {
        RawClient reader(f.s.port, "127.0.0.2");
        int small = 16384;
        setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        reader.send(get("/big"));
        std::string got;
        auto tick = std::chrono::steady_clock::now();
        auto pace = [&] {
            if (std::chrono::steady_clock::now() - tick < std::chrono::milliseconds(10))
                return;
            tick = std::chrono::steady_clock::now();
            char buf[4096];
            ssize_t n = recv(reader.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            reader.closed = reader.closed || n == 0;
        };
        // Its rate is known: it could be chosen.
        EXPECT_TRUE(f.loop.until([&] {
            pace();
            return allRated(f.s.srv) && f.s.srv.peerCount == 1;
        }, 60000));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            std::vector<std::unique_ptr<RawClient>> silent;
            for (int i = 0; i < 3; ++i)
                silent.push_back(std::make_unique<RawClient>(f.s.port, "127.0.0.2"));
            EXPECT_TRUE(f.loop.until([&] {
                pace();
                return f.s.srv.peerCount == 4;
            }, 60000));
            RawClient newcomer(f.s.port, "127.0.0.2");
            newcomer.send(get("/", "Connection: close\r\n"));
            EXPECT_TRUE(newcomer.readUntil(f.loop, [&](const std::string& t) {
                pace();
                return complete(t);
            }, 60000));
            EXPECT_EQ(newcomer.received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << newcomer.received.substr(0, 200);
            EXPECT_FALSE(reader.closed);
        }
        EXPECT_FALSE(f.trace.has("closing slow transfer", "http-server"));
        EXPECT_TRUE(f.loop.until(
            [&] {
                pace();
                return reader.closed || complete(got);
            },
            120000));
        EXPECT_TRUE(complete(got));
        EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == patternBytes(2 << 20, 3));
    }
    expectQuiet(f.s, fds);
}

// At the connection limit, once every transfer ran a whole window, the one
// that went slowest gives way to a newcomer. Its address takes no
// transfer's place in turn within the window (a dripper that comes back
// waits, then is answered 503); a newcomer from elsewhere does, and the
// slowest transfer left gives way.
TEST(Limits, TheSlowestTransferGivesWayToANewcomer)
{
    if (std::string why = noTransferMeter(); !why.empty())
        GTEST_SKIP() << "emulator: " << why;
    Fixture f(60000);
    f.s.srv.rateWindow = 2000;
    int fds = openFds();
    {
        struct Reader {
            std::unique_ptr<RawClient> c;
            size_t bytes;  // taken each tick
        };
        std::vector<Reader> readers;
        for (int i = 0; i < limit; ++i) {
            readers.push_back({std::make_unique<RawClient>(f.s.port, "127.0.0." + std::to_string(2 + i)),
                               i == 0 ? 512u : 4096u});
            int small = 4096;
            setsockopt(readers.back().c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            readers.back().c->send(get("/big"));
        }
        // The first reads 512 bytes a tick, the others 4 KiB.
        auto tick = std::chrono::steady_clock::now();
        auto pace = [&] {
            if (std::chrono::steady_clock::now() - tick < std::chrono::milliseconds(20))
                return;
            tick = std::chrono::steady_clock::now();
            char buf[4096];
            for (Reader& r : readers) {
                ssize_t n = r.c->closed ? 1 : recv(r.c->fd, buf, r.bytes, MSG_DONTWAIT);
                r.c->closed = r.c->closed || n == 0 || (n < 0 && errno != EAGAIN);
            }
        };
        EXPECT_TRUE(f.loop.until(
            [&] {
                pace();
                return f.s.srv.peerCount == limit && allRated(f.s.srv);
            },
            30000));
        auto answer = [&](const std::string& from) {
            RawClient c(f.s.port, from);
            c.send(get("/", "Connection: close\r\n"));
            EXPECT_TRUE(readHead(c, f.loop, pace));
            return c.received.substr(0, 12);
        };
        // A newcomer whose request the program holds: the server stays full.
        RawClient newcomer(f.s.port, "127.0.0.10");
        newcomer.send(get("/hold"));
        EXPECT_TRUE(f.loop.until([&] {
            pace();
            return f.held.size() == 1;
        }));
        EXPECT_EQ(f.trace.count("connection limit reached (4), closing slow transfer", "http-server"), 1u);
        readers[0].bytes = 4096;
        EXPECT_TRUE(f.loop.until([&] {
            pace();
            return readers[0].c->closed;
        }));
        // The slow reader's address comes back: nothing may give way for it.
        EXPECT_EQ(answer("127.0.0.2"), "HTTP/1.1 503");
        EXPECT_EQ(f.trace.count("closing slow transfer", "http-server"), 1u);
        EXPECT_TRUE(f.loop.until([&] {
            pace();
            return f.s.srv.peerCount == limit;
        }));
        EXPECT_EQ(answer("127.0.0.11"), "HTTP/1.1 200");
        EXPECT_EQ(f.trace.count("closing slow transfer", "http-server"), 2u);
        replyWith(f.held[0], 200, "late");
        f.held.clear();
        EXPECT_TRUE(newcomer.readUntil(f.loop, complete));
    }
    expectQuiet(f.s, fds);
}

// The addresses marked for a transfer closed to make room are at most as
// many as the connections: past them the oldest mark goes first, a mark
// lasts three rate windows, and the table goes with the server's last
// connection.
TEST(Limits, MarkedAddressesStayBounded)
{
    http_server_t srv{};
    srv.maxConnections = 4;
    srv.rateWindow = 1000;
    auto address = [](int i) {
        tvrhttp::ClientAddress a;
        a.kind = tvrhttp::ClientAddress::ipv4;
        a.bytes[0] = 10;
        a.bytes[3] = static_cast<unsigned char>(i);
        return a;
    };
    uint64_t now = 100000;
    for (int i = 0; i < 10; ++i, now += 10) {
        srv_addressMarkClosed(&srv, address(i), now);
        EXPECT_LE(srv_addressMarks(&srv), 4u);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(srv_addressClosedLately(&srv, address(i), now), i >= 6) << i;
    uint64_t last = now - 10;  // when address 9 was marked
    EXPECT_TRUE(srv_addressClosedLately(&srv, address(9), last + 2999));
    EXPECT_FALSE(srv_addressClosedLately(&srv, address(9), last + 3000));
    // Past their life the marks make room before any other goes.
    srv_addressMarkClosed(&srv, address(20), now + 5000);
    EXPECT_EQ(srv_addressMarks(&srv), 1u);
    srv_settleIdle(&srv);
    EXPECT_EQ(srv_addressMarks(&srv), 0u);
    EXPECT_EQ(srv._addresses, nullptr);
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
