// Body streams: writers, readers in detail, and the message life cycle
// around them (discard, done).
#include "drive.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdio_ext.h>
#include <string>

namespace {

// A reply being written with the given framing headers, its head sent.
struct Writing {
    // Tests body streams for HTTP replies and requests: chunked and Content-Length writers, the
    // matching readers, and how discard, done, reset and cleanup end or abandon a message. The
    // Writing fixture sets a status, optionally one framing header, then sends the head and
    // records its text, so body() yields only what the body stream later puts on the wire. The
    // Reading fixture parses a request head from a pipe that each test can keep feeding. The order
    // the code needs is status and headers, send, open the body as a FILE*, write or read it, then
    // close it or call done; opening the body before the head is sent fails the message.
    explicit Writing(const char* header = nullptr, const char* value = nullptr)
    {
        http_replyInitialize(&rp);
        http_replyStreamSet(&rp, wire.out());
        http_replyModeSet(&rp, HTTP_MSG_WRITE);
        EXPECT_EQ(http_replyStatusCodeSet(&rp, HTTP_SC_OK, nullptr), 0);
        if (header) {
            EXPECT_EQ(http_replyHeaderValueSet(&rp, header, "%s", value), 0);
        }
        EXPECT_EQ(http_replySend(&rp), 0);
        head = wire.text();
    }
    ~Writing() { http_replyCleanup(&rp); }
    // Slicing at the recorded head length works because the whole head reaches the capture before
    // the body stream is opened.
    std::string body() { return wire.text().substr(head.size()); }
    Capture wire;
    http_reply_t rp{};
    std::string head;
};

TEST(ChunkedWriter, OneChunkPerFlushAndTheLastChunkOnClose)
{
    Writing w("Transfer-Encoding", "chunked");
    FILE* body = http_replyBody(&w.rp);
    ASSERT_NE(body, nullptr);
    fputs("hello", body);
    ASSERT_EQ(fclose(body), 0);
    EXPECT_EQ(w.body(), "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(http_replyState(&w.rp), HTTP_MSG_DONE);
    EXPECT_EQ(w.rp.message.body, nullptr);
}

TEST(ChunkedWriter, SizeLineInUpperCaseHex)
{
    Writing w("Transfer-Encoding", "chunked");
    FILE* body = http_replyBody(&w.rp);
    ASSERT_NE(body, nullptr);
    std::string data(255, 'x');
    fwrite(data.data(), 1, data.size(), body);
    // The flush turns the 255 buffered bytes into a chunk whose size line is FF; the "ab" written
    // after it stays buffered until done, which sends it as a chunk of size 2 followed by the last
    // chunk.
    fflush(body);
    fputs("ab", body);
    ASSERT_EQ(http_replyDone(&w.rp), 0);
    EXPECT_EQ(w.body(), "FF\r\n" + data + "\r\n2\r\nab\r\n0\r\n\r\n");
}

TEST(ChunkedWriter, DoneWithoutABodyStillEndsTheBody)
{
    Writing w("Transfer-Encoding", "chunked");
    // Done with no body stream ever opened still ends a chunked body with the zero-size last
    // chunk.
    ASSERT_EQ(http_replyDone(&w.rp), 0);
    EXPECT_EQ(w.body(), "0\r\n\r\n");
}

TEST(ChunkedWriter, AFailedMessageWritesNothingMore)
{
    Writing w("Transfer-Encoding", "chunked");
    FILE* body = http_replyBody(&w.rp);
    ASSERT_NE(body, nullptr);
    fputs("lost", body);
    // Forcing the error state stands in for a failed transfer: on close the buffered "lost" is
    // dropped, no last chunk is written, and done then returns -1.
    w.rp.message._state = HTTP_MSG_ERROR;
    fclose(body);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(http_replyDone(&w.rp), -1);
    EXPECT_EQ(http_replyState(&w.rp), HTTP_MSG_ERROR);
}

TEST(LengthWriter, StopsAtTheDeclaredLength)
{
    Writing w("Content-Length", "600");
    FILE* body = http_replyBody(&w.rp);
    ASSERT_NE(body, nullptr);
    setvbuf(body, nullptr, _IONBF, 0);  // each fwrite reaches the stream's writer
    std::string chunk(400, 'z');
    EXPECT_EQ(fwrite(chunk.data(), 1, 400, body), 400u);
    // With Content-Length 600 and 400 bytes already taken, only the remaining 200 are accepted,
    // which completes the message; the third write gets 0.
    EXPECT_EQ(fwrite(chunk.data(), 1, 400, body), 200u);
    EXPECT_EQ(http_replyState(&w.rp), HTTP_MSG_DONE);
    EXPECT_EQ(fwrite(chunk.data(), 1, 400, body), 0u);
    fclose(body);
    EXPECT_EQ(w.body(), std::string(600, 'z'));
}

TEST(LengthWriter, ClosingBeforeTheLengthFails)
{
    TraceLog log;
    Writing w("Content-Length", "10");
    FILE* body = http_replyBody(&w.rp);
    ASSERT_NE(body, nullptr);
    fputs("12345", body);
    // Closing after 5 of the declared 10 bytes makes fclose fail, puts the message in the error
    // state and traces the short body under http-body.
    EXPECT_NE(fclose(body), 0);
    EXPECT_EQ(http_replyState(&w.rp), HTTP_MSG_ERROR);
    EXPECT_EQ(http_replyDone(&w.rp), -1);
    EXPECT_TRUE(log.has("body closed before its declared length", "http-body"));
}

TEST(LengthWriter, DoneWithoutAnyOfTheDeclaredBodyFails)
{
    Writing w("Content-Length", "10");
    // A declared length of 10 with no body written counts as a short body, so done fails the
    // message.
    EXPECT_EQ(http_replyDone(&w.rp), -1);
    EXPECT_EQ(http_replyState(&w.rp), HTTP_MSG_ERROR);
}

TEST(BodyStreams, NoSeeking)
{
    for (const char* coding : {"Content-Length", "Transfer-Encoding"}) {
        // The first letter picks the framing value: "3" for Content-Length, "chunked" for
        // Transfer-Encoding; with either kind of stream, fseek and ftell return -1.
        Writing w(coding, coding[0] == 'C' ? "3" : "chunked");
        FILE* body = http_replyBody(&w.rp);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(fseek(body, 0, SEEK_SET), -1);
        EXPECT_EQ(ftell(body), -1);
        fputs("abc", body);
        fclose(body);
    }
}

TEST(BodyStreams, HeadMustBeSentFirst)
{
    Capture wire;
    http_reply_t rp{};
    http_replyInitialize(&rp);
    http_replyStreamSet(&rp, wire.out());
    http_replyModeSet(&rp, HTTP_MSG_WRITE);
    ASSERT_EQ(http_replyStatusCodeSet(&rp, HTTP_SC_OK, nullptr), 0);
    // The head has not been sent, so the body cannot be opened; the message fails and nothing
    // reaches the wire.
    EXPECT_EQ(http_replyBody(&rp), nullptr);
    EXPECT_EQ(http_replyState(&rp), HTTP_MSG_ERROR);
    EXPECT_EQ(wire.text(), "");
    http_replyReset(&rp);
    // Even after a reset, done on this reply returns -1 and still writes nothing.
    EXPECT_EQ(http_replyDone(&rp), -1);
    EXPECT_EQ(wire.text(), "");
    http_replyCleanup(&rp);
}

TEST(BodyStreams, ReplyToHeadDropsWhatTheProgramWrites)
{
    Capture wire;
    http_reply_t rp{};
    http_replyInitialize(&rp);
    // For a reply to HEAD the head with Content-Length 5 is sent, but the five body bytes are
    // discarded; close and done both still succeed.
    http_replyRequestMethodSet(&rp, HTTP_METHOD_HEAD);
    http_replyStreamSet(&rp, wire.out());
    http_replyModeSet(&rp, HTTP_MSG_WRITE);
    ASSERT_EQ(http_replyStatusCodeSet(&rp, HTTP_SC_OK, nullptr), 0);
    ASSERT_EQ(http_replyHeaderValueSet(&rp, "Content-Length", "5"), 0);
    ASSERT_EQ(http_replySend(&rp), 0);
    FILE* body = http_replyBody(&rp);
    ASSERT_NE(body, nullptr);
    fputs("hello", body);
    ASSERT_EQ(fclose(body), 0);
    ASSERT_EQ(http_replyDone(&rp), 0);
    EXPECT_EQ(wire.text(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    http_replyCleanup(&rp);
}

TEST(BodyStreams, ResetAndCleanupCloseAnOpenBody)
{
    // Both ways of tearing down are run on a fresh reply, each with buffered data and a failed
    // message.
    for (bool cleanup : {false, true}) {
        Writing w("Transfer-Encoding", "chunked");
        FILE* body = http_replyBody(&w.rp);
        ASSERT_NE(body, nullptr);
        fputs("pending", body);
        w.rp.message._state = HTTP_MSG_ERROR;  // a transfer error
        if (cleanup)
            http_replyCleanup(&w.rp);
        else
            http_replyReset(&w.rp);
        // Reset and cleanup each close the open body stream themselves and clear the pointer.
        EXPECT_EQ(w.rp.message.body, nullptr);
        // Abandoned, not finished: no last chunk.
        EXPECT_EQ(w.body(), "");
    }
}

// Reading side: a request whose head has been parsed from a pipe that the
// test goes on feeding.
struct Reading {
    // Parsing stops once the state reaches body or beyond, on a parse failure, or when more data
    // is needed; any body bytes in the head string stay in the pipe for the body stream.
    explicit Reading(const std::string& head)
    {
        http_requestInitialize(&rq);
        http_requestStreamSet(&rq, pipe.in());
        http_requestModeSet(&rq, HTTP_MSG_READ);
        pipe.write(head);
        while (http_requestState(&rq) < HTTP_MSG_BODY)
            if (http_requestParse(&rq) != 0 || http_requestNeedMoreData(&rq))
                break;
    }
    ~Reading() { http_requestCleanup(&rq); }
    PipeStream pipe;
    http_request_t rq{};
};

// A body stream is driven by its connection's one thread: stdio does not
// lock it on every call, and a caller that wants a lock still gets one.
TEST(BodyStreams, LockingIsLeftToTheCaller)
{
    // The stream reports FSETLOCKING_BYCALLER to the glibc query, and an explicit ftrylockfile on
    // it still succeeds.
    auto check = [](FILE* body) {
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(__fsetlocking(body, FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);
        EXPECT_EQ(ftrylockfile(body), 0);
        funlockfile(body);
    };
    for (const char* coding : {"Content-Length", "Transfer-Encoding"}) {
        bool length = coding[0] == 'C';
        Writing w(coding, length ? "3" : "chunked");
        FILE* out = http_replyBody(&w.rp);
        check(out);
        fputs("abc", out);
        EXPECT_EQ(fclose(out), 0);
        EXPECT_EQ(w.body(), length ? "abc" : "3\r\nabc\r\n0\r\n\r\n");

        // The request carries the same framing and the same bytes the writer just produced;
        // reading 8 bytes yields 3 and end of file, and closing completes the message.
        Reading r(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + coding + (length ? ": 3" : ": chunked") + "\r\n\r\n" +
                  (length ? "abc" : "3\r\nabc\r\n0\r\n\r\n"));
        FILE* in = http_requestBody(&r.rq);
        check(in);
        char buf[8] = {};
        EXPECT_EQ(fread(buf, 1, sizeof buf, in), 3u);
        EXPECT_STREQ(buf, "abc");
        EXPECT_TRUE(feof(in));
        EXPECT_EQ(fclose(in), 0);
        EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_DONE);
    }
}

TEST(LengthReader, AsksForNoMoreThanTheBody)
{
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n");
    ASSERT_EQ(http_requestState(&r.rq), HTTP_MSG_BODY);
    // "NEXT" stands for the start of the next message. With buffering off, the reads return 400
    // and then 200, and the pipe still holds NEXT afterwards, which shows the reader never asked
    // for more than the remaining length.
    r.pipe.write(std::string(600, 'b') + "NEXT");
    FILE* body = http_requestBody(&r.rq);
    ASSERT_NE(body, nullptr);
    setvbuf(body, nullptr, _IONBF, 0);
    char buf[400];
    EXPECT_EQ(fread(buf, 1, 400, body), 400u);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_BODY);
    EXPECT_EQ(fread(buf, 1, 400, body), 200u);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_DONE);
    fclose(body);
    char next[5] = {};
    EXPECT_EQ(fread(next, 1, 4, r.pipe.in()), 4u);
    EXPECT_STREQ(next, "NEXT");
}

TEST(LengthReader, DiscardWaitsForTheRest)
{
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n1234");
    ASSERT_EQ(http_requestState(&r.rq), HTTP_MSG_BODY);
    // Only 4 of 10 body bytes have arrived, so discard returns 0 but leaves the message in the
    // body state, waiting for more data.
    EXPECT_EQ(http_requestBodyDiscard(&r.rq), 0);
    EXPECT_TRUE(http_requestNeedMoreData(&r.rq));
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_BODY);
    // The six bytes finish the body, and "GET" stays unread for the next message.
    r.pipe.write("567890GET");
    EXPECT_EQ(http_requestBodyDiscard(&r.rq), 0);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_DONE);
    EXPECT_EQ(r.rq.msg.body, nullptr);
    ASSERT_EQ(http_requestDone(&r.rq), 0);
    char next[4] = {};
    EXPECT_EQ(fread(next, 1, 3, r.pipe.in()), 3u);
    EXPECT_STREQ(next, "GET");
}

// A body left half read must not let its rest be read as the next message.
TEST(LengthReader, DoneOnAnIncompleteBodyFails)
{
    TraceLog log;
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    // Done with 5 of 10 bytes fails, and the failure sticks: a later parse returns -1 and traces
    // that the message has already failed.
    EXPECT_EQ(http_requestDone(&r.rq), -1);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_ERROR);
    EXPECT_EQ(r.rq.msg.body, nullptr);
    EXPECT_EQ(http_requestParse(&r.rq), -1);
    EXPECT_TRUE(log.has("unable to parse message: already failed", "http-message"));
}

TEST(LengthReader, DoneReadsWhatHasArrived)
{
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    // All five declared bytes are already in the pipe, so done consumes them and succeeds.
    EXPECT_EQ(http_requestDone(&r.rq), 0);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_DONE);
}

TEST(LengthReader, ClosingEarlyFailsTheMessage)
{
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe");
    FILE* body = http_requestBody(&r.rq);
    ASSERT_NE(body, nullptr);
    // Closing the body after only "he" of 5 bytes fails the message.
    fclose(body);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_ERROR);
}

TEST(ChunkedReader, ErrorSticksAndFailsTheMessage)
{
    // "Z" is not a hex size line, so the read returns 0 with errno EBADMSG, the message fails and
    // no more data is wanted.
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZ\r\n");
    FILE* body = http_requestBody(&r.rq);
    ASSERT_NE(body, nullptr);
    char buf[8];
    EXPECT_EQ(fread(buf, 1, sizeof buf, body), 0u);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_ERROR);
    EXPECT_FALSE(http_requestNeedMoreData(&r.rq));
    // Clearing the stdio error flag does not clear the parser error: the next read fails with
    // EBADMSG again.
    clearerr(body);
    EXPECT_EQ(fread(buf, 1, sizeof buf, body), 0u);
    EXPECT_EQ(errno, EBADMSG);
    fclose(body);
    EXPECT_EQ(http_requestDone(&r.rq), -1);
}

// A size line that the connection's buffer holds whole is read in place;
// its trace is the one the byte-wise reader writes.
TEST(ChunkedReader, SizeLinesTracedAlikeWholeOrByteByByte)
{
    // Each feed in allFeeds delivers the same bytes; the size-line trace must keep the ";x=1"
    // extension text exactly as sent, whichever path reads the line.
    for (Feed feed : allFeeds) {
        SCOPED_TRACE(feedName(feed));
        TraceLog log;
        http_request_t rq{};
        http_requestInitialize(&rq);
        Feeder feeder(feed, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n", true);
        ReadResult r = readMessage(&rq.msg, feeder);
        EXPECT_EQ(r.body, "abc");
        EXPECT_TRUE(r.bodyComplete);
        EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-body", "chunk size is 3;x=1"));
        EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-body", "chunk size is 0"));
        http_requestCleanup(&rq);
    }
}

TEST(ChunkedReader, HugeChunkStreamsItsData)
{
    // FFFFFFFFFFFF is a chunk of 281474976710655 bytes; the reader hands over the 5000 that arrive
    // without waiting for the whole chunk.
    Reading r("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n");
    FILE* body = http_requestBody(&r.rq);
    ASSERT_NE(body, nullptr);
    r.pipe.write(std::string(5000, 'q'));
    std::string got;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, body)) > 0)
        got.append(buf, n);
    EXPECT_EQ(got, std::string(5000, 'q'));
    EXPECT_TRUE(http_requestNeedMoreData(&r.rq));
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_BODY);
    // With the writer closed mid-chunk, the next read fails with EPIPE and fails the message.
    r.pipe.closeWriter();
    clearerr(body);
    EXPECT_EQ(fread(buf, 1, sizeof buf, body), 0u);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_ERROR);
    fclose(body);
}

TEST(RequestBody, NoneWithoutFraming)
{
    // A POST with neither Content-Length nor Transfer-Encoding has no body, so the head alone
    // completes it; asking for its body gives null with errno EALREADY.
    Reading r("POST / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(http_requestState(&r.rq), HTTP_MSG_DONE);
    EXPECT_FALSE(http_requestHasBody(&r.rq));
    EXPECT_EQ(http_requestBodyType(&r.rq), HTTP_BODY_NONE);
    EXPECT_EQ(http_requestBody(&r.rq), nullptr);
    EXPECT_EQ(errno, EALREADY);
}

}  // namespace
