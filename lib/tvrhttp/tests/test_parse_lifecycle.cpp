// The parser's progress through a head that arrives a byte at a time, its
// end states, and its limits.
#include "drive.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Feeds the head through a pipe one byte per write. Before each byte a parse call returns 0 and
// asks for more data. Right after a line feed is written, one parse consumes that line without
// asking for more, and the next call waits again.
TEST(ParseDrip, EveryCallBeforeALineFeedWaits)
{
    // The head has no framing header, so once its empty line is consumed the request is complete
    // with no body to wait for.
    const std::string input = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    http_request_t rq{};
    http_requestInitialize(&rq);
    PipeStream pipe(false);
    http_requestStreamSet(&rq, pipe.in());
    for (size_t i = 0; i < input.size(); ++i) {
        // The index streamed into each check shows which byte of the input a failure came at.
        ASSERT_EQ(http_requestParse(&rq), 0) << i;
        EXPECT_TRUE(http_requestNeedMoreData(&rq)) << i;
        pipe.write(input.substr(i, 1));
        if (input[i] == '\n') {
            ASSERT_EQ(http_requestParse(&rq), 0) << i;
            EXPECT_FALSE(http_requestNeedMoreData(&rq)) << i;
        }
    }
    // The state is checked only after the last line feed, the empty line that ends the head.
    EXPECT_EQ(http_requestState(&rq), HTTP_MSG_DONE);
    EXPECT_STREQ(http_requestPath(&rq), "/a");
    EXPECT_STREQ(http_uriQueryString(&rq.uri), "b=1");
    EXPECT_STREQ(http_requestHeaderValue(&rq, "Host"), "x");
    http_requestCleanup(&rq);
}

// The connection ends before the head's closing empty line. readMessage reports no head and no
// error status, the message falls back to its initial state with its buffer freed, and the end of
// file is traced once in the http-message zone.
TEST(ParseEnd, EndOfFileInTheHead)
{
    TraceLog log;
    http_request_t rq{};
    http_requestInitialize(&rq);
    Feeder feeder(Feed::Whole, "GET / HTTP/1.1\r\nHost: x", true);
    ReadResult r = readMessage(&rq.msg, feeder);
    EXPECT_FALSE(r.headOk);
    EXPECT_EQ(r.errorStatus, 0);
    EXPECT_EQ(rq.msg._state, HTTP_MSG_INIT);
    EXPECT_EQ(rq.msg._buffer, nullptr);
    EXPECT_EQ(log.count("read EOF on fd ", "http-message"), 1u);
    http_requestCleanup(&rq);
}

// After a whole head, a further parse call on the same request fails with -1 and a trace. It does
// not read the second request in the stream over the first, so the path stays that of the first.
TEST(ParseEnd, NothingMoreAfterTheHead)
{
    TraceLog log;
    http_request_t rq{};
    http_requestInitialize(&rq);
    Feeder feeder(Feed::Whole, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_TRUE(readMessage(&rq.msg, feeder).headOk);
    EXPECT_EQ(http_requestParse(&rq), -1);
    EXPECT_TRUE(log.has("message already parsed", "http-message"));
    EXPECT_STREQ(http_requestPath(&rq), "/");
    http_requestCleanup(&rq);
}

// The bytes after an empty body are the next request, not this one's body.
TEST(ParseEnd, LengthZeroLeavesTheNextRequest)
{
    // Each feed is tried, including one byte per read, so the boundary between the two requests
    // also falls between reads.
    for (Feed feed : allFeeds) {
        http_request_t rq{};
        http_requestInitialize(&rq);
        Feeder feeder(feed, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x\r\n\r\n", false);
        ReadResult first = readMessage(&rq.msg, feeder);
        ASSERT_TRUE(first.headOk);
        EXPECT_EQ(first.state, HTTP_MSG_DONE);
        EXPECT_EQ(first.body, "");
        // http_requestDone must succeed before http_requestReset readies the same object for the
        // bytes that follow.
        ASSERT_EQ(http_requestDone(&rq), 0);
        http_requestReset(&rq);
        ReadResult second = readMessage(&rq.msg, feeder);
        ASSERT_TRUE(second.headOk);
        EXPECT_EQ(http_requestMethod(&rq), HTTP_METHOD_GET);
        EXPECT_STREQ(http_requestPath(&rq), "/admin");
        http_requestCleanup(&rq);
    }
}

TEST(ParseEnd, PipelinedRequestsOnOneStream)
{
    std::string input;
    // Five chunked POSTs back to back, each with one one-byte chunk holding its digit. For i = 3
    // the body part is "1\r\n3\r\n0\r\n\r\n". The chunk size 1 holds because every i is below 10.
    for (int i = 0; i < 5; ++i)
        input += "POST /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n" +
                 std::to_string(i) + "\r\n0\r\n\r\n";
    for (Feed feed : allFeeds) {
        http_request_t rq{};
        http_requestInitialize(&rq);
        Feeder feeder(feed, input, false);
        for (int i = 0; i < 5; ++i) {
            ReadResult r = readMessage(&rq.msg, feeder);
            ASSERT_TRUE(r.headOk);
            EXPECT_EQ(http_requestPath(&rq), "/r" + std::to_string(i));
            EXPECT_EQ(r.body, std::to_string(i));
            EXPECT_EQ(http_requestDone(&rq), 0);
            http_requestReset(&rq);
        }
        http_requestCleanup(&rq);
    }
}

// One request object reads bodies of every framing in turn: what one body
// stream leaves behind must not leak into the next.
TEST(ParseEnd, BodiesOfEveryFramingOnOneStream)
{
    const std::string head = "POST /r HTTP/1.1\r\nHost: h\r\n";
    // The framing changes request by request: chunked, Content-Length 3, chunked again, no framing
    // header at all, then Content-Length 4. The X-Pad headers put the framing header after or
    // before another header.
    const std::string input = head + "Transfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n" + head +
                              "X-Pad: y\r\nContent-Length: 3\r\n\r\ntwo" + head +
                              "Transfer-Encoding: chunked\r\nX-Pad: y\r\n\r\n5\r\nthree\r\n0\r\n\r\n" + head +
                              "\r\n" + head + "Content-Length: 4\r\n\r\nfour";
    // The fourth request has no framing header, so its body is empty and the next head starts
    // right after its empty line.
    const char* bodies[] = {"one", "two", "three", "", "four"};
    for (Feed feed : allFeeds) {
        http_request_t rq{};
        http_requestInitialize(&rq);
        Feeder feeder(feed, input, false);
        for (const char* body : bodies) {
            ReadResult r = readMessage(&rq.msg, feeder);
            ASSERT_TRUE(r.headOk) << feedName(feed);
            EXPECT_EQ(r.body, body) << feedName(feed);
            EXPECT_EQ(http_requestDone(&rq), 0) << feedName(feed);
            http_requestReset(&rq);
        }
        http_requestCleanup(&rq);
    }
}

class Limits : public ::testing::Test {
protected:
    // Sets the limits back to 8192 per line and 65536 per head after each test, so that a changed
    // limit does not carry into later tests. The rows below are sized against these two values.
    void TearDown() override { http_msgHeadLimitsSet(8192, 65536); }
};

TEST_F(Limits, LongLinesAndHeads)
{
    struct Row {
        const char* name;
        std::string input;
        int status;
    };
    // A row's status is the refusal expected, or 0 for an accepted head. The last row's request
    // line is "GET /" plus 8100 bytes plus " HTTP/1.1", 8114 bytes, just under 8192.
    const Row rows[] = {
        {"request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"header line", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"head", [] {
             // 100 header lines of about 1007 bytes each stay under the line limit but add up to
             // over 100,000 bytes, past 65536. So the 431 comes from the size of the whole head,
             // not from one line.
             std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 100; ++i)
                 s += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
             return s + "\r\n";
         }(),
         431},
        {"line just within", "GET /" + std::string(8100, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 0},
    };
    for (Feed feed : allFeeds)
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", " + feedName(feed));
            http_request_t rq{};
            http_requestInitialize(&rq);
            Feeder feeder(feed, r.input, true);
            ReadResult got = readMessage(&rq.msg, feeder);
            EXPECT_EQ(got.headOk, r.status == 0);
            EXPECT_EQ(got.errorStatus, r.status);
            // For accepted rows this compares errno with itself, so only refused rows are checked,
            // and they must leave errno at EMSGSIZE.
            EXPECT_EQ(errno, r.status ? EMSGSIZE : errno);
            http_requestCleanup(&rq);
        }
}

TEST_F(Limits, Settable)
{
    // With a 64-byte line limit, the header line "X: " plus 70 bytes is 73 bytes long and must be
    // refused with 431.
    http_msgHeadLimitsSet(64, 0);
    http_request_t rq{};
    http_requestInitialize(&rq);
    Feeder feeder(Feed::Whole, "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70, 'a') + "\r\n\r\n", true);
    EXPECT_EQ(readMessage(&rq.msg, feeder).errorStatus, 431);
    http_requestCleanup(&rq);
}

// A peer that never ends its line gets a bounded buffer, not the memory of
// the gateway.
TEST_F(Limits, EndlessLineKeepsMemoryBounded)
{
    http_request_t rq{};
    http_requestInitialize(&rq);
    PipeStream pipe;
    http_requestStreamSet(&rq, pipe.in());
    std::string block(4096, 'x');
    int rc = 0;
    size_t sent = 0;
    // The loop stops at the first failure or after 1 MiB has been sent. The checks that follow
    // require the failure to come before 64 KiB.
    while (rc == 0 && sent < (1u << 20)) {
        sent += pipe.write(block);
        // Parses until the parser fails or asks for more data, so each 4096-byte block is taken in
        // before the next one is written.
        while ((rc = http_requestParse(&rq)) == 0 && !http_requestNeedMoreData(&rq)) {
        }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_LT(sent, 64u * 1024);
    // All the endless bytes belong to the request line, hence 414 rather than 431. The buffer they
    // filled is freed on refusal.
    EXPECT_EQ(http_msgErrorStatus(&rq.msg), 414);
    EXPECT_EQ(rq.msg._buffer, nullptr);
    http_requestCleanup(&rq);
}

}  // namespace
