// The message buffer and the packed header store.
#include "drive.h"
#include "message/message_internal.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Points the message's output at a fresh Capture, sends only the header section (it must return 0)
// and returns exactly the bytes that reached the stream.
std::string sent(http_message_t* msg)
{
    Capture out;
    http_msgStreamSet(msg, out.out());
    EXPECT_EQ(msg_headersSend(msg), 0);
    return out.text();
}

// Ties a request's life to a scope, so cleanup still runs when an ASSERT leaves a test early;
// msg() hands out the message embedded in the request.
struct Request {
    Request() { http_requestInitialize(&rq); }
    ~Request() { http_requestCleanup(&rq); }
    http_request_t rq{};
    http_message_t* msg() { return &rq.msg; }
};

// Names the store knows are written in the store's own spelling whatever case the caller used,
// while other names keep the caller's spelling; look-ups ignore case in both kinds.
TEST(HeaderStore, NamesOfTheTableAreWrittenAsTheTableHasThem)
{
    Request r;
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "etag", "%s", "abc"), 0);
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "x-a", "%d", 1), 0);
    ASSERT_EQ(http_msgHeaderValueSetEmptyV(r.msg(), "Host"), 0);
    EXPECT_STREQ(http_msgHeaderValue(r.msg(), "ETag"), "abc");
    EXPECT_STREQ(http_msgHeaderValue(r.msg(), "X-A"), "1");
    // A header set with no value reads back as an empty string, unlike an absent header, which
    // reads back as nullptr.
    EXPECT_STREQ(http_msgHeaderValue(r.msg(), "host"), "");
    EXPECT_EQ(http_msgHeaderValue(r.msg(), "x-b"), nullptr);
    // The caller wrote "etag", but the output shows "ETAG", so the spelling comes from the table
    // and not from the caller. The blank line then ends the head, and sending it moves the message
    // to the body state.
    EXPECT_EQ(sent(r.msg()), "ETAG: abc\r\nx-a: 1\r\nHost: \r\n\r\n");
    EXPECT_EQ(r.msg()->_state, HTTP_MSG_BODY);
}

// A second record with the same name is appended, not merged or replaced. Sending writes both in
// the order they were set, and a look-up stops at the earlier one.
TEST(HeaderStore, DuplicatesAreKeptInOrderAndLookUpsGiveTheFirst)
{
    Request r;
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "Set-Cookie", "a=1"), 0);
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "Set-Cookie", "b=2"), 0);
    EXPECT_STREQ(http_msgHeaderValue(r.msg(), "set-cookie"), "a=1");
    EXPECT_EQ(sent(r.msg()), "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n");
}

TEST(HeaderStore, NameIsTakenLiterally)
{
    Request r;
    // Only the value goes through the format, so "%d" becomes "5" while the name "X-%d" is stored
    // as written.
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "X-%d", "%d", 5), 0);
    EXPECT_STREQ(http_msgHeaderValue(r.msg(), "X-%d"), "5");
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "AAAA-----ERROR", "%s", "v"), 0);
    int code;
    const char *name, *value;
    // Puts the walk cursor before the first record, so the next two calls return the two records
    // in the order they were set.
    http_msgHeadersReset(r.msg());
    ASSERT_EQ(msg_headersNext(r.msg(), &code, &name, &value), 0);
    ASSERT_EQ(msg_headersNext(r.msg(), &code, &name, &value), 0);
    EXPECT_EQ(code, HTTP_HDR_CUSTOM);
    EXPECT_STREQ(name, "AAAA-----ERROR");
    // Past the last record the walk gives -1, and the cursor goes back to the start instead of
    // staying at the end.
    EXPECT_EQ(msg_headersNext(r.msg(), &code, &name, &value), -1);
    // The walk starts again at the first record.
    ASSERT_EQ(msg_headersNext(r.msg(), &code, &name, &value), 0);
    EXPECT_STREQ(name, "X-%d");
}

TEST(HeaderStore, SettersRefuseWhatWouldBreakTheHead)
{
    TraceLog log;
    Request r;
    const struct {
        const char* name;
        const char* value;
    } refused[] = {
        {"X", "a\r\nInjected: 1"}, {"X", "a\nb"}, {"X", "a\rb"}, {"X", "a\x01"}, {"X", ""}, {"X", "   "},
        {"X: Y", "1"},             {"X:Y", "1"},  {"", "1"},     {"X Y", "1"},  {"X\r\nY", "1"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(http_msgHeaderValueSet(r.msg(), c.name, "%s", c.value), -1) << c.name << ": " << c.value;
    // A NUL that the format puts inside the value counts as a refusal, since the stored string
    // would end early.
    EXPECT_EQ(http_msgHeaderValueSet(r.msg(), "X", "%c", '\0'), -1);
    // The empty-value setter still checks the name.
    EXPECT_EQ(http_msgHeaderValueSetEmptyV(r.msg(), "X:"), -1);
    // The whole-line setter takes "Name: value" in one string. It refuses a string that holds two
    // lines, a line with no colon and a line whose value is empty.
    EXPECT_EQ(msg_setHeaderLine(r.msg(), "%s", "X: a\r\nY: b"), -1);
    EXPECT_EQ(msg_setHeaderLine(r.msg(), "%s", "Novalue"), -1);
    EXPECT_EQ(msg_setHeaderLine(r.msg(), "%s", "Host:"), -1);
    EXPECT_TRUE(log.has("unable to store header", "http-message"));
    // Nothing reached the store, and the store still works.
    EXPECT_EQ(http_msgHeaderValueSet(r.msg(), "X", "%s", "ok"), 0);
    // Only the one accepted header is sent, so none of the eleven refusals above left a partial
    // record behind.
    EXPECT_EQ(sent(r.msg()), "X: ok\r\n\r\n");
}

TEST(HeaderStore, TheWalkCursorSurvivesAGrowingBuffer)
{
    Request r;
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "Host", "h"), 0);
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "A", "a"), 0);
    // The look-up moves the walk to Host, so the walk at the end has to continue with A.
    ASSERT_NE(http_msgHeaderValue(r.msg(), "Host"), nullptr);
    // The buffer grows under the cursor. Whether the block moves is the
    // allocator's choice; under AddressSanitizer (the test build) it always
    // does, so a cursor left in the old block is caught there.
    int before = r.msg()->_bufSize;
    // Each value is i padded with zeros to 100 digits, so the fillers add over 10,000 bytes, far
    // beyond the first 256-byte block.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "X-Filler", "%0100d", i), 0);
    // If the buffer had not grown, the test would prove nothing about a moved block.
    ASSERT_GT(r.msg()->_bufSize, before);
    const char *name, *value;
    // The walk goes on from the record the look-up left current, so it gives A even though the
    // cursor's block has since moved.
    ASSERT_EQ(http_msgHeadersNext(r.msg(), &name, &value), 0);
    EXPECT_STREQ(name, "A");
    EXPECT_STREQ(value, "a");
}

TEST(HeaderStore, TracesShowNamesNeverValues)
{
    TraceLog log;
    http_request_t rq{};
    http_requestInitialize(&rq);
    // The head carries credentials, a session cookie and an API key. The names may appear in the
    // trace, but none of those values may.
    Feeder feeder(Feed::Whole,
                  "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dXNlcjpwYXNz\r\nCookie: sid=S3CR3T\r\n"
                  "X-TVR-Authorization: Tvr dXNlcjpwYXNz\r\nX-Api-Key: K3Y\r\n\r\n",
                  false);
    ReadResult r = readMessage(&rq.msg, feeder);
    ASSERT_TRUE(r.headOk);
    EXPECT_TRUE(log.has("parsing header line Authorization", "http-message"));
    EXPECT_FALSE(log.mentions("dXNlcjpwYXNz"));
    EXPECT_FALSE(log.mentions("S3CR3T"));
    EXPECT_FALSE(log.mentions("K3Y"));
    http_requestCleanup(&rq);
}

// A custom record is one byte longer than a line ended by a bare LF: with
// the LF on the buffer's last byte, the record's last NUL falls just past
// the allocation unless the store makes room first.
TEST(HeaderStore, CustomRecordAtTheEndOfTheBuffer)
{
    // "GET /" plus the pad plus " HTTP/1.0\r\n" is pad+16 bytes, so the LF of "x:1\n" sits at
    // offset pad+19. The sweep therefore passes it over offset 255, which it reaches at pad 236.
    for (int pad = 230; pad < 250; ++pad) {
        SCOPED_TRACE(pad);
        http_request_t rq{};
        http_requestInitialize(&rq);
        std::string line = "GET /" + std::string(static_cast<size_t>(pad), 'p') + " HTTP/1.0\r\n";
        Feeder feeder(Feed::Whole, line + "x:1\n\r\n", false);
        ReadResult r = readMessage(&rq.msg, feeder);
        ASSERT_TRUE(r.headOk);
        EXPECT_STREQ(http_requestHeaderValue(&rq, "x"), "1");
        http_requestCleanup(&rq);
    }
}

// A refused header must not spoil the message: the start line and a later header still go out, and
// the refused one does not.
TEST(HeaderStore, ContinuesAfterARefusedSetter)
{
    Request r;
    EXPECT_EQ(http_msgHeaderValueSet(r.msg(), "Bad", "%s", "a\nb"), -1);
    ASSERT_EQ(http_requestMethodSet(&r.rq, HTTP_METHOD_GET, "/x"), 0);
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "Good", "%s", "1"), 0);
    Capture out;
    http_requestStreamSet(&r.rq, out.out());
    ASSERT_EQ(http_requestSend(&r.rq), 0);
    EXPECT_EQ(out.text(), "GET /x HTTP/1.1\r\nGood: 1\r\n\r\n");
}

TEST(MessageBuffer, GrowthArithmetic)
{
    // "A: " plus 250 characters is a 253-character line. Together with its NUL it fits in a first
    // buffer of 256 bytes.
    Request r;
    // The first line of up to 255 characters takes 256 bytes.
    ASSERT_EQ(http_msgHeaderValueSet(r.msg(), "A", "%s", std::string(250, 'a').c_str()), 0);
    EXPECT_EQ(r.msg()->_bufSize, 256);
    http_msgReset(r.msg());
    // A 300-character line with 100 bytes of room grows the buffer by 301.
    r.msg()->_writePos = r.msg()->_bufPos = 156;
    // "B: " plus 297 characters is 300 characters, and with its NUL it needs 301 bytes. The growth
    // is that full need, not the 201-byte shortfall.
    ASSERT_EQ(msg_setHeaderLine(r.msg(), "B: %s", std::string(297, 'b').c_str()), 0);
    EXPECT_EQ(r.msg()->_bufSize, 256 + 301);
    // A 10-character line with 5 bytes of room grows it by 256.
    http_msgReset(r.msg());
    int size = r.msg()->_bufSize;
    // The previous growth left size at 557, so this leaves 5 bytes of room. The 9 characters of
    // "C: 123456" plus a NUL need 10 bytes. The growth is the 256-byte minimum because that is
    // more than the 10 bytes needed.
    r.msg()->_writePos = r.msg()->_bufPos = size - 5;
    ASSERT_EQ(msg_setHeaderLine(r.msg(), "C: 123456"), 0);
    EXPECT_EQ(r.msg()->_bufSize, size + 256);
}

TEST(MessageBuffer, GrowingWithoutHeadersLeavesThePointersUnset)
{
    Request r;
    // Asking for 10 bytes on an empty message still allocates the 256-byte minimum, and no header
    // range is marked.
    ASSERT_EQ(msg_grow(r.msg(), 10), 0);
    EXPECT_EQ(r.msg()->_bufSize, 256);
    EXPECT_EQ(r.msg()->_hdrStart, nullptr);
    EXPECT_EQ(r.msg()->_hdrEnd, nullptr);
    // With no header range, removing the status line does nothing and succeeds. The same holds for
    // a message that was zeroed but never initialized.
    EXPECT_EQ(msg_removeStatusLine(r.msg()), 0);
    http_request_t empty{};
    EXPECT_EQ(msg_removeStatusLine(&empty.msg), 0);
}

TEST(MessageBuffer, ResetKeepsTheBuffer)
{
    http_request_t rq{};
    http_requestInitialize(&rq);
    // Two requests come one after the other in one feed, and the same feeder is read twice, so the
    // second head comes from the bytes left over after the first.
    Feeder feeder(Feed::Whole, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.0\r\n\r\n", false);
    ASSERT_TRUE(readMessage(&rq.msg, feeder).headOk);
    char* buffer = rq.msg._buffer;
    int size = rq.msg._bufSize;
    // The reset keeps the block and its size but clears the position, the state and the parsed
    // path.
    http_requestReset(&rq);
    EXPECT_EQ(rq.msg._buffer, buffer);
    EXPECT_EQ(rq.msg._bufSize, size);
    EXPECT_EQ(rq.msg._bufPos, 0);
    EXPECT_EQ(rq.msg._state, HTTP_MSG_INIT);
    EXPECT_EQ(http_requestPath(&rq), nullptr);
    ASSERT_TRUE(readMessage(&rq.msg, feeder).headOk);
    EXPECT_EQ(rq.msg._buffer, buffer);
    EXPECT_STREQ(http_requestPath(&rq), "/b");
    // The first request's Host must not leak into the second, which has no headers.
    EXPECT_EQ(http_requestHeaderValue(&rq, "Host"), nullptr);
    http_requestCleanup(&rq);
}

}  // namespace
