// Received requests, each fed whole and one byte per read (over buffered and
// unbuffered streams): head, framing and body, and what is refused.
#include "drive.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to feed and what reading it must give. The fields after errorStatus are checked only
// when the head is accepted.
struct Case {
    const char* name;
    std::string input;
    int errorStatus;  // 0: the head is accepted
    // Compared with EXPECT_STREQ against what the request reports once its head is read.
    const char* path = nullptr;
    const char* query = nullptr;
    // Headers in the order received, without the Host header that the post prefix adds.
    Headers headers = {};
    // HTTP_BODY_NONE by default: no body is read, and the body read must be empty.
    http_messageBodyType_t bodyType = HTTP_BODY_NONE;
    std::string body = {};
    int bodyErrno = 0;  // the body read fails with this errno
};

// The size 1A is hexadecimal for 26, the length of the alphabet that follows it.
std::string chunked26()
{
    return "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
}

// Every HTTP/1.1 request names its host.
const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
// Stripped from the front of the headers read for post-prefixed inputs before they are compared
// with a row.
const std::pair<std::string, std::string> postHost = {"Host", "x"};

// Refused heads list only the reply status. Accepted ones list path, query, headers, body type and
// body. Framing headers are judged with the head, but chunk syntax only while the body is read, so
// those rows give EBADMSG with the body read so far. The NUL row passes an explicit length so the
// embedded NUL is kept. The control row splits its literal so \x01 does not run into the b as one
// hex escape. 18446744073709551616 and hex 10000000000000000 are both 2^64.
const Case cases[] = {
    {"simple", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a", "b=1", {{"Host", "x"}}},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: x\n\n", 0, "/", "", {{"Host", "x"}}},
    {"bare LF only", "GET / HTTP/1.0\nA: 1\n\n", 0, "/", "", {{"A", "1"}}},
    {"one empty line before", "\r\nGET /x HTTP/1.0\r\n\r\n", 0, "/x", ""},
    {"two empty lines before", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 400},
    {"status line", "HTTP/1.1 200 OK\r\n\r\n", 400},
    {"extra word", "GET /a b HTTP/1.1\r\n\r\n", 400},
    {"two blanks", "GET  /a HTTP/1.1\r\n\r\n", 400},
    {"no version", "GET /a\r\n\r\n", 400},
    {"tab separator", "GET\t/a HTTP/1.1\r\n\r\n", 400},
    {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
    {"space in name", "GET / HTTP/1.1\r\nContent Length: 5\r\n\r\n", 400},
    {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
    {"first header folded", "GET / HTTP/1.1\r\n folded: x\r\n\r\n", 400},
    {"non-token name", "GET / HTTP/1.1\r\nX(y): 1\r\n\r\n", 400},
    {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", 400},
    {"no colon", "GET / HTTP/1.1\r\nnovalue\r\n\r\n", 400},
    {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
    {"NUL in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400},
    {"control in value", "GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", 400},
    {"empty values are values", "GET / HTTP/1.1\r\nAccept-Encoding:\r\nHost:\r\n\r\n", 0, "/", "",
     {{"Accept-Encoding", ""}, {"Host", ""}}},
    {"value trimmed, inside kept", "GET / HTTP/1.0\r\nX:  a \t b \t\r\n\r\n", 0, "/", "", {{"X", "a \t b"}}},
    {"obs-text in value", "GET / HTTP/1.0\r\nX: caf\xc3\xa9\r\n\r\n", 0, "/", "", {{"X", "caf\xc3\xa9"}}},
    {"duplicate Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    {"absolute form", "GET http://h/p?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0, "/p", "q=1", {{"Host", "h"}}},
    {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
    {"authority form", "CONNECT h:443 HTTP/1.1\r\n\r\n", 400},
    {"target with NUL escape", "GET /a%00b HTTP/1.1\r\n\r\n", 400},
    {"unknown method", "PATCH / HTTP/1.1\r\n\r\n", 501},
    {"lower-case method", "get / HTTP/1.1\r\n\r\n", 501},
    {"method not a token", "G@T / HTTP/1.1\r\n\r\n", 400},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
    {"HTTP/1", "GET / HTTP/1\r\n\r\n", 400},
    {"HTTP1.1", "GET / HTTP1.1\r\n\r\n", 400},
    {"FOO/1.0", "GET / FOO/1.0\r\n\r\n", 400},
    {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", 400},

    {"content length", post + "Content-Length: 5\r\n\r\nhello", 0, "/p", "", {{"Content-Length", "5"}},
     HTTP_BODY_NORMAL, "hello"},
    {"content length 0", post + "Content-Length: 0\r\n\r\n", 0, "/p", "", {{"Content-Length", "0"}}},
    {"same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
    {"same length twice among others",
     post + "Content-Length: 3\r\nAccept: */*\r\nContent-Length: 3\r\n\r\nabc", 400},
    {"differing lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
    {"differing lengths among others",
     post + "Accept-Language: h\r\nContent-Length: 3\r\nAccept: */*\r\nContent-Length: 4\r\nX-Pad: y\r\n\r\nabcd", 400},
    {"length among others", post + "Accept-Language: h\r\nX-Pad: y\r\nContent-Length: 5\r\nAccept: */*\r\n\r\nhello", 0, "/p",
     "", {{"Accept-Language", "h"}, {"X-Pad", "y"}, {"Content-Length", "5"}, {"Accept", "*/*"}}, HTTP_BODY_NORMAL, "hello"},
    {"length then chunked among others",
     post + "Accept-Language: h\r\nContent-Length: 5\r\nX-Pad: y\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"length list", post + "Content-Length: 5, 5\r\n\r\nhello", 400},
    {"length abc", post + "Content-Length: abc\r\n\r\n", 400},
    {"length -1", post + "Content-Length: -1\r\n\r\n", 400},
    {"length +5", post + "Content-Length: +5\r\n\r\nhello", 400},
    {"length 5x", post + "Content-Length: 5x\r\n\r\nhello", 400},
    {"length past 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n", 400},
    {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
    {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"post without framing", post + "\r\n", 0, "/p", ""},
    {"get with length", "GET /g HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", 0, "/g", "", {{"Content-Length", "2"}},
     HTTP_BODY_NORMAL, "hi"},
    {"smuggled after length 0",
     post + "Content-Length: 0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/p", "",
     {{"Content-Length", "0"}}},

    {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked26(), 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "abcdefghijklmnopqrstuvwxyz"},
    {"chunked lower hex", post + "Transfer-Encoding: CHUNKED\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
     0, "/p", "", {{"Transfer-Encoding", "CHUNKED"}}, HTTP_BODY_CHUNKED, "abcdefghijklmnopqrstuvwxyz"},
    {"chunks across reads",
     post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0005\r\ndefgh\r\n1\r\ni\r\n0\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "abcdefghi"},
    {"chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n3;x=1;y=\"a b\"\r\nabc\r\n0;z\r\n\r\n", 0, "/p",
     "", {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "abc"},
    {"trailer", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\nZ: w\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "abc"},
    {"blank before size", post + "Transfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"empty size line", post + "Transfer-Encoding: chunked\r\n\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"size past 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"bare LF after size", post + "Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"no CR LF after data", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "abc", EBADMSG},
    {"size line too long", post + "Transfer-Encoding: chunked\r\n\r\n3;" + std::string(300, 'x') + "\r\nabc\r\n0\r\n\r\n",
     0, "/p", "", {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"trailer folded", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n folded\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"blank before an extension", post + "Transfer-Encoding: chunked\r\n\r\n3 \t ;x = 1\r\nabc\r\n0\t;z\r\n\r\n", 0,
     "/p", "", {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "abc"},
    {"blank without extension", post + "Transfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", "chunked"}}, HTTP_BODY_CHUNKED, "", EBADMSG},
    {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\nxx", 501},
    {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
    {"chunked applied twice", post + "Transfer-Encoding: chunked,chunked\r\n\r\n0\r\n\r\n", 400},
    {"coding list with empty elements", post + "Transfer-Encoding: , chunked ,\r\n\r\n0\r\n\r\n", 0, "/p", "",
     {{"Transfer-Encoding", ", chunked ,"}}, HTTP_BODY_CHUNKED, ""},
    {"chunked on HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
    {"HTTP/1.2 read as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 0, "/", "", {{"Host", "x"}}},
};

// The reason each refused head gives in the trace (zone, text).
const std::map<std::string, std::pair<const char*, std::string>> refusalTraces = [] {
    // Built once before any test runs. Every refused row of the table needs an entry, since the
    // test looks it up with at(), which throws std::out_of_range for a missing name.
    const std::string startLine = "unable to read status line: parse error";
    const std::string headerLine = "unable to read header line: parse error";
    const std::string badLength = "unable to frame message body: invalid Content-Length";
    const std::string both = "unable to frame message body: both Content-Length and Transfer-Encoding";
    std::map<std::string, std::pair<const char*, std::string>> m;
    // Start-line refusals, including two empty lines before the request and a status line sent in
    // place of a request line.
    for (const char* name : {"two empty lines before", "status line", "extra word", "two blanks", "no version",
                             "tab separator"})
        m[name] = {"http-message", startLine};
    // Header lines refused on their syntax share one text. A NUL and an empty name each get their
    // own below.
    for (const char* name : {"space before colon", "space in name", "obs-fold", "first header folded",
                             "non-token name", "no colon", "bare CR in value", "control in value"})
        m[name] = {"http-message", headerLine};
    // A NUL is reported at the message level, not as a header-line parse error.
    m["NUL in value"] = {"http-message", "unable to parse message: NUL in line"};
    m["empty name"] = {"http-message", "unable to read header line: empty header name"};
    m["duplicate Host"] = {"http-message", "unable to parse message: more than one Host header"};
    // Targets in neither origin nor absolute form are refused by the URI parser, so they trace in
    // its zone with the target as given.
    m["asterisk form"] = {"http-uri", "invalid url *"};
    m["authority form"] = {"http-uri", "invalid url h:443"};
    m["target with NUL escape"] = {"http-uri", "invalid url /a%00b"};
    // Method names are matched case-sensitively, so lower-case get is as unknown as PATCH. G@T
    // traces the same text although its status is 400, not 501.
    m["unknown method"] = {"http-request", "unknown method: PATCH"};
    m["lower-case method"] = {"http-request", "unknown method: get"};
    m["method not a token"] = {"http-request", "unknown method: G@T"};
    // Well-formed versions other than 1.x share one error text and malformed ones another. Each
    // row's name doubles as the version shown in its trace.
    for (const char* v : {"HTTP/2.0", "HTTP/0.9"})
        m[v] = {"http-message", std::string("unable to parse http version ") + v + ": Protocol not supported"};
    for (const char* v : {"HTTP/1", "HTTP1.1", "FOO/1.0", "HTTP/1.10"})
        m[v] = {"http-message", std::string("unable to parse http version ") + v + ": Invalid argument"};
    m["differing lengths"] = {"http-body", "unable to frame message body: differing Content-Length headers"};
    for (const char* name : {"length list", "length abc", "length -1", "length +5", "length 5x", "length past 64 bits"})
        m[name] = {"http-body", badLength};
    // Rows that add other headers must trace the same reason as their plain forms, wherever the
    // offending headers stand.
    m["differing lengths among others"] = m["differing lengths"];
    // In a request even two equal Content-Length headers are refused, with their own text. A reply
    // takes matching copies as one length.
    m["same length twice"] = {"http-body", "unable to frame message body: more than one Content-Length header"};
    m["same length twice among others"] = m["same length twice"];
    m["length and chunked"] = {"http-body", both};
    m["length then chunked among others"] = {"http-body", both};
    m["chunked and length"] = {"http-body", both};
    m["two codings"] = {"http-body", "unable to frame message body: more than one Transfer-Encoding header"};
    m["unknown coding"] = {"http-body", "unable to frame message body: unknown transfer coding"};
    m["chunked not last"] = {"http-body", "unable to frame message body: chunked is not the last transfer coding"};
    // Listing chunked twice is refused as chunked not being the last coding.
    m["chunked applied twice"] = m["chunked not last"];
    // Any Transfer-Encoding in an HTTP/1.0 request refuses the head.
    m["chunked on HTTP/1.0"] = {"http-body", "unable to frame message body: Transfer-Encoding in an HTTP/1.0 request"};
    m["HTTP/1.1 without Host"] = {"http-message", "unable to parse message: HTTP/1.1 request without Host"};
    return m;
}();

class ParseRequest : public ::testing::TestWithParam<Feed> {};

TEST_P(ParseRequest, Table)
{
    TraceLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the trace so each row is judged only by the messages its own input produced.
        log.clear();
        http_request_t rq{};
        http_requestInitialize(&rq);
        // Every input is followed by the end of the connection, so that a
        // body that never ends shows as a failure, not as a wait.
        Feeder feeder(GetParam(), c.input, true);
        ReadResult r = readMessage(&rq.msg, feeder);
        // A refused head must leave nothing half parsed: no buffer, no path, the error method, and
        // its one reason traced at notice level.
        if (c.errorStatus) {
            EXPECT_FALSE(r.headOk);
            EXPECT_EQ(r.errorStatus, c.errorStatus);
            EXPECT_EQ(r.state, HTTP_MSG_INIT);
            EXPECT_EQ(rq.msg._buffer, nullptr);
            EXPECT_EQ(rq.uri.path, nullptr);
            EXPECT_EQ(rq.method, HTTP_METHOD_ERROR);
            const auto& [zone, text] = refusalTraces.at(c.name);
            EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, zone, text)) << zone << ": " << text;
            http_requestCleanup(&rq);
            continue;
        }
        // Prints the status if a head expected to pass was refused.
        ASSERT_TRUE(r.headOk) << r.errorStatus;
        EXPECT_STREQ(http_requestPath(&rq), c.path);
        EXPECT_STREQ(http_uriQueryString(&rq.uri), c.query);
        // The host that the post prefix names is not repeated in the table.
        Headers headers = r.headers;
        // Drops only a leading Host: x, and only for inputs that begin with the post prefix, so
        // rows written without the prefix still compare every header.
        if (c.input.compare(0, post.size(), post) == 0 && !headers.empty() && headers.front() == postHost)
            headers.erase(headers.begin());
        // Headers are compared as an ordered list, so their order and any repeats count.
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(r.bodyType, c.bodyType);
        EXPECT_EQ(r.body, c.body);
        // A body error comes after an accepted head: the head checks above must still pass, and
        // the message ends in its error state.
        if (c.bodyErrno) {
            EXPECT_EQ(r.bodyErrno, c.bodyErrno);
            EXPECT_EQ(r.state, HTTP_MSG_ERROR);
        } else {
            EXPECT_EQ(r.state, HTTP_MSG_DONE);
            // bodyComplete must be set exactly when the request had a framed body. A request
            // without one has nothing to complete.
            EXPECT_EQ(r.bodyComplete, c.bodyType != HTTP_BODY_NONE);
        }
        http_requestCleanup(&rq);
    }
}

// Names each instance after its feed.
INSTANTIATE_TEST_SUITE_P(Feeds, ParseRequest, ::testing::ValuesIn(allFeeds),
                         [](const auto& info) { return std::string(feedName(info.param)); });

}  // namespace
