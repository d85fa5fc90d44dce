// Received replies, fed whole and one byte per read: status lines, bodies
// that end with the connection, and replies that never have a body.
#include "drive.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// One reply to feed and what reading it must give. The defaults fit a refused case, a reply
// without a body, and a request made with GET.
struct Case {
    const char* name;
    std::string input;
    bool ok;
    int status = 0;
    const char* phrase = nullptr;
    http_messageBodyType_t bodyType = HTTP_BODY_NONE;
    std::string body = {};
    // The method of the request this reply answers. HEAD makes the reply bodiless whatever its
    // framing headers say.
    http_methodCode_t requestMethod = HTTP_METHOD_GET;
    // When nonzero, the body read must fail with this errno and leave the message in its error
    // state.
    int bodyErrno = 0;
};

// The stream ends after each input. So a reply without a length or chunked framing takes its body
// up to that end, and a length or chunked body cut short fails with EPIPE. A refused row gives
// only its name, input and false.
const Case cases[] = {
    {"until close", "HTTP/1.0 404 Not Found\r\n\r\nthe page", true, 404, "Not Found", HTTP_BODY_CLOSE, "the page"},
    {"empty until close", "HTTP/1.1 200 OK\r\n\r\n", true, 200, "OK", HTTP_BODY_CLOSE, ""},
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 200, "OK", HTTP_BODY_NORMAL, "abc"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, 200, "OK",
     HTTP_BODY_CHUNKED, "ab"},
    {"phrase with blanks and tab", "HTTP/1.1 500 Very\tBad  Day\r\n\r\n", true, 500, "Very\tBad  Day",
     HTTP_BODY_CLOSE, ""},
    {"no phrase, no blank", "HTTP/1.1 204\r\n\r\n", true, 204, ""},
    {"no phrase, blank", "HTTP/1.1 204 \r\n\r\n", true, 204, ""},
    {"204 ignores its framing", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, "No Content"},
    {"304 ignores its framing", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", true, 304,
     "Not Modified"},
    {"1xx", "HTTP/1.1 100 Continue\r\n\r\n", true, 100, "Continue"},
    {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "OK", HTTP_BODY_NONE, "",
     HTTP_METHOD_HEAD},
    {"cut length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", true, 200, "OK", HTTP_BODY_NORMAL,
     "only ten..", HTTP_METHOD_GET, EPIPE},
    {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, 200, "OK",
     HTTP_BODY_CHUNKED, "ab", HTTP_METHOD_GET, EPIPE},
    // A reply's copies of one length are that length; differing ones frame nothing.
    {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true, 200, "OK",
     HTTP_BODY_NORMAL, "abc"},
    {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
    {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", false},
    {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", false},
    {"status 600", "HTTP/1.1 600 X\r\n\r\n", false},
    {"status 99", "HTTP/1.1 99 X\r\n\r\n", false},
    {"status 2000", "HTTP/1.1 2000 X\r\n\r\n", false},
    {"signed status", "HTTP/1.1 +20 X\r\n\r\n", false},
    {"request line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
    {"version 2", "HTTP/2.0 200 OK\r\n\r\n", false},
    {"control in phrase", "HTTP/1.1 200 O\x01K\r\n\r\n", false},
};

// Runs the whole table once for each feed.
class ParseReply : public ::testing::TestWithParam<Feed> {};

TEST_P(ParseReply, Table)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http_reply_t rp{};
        http_replyInitialize(&rp);
        // Set before reading, since whether this reply may have a body depends on the request's
        // method.
        http_replyRequestMethodSet(&rp, c.requestMethod);
        Feeder feeder(GetParam(), c.input, true);
        ReadResult r = readMessage(&rp.message, feeder);
        // A refused head must leave no status code and no phrase behind in the reply.
        if (!c.ok) {
            EXPECT_FALSE(r.headOk);
            EXPECT_EQ(r.state, HTTP_MSG_INIT);
            EXPECT_EQ(rp.statusCode, 0);
            EXPECT_EQ(rp.reasonPhrase, nullptr);
            http_replyCleanup(&rp);
            continue;
        }
        ASSERT_TRUE(r.headOk);
        EXPECT_EQ(http_replyStatusCode(&rp), c.status);
        EXPECT_STREQ(rp.reasonPhrase, c.phrase);
        EXPECT_EQ(r.bodyType, c.bodyType);
        EXPECT_EQ(r.body, c.body);
        if (c.bodyErrno) {
            EXPECT_EQ(r.bodyErrno, c.bodyErrno);
            EXPECT_EQ(r.state, HTTP_MSG_ERROR);
        } else {
            // A body that was read must have reached its end. A reply without a body has nothing
            // to complete.
            EXPECT_TRUE(r.bodyComplete || c.bodyType == HTTP_BODY_NONE);
            EXPECT_EQ(r.state, HTTP_MSG_DONE);
        }
        http_replyCleanup(&rp);
    }
}

// Names each instance after its feed.
INSTANTIATE_TEST_SUITE_P(Feeds, ParseReply, ::testing::ValuesIn(allFeeds),
                         [](const auto& info) { return std::string(feedName(info.param)); });

// The status line is checked several bytes at a time: a control byte is
// refused, and a tab in the phrase kept, wherever it stands and whatever
// the line's length.
TEST(ParseReplyStatusLine, ControlsFoundAtEveryPlace)
{
    // Twenty lengths, every position in each, and three bytes give 630 status lines. This puts the
    // byte at each place in phrases both shorter and longer than the groups checked at once.
    for (size_t len = 1; len <= 20; ++len) {
        for (size_t at = 0; at < len; ++at) {
            for (char c : {'\x01', '\x7f', '\t'}) {
                std::string phrase(len, 'a');
                phrase[at] = c;
                http_reply_t rp{};
                http_replyInitialize(&rp);
                Feeder feeder(Feed::Whole, "HTTP/1.1 204 " + phrase + "\r\n\r\n", true);
                ReadResult r = readMessage(&rp.message, feeder);
                SCOPED_TRACE(testing::Message() << "length " << len << " at " << at << " byte " << int(c));
                // A tab is kept as part of the phrase, while 0x01 and DEL refuse the head with
                // HTTP_SC_BAD_REQUEST.
                if (c == '\t') {
                    ASSERT_TRUE(r.headOk);
                    EXPECT_EQ(rp.reasonPhrase, phrase);
                } else {
                    EXPECT_FALSE(r.headOk);
                    EXPECT_EQ(r.errorStatus, HTTP_SC_BAD_REQUEST);
                }
                http_replyCleanup(&rp);
            }
        }
    }
}

// A body that ends with the connection must not end when the connection
// merely has nothing yet: the first read finding no data waits.
TEST(ParseReplyUntilClose, WaitsForDataUntilTheEndOfTheConnection)
{
    http_reply_t rp{};
    http_replyInitialize(&rp);
    PipeStream pipe;
    pipe.write("HTTP/1.1 200 OK\r\n\r\n");
    http_replyStreamSet(&rp, pipe.in());
    http_replyModeSet(&rp, HTTP_MSG_READ);
    // Parses until the head is done. The reply has no framing header, so its body runs until the
    // connection ends.
    while (http_replyState(&rp) == HTTP_MSG_INIT || http_replyState(&rp) == HTTP_MSG_HEADER)
        ASSERT_EQ(http_replyParse(&rp), 0);
    FILE* body = http_replyBody(&rp);
    ASSERT_NE(body, nullptr);
    char buf[16];
    // Nothing has been written after the head, so the read gets no bytes, yet the stream must not
    // report end of file.
    EXPECT_EQ(fread(buf, 1, sizeof buf, body), 0u);
    EXPECT_FALSE(feof(body));
    EXPECT_TRUE(http_replyNeedMoreData(&rp));
    EXPECT_EQ(http_replyState(&rp), HTTP_MSG_BODY);
    // Clears the end-of-file and error indicators the empty read may have left, so that the next
    // fread and feof see only the new data.
    clearerr(body);
    pipe.write("late");
    // Closing the writer is the end of the connection, which ends this body after its four bytes.
    pipe.closeWriter();
    EXPECT_EQ(fread(buf, 1, sizeof buf, body), 4u);
    EXPECT_TRUE(feof(body));
    EXPECT_EQ(http_replyState(&rp), HTTP_MSG_DONE);
    // The caller closes the body stream it was given before cleaning up the reply.
    fclose(body);
    http_replyCleanup(&rp);
}

}  // namespace
