// Writing requests and replies, generated pages, and round trips through
// the parser.
#include "drive.h"
#include "reply/reply_internal.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds one request and one reply that both write into the same Capture. request() and reply()
// point the stream at it and switch to write mode each time they are called.
struct Out {
    Out() { http_requestInitialize(&rq); http_replyInitialize(&rp); }
    ~Out()
    {
        http_requestCleanup(&rq);
        http_replyCleanup(&rp);
    }
    http_request_t* request()
    {
        http_requestStreamSet(&rq, capture.out());
        http_requestModeSet(&rq, HTTP_MSG_WRITE);
        return &rq;
    }
    http_reply_t* reply()
    {
        http_replyStreamSet(&rp, capture.out());
        http_replyModeSet(&rp, HTTP_MSG_WRITE);
        return &rp;
    }
    std::string text() { return capture.text(); }
    Capture capture;
    http_request_t rq{};
    http_reply_t rp{};
};

TEST(WriteRequest, LineAndHeaders)
{
    Out o;
    http_request_t* rq = o.request();
    http_requestVersionSet(rq, 1, 1);
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_GET, "/a%20b"), 0);
    // The path reads decoded, but the start line keeps the target escaped.
    EXPECT_STREQ(http_requestPath(rq), "/a b");
    ASSERT_EQ(http_requestHeaderValueSet(rq, "Host", "%s", "x"), 0);
    ASSERT_EQ(http_requestSend(rq), 0);
    EXPECT_EQ(o.text(), "GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
    // Sending the head moves the request to the body state.
    EXPECT_EQ(http_requestState(rq), HTTP_MSG_BODY);
}

TEST(WriteRequest, HeadersBeforeTheStartLine)
{
    Out o;
    http_request_t* rq = o.request();
    // Headers may be stored before the start line is set, yet they are still written after it and
    // in the order they were set.
    ASSERT_EQ(http_requestHeaderValueSet(rq, "A", "1"), 0);
    ASSERT_EQ(http_requestHeaderValueSet(rq, "B", "2"), 0);
    http_requestVersionSet(rq, 1, 1);
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_GET, "/x"), 0);
    ASSERT_EQ(http_requestSend(rq), 0);
    EXPECT_EQ(o.text(), "GET /x HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n");
}

TEST(WriteRequest, MethodSetTwice)
{
    Out o;
    http_request_t* rq = o.request();
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_GET, "/a"), 0);
    ASSERT_EQ(http_requestHeaderValueSet(rq, "H", "v"), 0);
    // Setting the method again replaces the start line but keeps the stored header. The new path
    // excludes the query, while the start line keeps it.
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_POST, "/b?q=1"), 0);
    EXPECT_EQ(http_requestMethod(rq), HTTP_METHOD_POST);
    EXPECT_STREQ(http_requestPath(rq), "/b");
    ASSERT_EQ(http_requestSend(rq), 0);
    EXPECT_EQ(o.text(), "POST /b?q=1 HTTP/1.1\r\nH: v\r\n\r\n");
}

TEST(WriteRequest, VersionDefaultsTo11AndNoMethodNoSend)
{
    Out o;
    http_request_t* rq = o.request();
    // Sending with no method fails and leaves the request in the error state. The reset below
    // clears that state, and the version defaults to 1.1.
    EXPECT_EQ(http_requestSend(rq), -1);
    EXPECT_EQ(http_requestState(rq), HTTP_MSG_ERROR);
    http_requestReset(rq);
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_DELETE, "/d"), 0);
    ASSERT_EQ(http_requestSend(rq), 0);
    EXPECT_EQ(o.text(), "DELETE /d HTTP/1.1\r\n\r\n");
}

TEST(WriteRequest, TargetsThatWouldNotParseBackAreRefused)
{
    TraceLog log;
    Out o;
    http_request_t* rq = o.request();
    // Each of these targets would fail to parse or would split the start line. Out-of-range method
    // values are refused too, and no buffer is allocated for any of them.
    for (const char* url : {"/a\r\nX: y", "/a b", "/a\tb", "", "/a\n"})
        EXPECT_EQ(http_requestMethodSet(rq, HTTP_METHOD_GET, url), -1) << url;
    EXPECT_EQ(http_requestMethodSet(rq, HTTP_METHOD_ERROR, "/"), -1);
    EXPECT_EQ(http_requestMethodSet(rq, HTTP_METHOD_COUNT, "/"), -1);
    EXPECT_EQ(rq->msg._buffer, nullptr);
    EXPECT_TRUE(log.has("unable to set status line", "http-request"));
}

TEST(WriteRequest, DecodedTargetGoesBackEscaped)
{
    Out o;
    http_request_t* rq = o.request();
    // CR and LF that the target carries encoded, in the path or the query, must go back out
    // encoded.
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_GET, "/x%0D%0AHost:%20evil?a=%0D"), 0);
    ASSERT_EQ(http_requestSend(rq), 0);
    EXPECT_EQ(o.text(), "GET /x%0D%0AHost:%20evil?a=%0D HTTP/1.1\r\n\r\n");
}

TEST(WriteRequest, BufferMovesKeepThePath)
{
    Out o;
    http_request_t* rq = o.request();
    ASSERT_EQ(http_requestMethodSet(rq, HTTP_METHOD_GET, "/status/info?x=1&y=2"), 0);
    char* v;
    // The look-up leaves "y" current, and 50 headers with 80-digit values then grow the buffer
    // under it.
    ASSERT_EQ(http_uriGetParameter(&rq->uri, "y", &v), 0);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(http_requestHeaderValueSet(rq, "X-Pad", "%080d", i), 0);
    EXPECT_STREQ(http_requestPath(rq), "/status/info");
    EXPECT_STREQ(rq->uri.lastValue, "2");  // the current parameter moved with the buffer
    EXPECT_STREQ(http_uriQueryString(&rq->uri), "x=1&y=2");
}

TEST(WriteReply, StatusLines)
{
    const struct {
        int code;
        const char* phrase;
        const char* line;
    } rows[] = {
        {200, nullptr, "HTTP/1.1 200 OK\r\n"},
        {404, "Gone Fishing", "HTTP/1.1 404 Gone Fishing\r\n"},
        {306, nullptr, "HTTP/1.1 306 \r\n"},
        {299, nullptr, "HTTP/1.1 299 \r\n"},
    };
    for (const auto& r : rows) {
        Out o;
        http_reply_t* rp = o.reply();
        ASSERT_EQ(http_replyStatusCodeSet(rp, static_cast<http_statusCode_t>(r.code), r.phrase), 0);
        ASSERT_EQ(http_replySend(rp), 0);
        EXPECT_EQ(o.text(), std::string(r.line) + "\r\n");
    }
    Out o;
    http_reply_t* rp = o.reply();
    // Codes below 100 or above 599 are refused, and so are phrases that hold LF or CRLF. None of
    // these refusals moves the reply out of its initial state.
    for (int code : {0, 99, 600, -1})
        EXPECT_EQ(http_replyStatusCodeSet(rp, static_cast<http_statusCode_t>(code), nullptr), -1);
    EXPECT_EQ(http_replyStatusCodeSet(rp, HTTP_SC_OK, "O\nK"), -1);
    EXPECT_EQ(http_replyStatusCodeSet(rp, HTTP_SC_OK, "O\r\nSet-Cookie: a=b"), -1);
    EXPECT_EQ(rp->message._state, HTTP_MSG_INIT);
    EXPECT_EQ(http_replySend(rp), -1);  // no status line
    EXPECT_EQ(o.text(), "");
}

TEST(WriteReply, StatusSetTwiceAndAfterHeaders)
{
    Out o;
    http_reply_t* rp = o.reply();
    ASSERT_EQ(http_replyHeaderValueSet(rp, "Set-Cookie", "%s", "a=1"), 0);
    // The header was stored before the status, the version is set to 1.0, and the second status
    // replaces the first. The output shows the status line first, then the header.
    http_replyVersionSet(rp, 1, 0);
    ASSERT_EQ(http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr), 0);
    ASSERT_EQ(http_replyStatusCodeSet(rp, HTTP_SC_CREATED, nullptr), 0);
    EXPECT_EQ(http_replyStatusCode(rp), 201);
    ASSERT_EQ(http_replySend(rp), 0);
    EXPECT_EQ(o.text(), "HTTP/1.0 201 Created\r\nSet-Cookie: a=1\r\n\r\n");
}

// This is the expected 404 body, 88 bytes long.
const std::string page404 = "<html><head><title>Not Found</title></head><body><h1>404 - Not Found</h1></body></html>\n";

TEST(DefaultReply, PageWithItsLength)
{
    Out o;
    http_reply_t* rp = o.reply();
    http_replyVersionSet(rp, 1, 1);
    // The generated reply writes the status line, the type and the length, then the page, and it
    // leaves the reply done.
    ASSERT_EQ(http_replyWithDefault(rp, HTTP_SC_NOT_FOUND), 0);
    EXPECT_EQ(page404.size(), 88u);
    EXPECT_EQ(o.text(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 88\r\n\r\n" + page404);
    EXPECT_EQ(http_replyState(rp), HTTP_MSG_DONE);
}

TEST(DefaultReply, HttpTenGetsTheSameFraming)
{
    Out o;
    http_reply_t* rp = o.reply();
    http_replyVersionSet(rp, 1, 0);
    // HTTP/1.0 gets a Content-Length as well (94 for the 401 page) and never chunked framing.
    ASSERT_EQ(http_replyWithDefault(rp, HTTP_SC_UNAUTHORIZED), 0);
    std::string text = o.text();
    EXPECT_EQ(text.rfind("HTTP/1.0 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: 94\r\n\r\n", 0), 0u)
        << text;
    EXPECT_EQ(text.find("chunked"), std::string::npos);
}

TEST(DefaultReply, EarlierHeadersComeFirst)
{
    Out o;
    http_reply_t* rp = o.reply();
    ASSERT_EQ(http_replyHeaderValueSet(rp, "Set-Cookie", "sid=1"), 0);
    ASSERT_EQ(http_replyWithDefault(rp, HTTP_SC_NOT_FOUND), 0);
    // A header stored before the generated reply is written ahead of the generated headers.
    EXPECT_EQ(o.text().rfind("HTTP/1.1 404 Not Found\r\nSet-Cookie: sid=1\r\nContent-Type: text/html\r\n", 0), 0u);
}

TEST(DefaultReply, NoBodyWhereNoneMayBe)
{
    // For 100, 204 and 304 the head ends with no page and no length.
    for (int code : {100, 204, 304}) {
        Out o;
        http_reply_t* rp = o.reply();
        ASSERT_EQ(http_replyWithDefault(rp, static_cast<http_statusCode_t>(code)), 0);
        std::string text = o.text();
        EXPECT_EQ(text.find("<html>"), std::string::npos) << text;
        EXPECT_EQ(text.find("Content-Length"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    }
    Out o;
    http_reply_t* rp = o.reply();
    // For a HEAD request the length of the 404 page is still sent, but the page itself is not.
    http_replyRequestMethodSet(rp, HTTP_METHOD_HEAD);
    ASSERT_EQ(http_replyWithDefault(rp, HTTP_SC_NOT_FOUND), 0);
    EXPECT_EQ(o.text(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 88\r\n\r\n");
}

TEST(DefaultReply, RefusesFramingStoredBefore)
{
    Out o;
    http_reply_t* rp = o.reply();
    ASSERT_EQ(http_replyHeaderValueSet(rp, "Content-Length", "5"), 0);
    // A stored Content-Length would clash with the generated one, so the reply is refused before
    // anything is written.
    EXPECT_EQ(http_replyWithDefault(rp, HTTP_SC_NOT_FOUND), -1);
    EXPECT_EQ(o.text(), "");
}

TEST(Redirect, LocationInHeaderAndPage)
{
    Out o;
    http_reply_t* rp = o.reply();
    // The Location value comes from the format and its arguments. The same string appears in the
    // header, in the page's link and as the link text.
    ASSERT_EQ(http_replyWithRedirect(rp, HTTP_SC_FOUND, "/login?next=%s", "%2Fhome"), 0);
    std::string text = o.text();
    EXPECT_NE(text.find("\r\nLocation: /login?next=%2Fhome\r\n"), std::string::npos) << text;
    std::string page = "<html><head><title>Found</title></head><body><h1>302 - Found</h1><p>This page has moved to "
                       "<a href=\"/login?next=%2Fhome\">/login?next=%2Fhome</a></body></html>\n";
    // Content-Length must equal the size of the page as built.
    EXPECT_NE(text.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - page.size()), page);
}

TEST(Redirect, InjectionIsRefusedAndMarkupEscaped)
{
    {
        Out o;
        http_reply_t* rp = o.reply();
        // CRLF in the location is refused outright, before any byte goes out.
        EXPECT_EQ(http_replyWithRedirect(rp, HTTP_SC_FOUND, "%s", "/x\r\nSet-Cookie: a=b"), -1);
        EXPECT_EQ(o.text(), "");
    }
    Out o;
    http_reply_t* rp = o.reply();
    ASSERT_EQ(http_replyWithRedirect(rp, HTTP_SC_FOUND, "%s", "/\"><script>x('&')</script>"), 0);
    std::string text = o.text();
    std::string page = text.substr(text.find("\r\n\r\n"));
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Quotes, angle brackets, the apostrophe and the ampersand are written as entities, so the
    // location cannot open a tag in the page.
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;x(&#39;&amp;&#39;)&lt;/script&gt;"), std::string::npos);
}

// What the writers put out, the parser reads back the same.
TEST(RoundTrip, ChunkedRequestThroughAPipe)
{
    Capture wire;
    http_request_t w{};
    http_requestInitialize(&w);
    http_requestStreamSet(&w, wire.out());
    http_requestModeSet(&w, HTTP_MSG_WRITE);
    ASSERT_EQ(http_requestMethodSet(&w, HTTP_METHOD_PUT, "/up%20load?x=%41"), 0);
    ASSERT_EQ(http_requestHeaderValueSet(&w, "Host", "x"), 0);
    ASSERT_EQ(http_requestHeaderValueSet(&w, "Transfer-Encoding", "chunked"), 0);
    // The two spaces inside the value must come back unchanged.
    ASSERT_EQ(http_requestHeaderValueSet(&w, "X-Custom", "v  w"), 0);
    ASSERT_EQ(http_requestSend(&w), 0);
    FILE* body = http_requestBody(&w);
    ASSERT_NE(body, nullptr);
    std::string payload;
    for (int i = 0; i < 3000; ++i)
        payload += static_cast<char>('a' + i % 26);
    // 3,000 bytes and then "tail" are written, with a flush between them. The reader must join
    // both writes into one body.
    ASSERT_EQ(fwrite(payload.data(), 1, payload.size(), body), payload.size());
    fflush(body);
    fputs("tail", body);
    // Finishing the request ends the chunked body on the wire.
    ASSERT_EQ(http_requestDone(&w), 0);
    http_requestCleanup(&w);

    // The same wire bytes are read through each way of feeding them.
    for (Feed feed : allFeeds) {
        SCOPED_TRACE(feedName(feed));
        http_request_t r{};
        http_requestInitialize(&r);
        Feeder feeder(feed, wire.text(), true);
        ReadResult got = readMessage(&r.msg, feeder);
        ASSERT_TRUE(got.headOk);
        EXPECT_EQ(http_requestMethod(&r), HTTP_METHOD_PUT);
        EXPECT_STREQ(http_requestPath(&r), "/up load");
        EXPECT_STREQ(http_uriQueryString(&r.uri), "x=%41");
        EXPECT_EQ(got.bodyType, HTTP_BODY_CHUNKED);
        EXPECT_EQ(got.body, payload + "tail");
        EXPECT_EQ(got.state, HTTP_MSG_DONE);
        EXPECT_STREQ(http_requestHeaderValue(&r, "x-custom"), "v  w");
        http_requestCleanup(&r);
    }
}

TEST(RoundTrip, ReplyWithLength)
{
    Capture wire;
    http_reply_t w{};
    http_replyInitialize(&w);
    http_replyStreamSet(&w, wire.out());
    http_replyModeSet(&w, HTTP_MSG_WRITE);
    ASSERT_EQ(http_replyStatusCodeSet(&w, HTTP_SC_OK, "All Good"), 0);
    // Content-Length is stored through the typed header struct, not as text.
    http_hdrContentLength_t length{};
    length.header.code = HTTP_HDR_CONTENT_LENGTH;
    length.length = 11;
    ASSERT_EQ(http_replyHeaderSet(&w, &length.header), 0);
    ASSERT_EQ(http_replySend(&w), 0);
    FILE* body = http_replyBody(&w);
    ASSERT_NE(body, nullptr);
    fputs("hello world", body);
    // Closing the body stream after exactly 11 bytes completes the reply, as the state check
    // shows.
    ASSERT_EQ(fclose(body), 0);
    EXPECT_EQ(http_replyState(&w), HTTP_MSG_DONE);
    ASSERT_EQ(http_replyDone(&w), 0);
    http_replyCleanup(&w);

    for (Feed feed : allFeeds) {
        http_reply_t r{};
        http_replyInitialize(&r);
        // "NEXT" follows the body, so the reader must stop after the 11 bytes the length gives.
        Feeder feeder(feed, wire.text() + "NEXT", false);
        ReadResult got = readMessage(&r.message, feeder);
        ASSERT_TRUE(got.headOk);
        EXPECT_EQ(http_replyStatusCode(&r), 200);
        EXPECT_STREQ(r.reasonPhrase, "All Good");
        EXPECT_EQ(got.body, "hello world");
        EXPECT_EQ(got.state, HTTP_MSG_DONE);
        // The bytes after the body stay for the next message.
        while (!feeder.exhausted())
            feeder.next();
        // rest is zeroed so the four bytes read form a terminated string.
        char rest[8] = {};
        EXPECT_EQ(fread(rest, 1, 4, feeder.in()), 4u);
        EXPECT_STREQ(rest, "NEXT");
        http_replyCleanup(&r);
    }
}

}  // namespace
