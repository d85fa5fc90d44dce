// The client against the scripted target: replies of every framing,
// bodiless replies (1xx, 204, 304, HEAD) that end without waiting, cut
// replies, many exchanges on one connection, request bodies, and the
// client's start and stop.
#include "loop.h"
#include "target.h"
#include "trace_log.h"

#include <gw_md5.h>
#include <tvrhttp/tvrhttp.h>

#include <gtest/gtest.h>

namespace {

// Hashes the whole string with the MD5 functions of gw_md5 and returns the 16 digest bytes as 32
// lowercase hex digits, the form the /echo target sends back.
std::string md5Hex(const std::string& data)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    // The casts only fit the const string data to the non-const unsigned char pointer and unsigned
    // length that MD5Update takes.
    MD5Update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), static_cast<unsigned>(data.size()));
    MD5Final(&ctx);
    // 32 hex digits plus the terminating NUL; each snprintf writes two digits and a NUL at offset
    // 2*i, and the next call writes over that NUL.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", ctx.digest[i]);
    return hex;
}

// One client and what its handlers saw.
struct Client {
    // The handlers capture nothing and reach this object through the static current, so only one
    // Client may exist at a time: a second one would take over current.
    explicit Client(Loop& l) : loop(l)
    {
        current = this;
        cl.replyHandler = [](http_reply_t* rp, http_request_t*) {
            // Counted once per final reply head; the interim 100 Continue must not reach here, as
            // the first test checks with heads == 9.
            current->status = static_cast<int>(http_replyStatusCode(rp));
            current->heads++;
            return 0;
        };
        // Drains whatever the FILE holds on each call and appends it, so a body delivered over
        // many calls builds up whole in body.
        cl.replyBodyHandler = [](http_reply_t*, http_request_t*, FILE* body) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, body)) > 0)
                current->body.append(buf, n);
            return 0;
        };
        cl.replyDoneHandler = [](http_reply_t*, http_request_t*) { current->done++; };
        cl.errorHandler = [](http_reply_t*, http_request_t*) { current->errors++; };
        cl.readyHandler = [] { current->ready++; };
        http_requestInitialize(&rq);
        http_replyInitialize(&rp);
    }
    // The client is stopped before rq and rp are cleaned up, and current is cleared so no handler
    // reaches a destroyed object.
    ~Client()
    {
        http_clientStop(&cl);
        http_requestCleanup(&rq);
        http_replyCleanup(&rp);
        current = nullptr;
    }

    bool connect(const std::string& port)
    {
        peer_info_t* peer = connection_connectToTCP(loop.con, "127.0.0.1", port.c_str(), 0);
        return peer && http_clientStart(&cl, peer) == 0;
    }

    // Sends one request; true once its reply is done or failed.
    bool exchange(http_methodCode_t method, const std::string& target, const std::string& payload = "",
                  int ms = 5000)
    {
        // status and body are per exchange, while the counters add up over the object's life; the
        // snapshot lets the wait end only on this exchange's done or error.
        status = 0;
        body.clear();
        int before = done + errors;
        // A zero result means no request could be started, as after http_clientStop.
        if (!http_clientRequest(&cl, &rq, &rp))
            return false;
        http_requestMethodSet(&rq, method, target.c_str());
        http_requestHeaderValueSet(&rq, "Host", "127.0.0.1");
        // Content-Length is set only when there is a payload, so GET and HEAD go without a body.
        if (!payload.empty())
            http_requestHeaderValueSet(&rq, "Content-Length", "%zu", payload.size());
        if (http_requestSend(&rq) != 0)
            return false;
        // The body is written through a FILE after the head is sent; closing it ends the body
        // before http_requestDone.
        if (!payload.empty()) {
            FILE* out = http_requestBody(&rq);
            fwrite(payload.data(), 1, payload.size(), out);
            fclose(out);
        }
        http_requestDone(&rq);
        // False when neither a done nor an error arrives within ms milliseconds.
        return loop.until([&] { return done + errors > before; }, ms);
    }

    static Client* current;
    Loop& loop;
    http_client_t cl{};
    http_request_t rq{};
    http_reply_t rp{};
    int status = 0, heads = 0, done = 0, errors = 0, ready = 0;
    std::string body;
};

Client* Client::current = nullptr;

// Counts the trace lines of zone http-client saying "connection closed"; each match adds 1 as a
// bool.
int closeSteps(const TraceLog& trace)
{
    int n = 0;
    for (const TraceLine& l : trace.lines)
        n += l.zone == "http-client" && l.text == "connection closed";
    return n;
}

struct ReplyCase {
    http_methodCode_t method;
    const char* target;
    int status;       // 0: the exchange fails
    std::string body;
};

TEST(Client, RepliesOfEveryKindEndWhereTheirFramingSays)
{
    Loop loop;
    TraceLog trace;
    Target target(loop);
    const ReplyCase cases[] = {
        {HTTP_METHOD_GET, "/fine", 200, "target body for /fine"},
        {HTTP_METHOD_HEAD, "/fine", 200, ""},
        {HTTP_METHOD_GET, "/status/204", 204, ""},
        {HTTP_METHOD_GET, "/status/304", 304, ""},
        {HTTP_METHOD_GET, "/continue", 200, "ok"},
        {HTTP_METHOD_GET, "/chunked?bytes=70000", 200, targetPattern(70000)},
        {HTTP_METHOD_HEAD, "/chunked", 200, ""},
        {HTTP_METHOD_GET, "/big?bytes=3000000", 200, targetPattern(3000000)},
        {HTTP_METHOD_GET, "/status/429", 429, ""},
    };
    // Taken before the client exists, so the final wait shows every descriptor it opened was
    // released.
    int fds = openFds();
    {
        // All on one connection: none of them may wait for the target to
        // close (it never does).
        Client c(loop);
        ASSERT_TRUE(c.connect(target.port));
        for (const ReplyCase& rc : cases) {
            SCOPED_TRACE(rc.target);
            // The wait is a safety net: 3 MB take a while under emulation.
            EXPECT_TRUE(c.exchange(rc.method, rc.target, "", 60000));
            EXPECT_EQ(c.status, rc.status);
            EXPECT_TRUE(c.body == rc.body) << c.body.size() << " bytes";
            // Back in HTTP_CLIENT_INIT after each reply, which is what lets the next case run on
            // the same connection.
            EXPECT_EQ(c.cl.state, HTTP_CLIENT_INIT);
        }
        EXPECT_EQ(c.done, 9);
        EXPECT_EQ(c.errors, 0);
        // One ready call per exchange: nine cases, nine calls.
        EXPECT_EQ(c.ready, 9);
        EXPECT_EQ(c.heads, 9) << "the 100 Continue is no reply of its own";
        EXPECT_TRUE(trace.has("skipping interim reply 100", "http-client"));
        EXPECT_EQ(target.requests().size(), 9u);
    }
    EXPECT_TRUE(loop.until([&] { return openFds() <= fds; }));
}

TEST(Client, RepliesCutByTheTargetFailAndBodiesToTheCloseSucceed)
{
    Loop loop;
    TraceLog trace;
    Target target(loop);
    const ReplyCase cases[] = {
        {HTTP_METHOD_GET, "/until-close?bytes=5000", 200, targetPattern(5000)},
        {HTTP_METHOD_GET, "/cut-length", 0, ""},
        {HTTP_METHOD_GET, "/cut-head", 0, ""},
        {HTTP_METHOD_GET, "/close-early", 0, ""},
    };
    int fds = openFds();
    for (const ReplyCase& rc : cases) {
        SCOPED_TRACE(rc.target);
        // Cleared per case so closeSteps counts only this case's close.
        trace.clear();
        {
            Client c(loop);
            ASSERT_TRUE(c.connect(target.port));
            EXPECT_TRUE(c.exchange(rc.method, rc.target));
            // A case with status 0 must end in exactly one error and no done; a success is the
            // reverse.
            EXPECT_EQ(c.done, rc.status ? 1 : 0);
            EXPECT_EQ(c.errors, rc.status ? 0 : 1);
            if (rc.status) {
                EXPECT_TRUE(c.body == rc.body);
            }
            // The close is heard once, however the exchange ended.
            loop.turn(20);
            EXPECT_EQ(closeSteps(trace), 1);
            // The peer pointer is cleared once the close is handled.
            EXPECT_EQ(c.cl.peer, nullptr);
        }
        EXPECT_TRUE(loop.until([&] { return openFds() <= fds; }));
    }
}

TEST(Client, RequestBodiesArriveWhole)
{
    Loop loop;
    Target target(loop);
    Client c(loop);
    ASSERT_TRUE(c.connect(target.port));
    // Sizes of 1 byte, 70000 bytes and 5 MiB (5 << 20 = 5242880); each pattern is seeded with its
    // own size.
    for (size_t size : {size_t(1), size_t(70000), size_t(5) << 20}) {
        std::string payload = patternBytes(size, static_cast<unsigned>(size));
        EXPECT_TRUE(c.exchange(HTTP_METHOD_POST, "/echo", payload, 10000));
        // The /echo target replies with the byte count, a space and the MD5 hex of what it
        // received.
        EXPECT_EQ(c.body, std::to_string(size) + " " + md5Hex(payload));
    }
}

TEST(Client, StopAfterManyExchangesFreesOnceAndStartReportsAFailedAttach)
{
    Loop loop;
    TraceLog trace;
    Target target(loop);
    int fds = openFds();
    {
        Client c(loop);
        ASSERT_TRUE(c.connect(target.port));
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(c.exchange(HTTP_METHOD_GET, "/fine"));
        EXPECT_EQ(c.done, 5);
        // A second start stops the client on the first peer; a stop frees the
        // context once (the sanitizer watches), and stopping twice is
        // harmless.
        ASSERT_TRUE(c.connect(target.port));
        EXPECT_TRUE(c.exchange(HTTP_METHOD_GET, "/fine"));
        http_clientStop(&c.cl);
        http_clientStop(&c.cl);
        EXPECT_EQ(c.cl.peer, nullptr);
        // After a stop no new request can be started.
        EXPECT_EQ(http_clientRequest(&c.cl, &c.rq, &c.rp), 0);
        loop.turn(20);
        EXPECT_EQ(c.errors, 0);
    }
    EXPECT_TRUE(loop.until([&] { return openFds() <= fds; }));
    http_client_t cl{};
    // A null peer or a null client is refused with -1.
    EXPECT_EQ(http_clientStart(&cl, nullptr), -1);
    EXPECT_EQ(http_clientStart(nullptr, nullptr), -1);
}

}  // namespace
