// The multipart reader on request bodies as they arrive: a small body split
// at every position, part heads and bodies, an epilogue after the closing
// delimiter, and bodies it must refuse.
#include "server.h"
#include "trace_log.h"

#include <gtest/gtest.h>

namespace {

struct Part {
    std::string disposition;
    std::string body;
};

// What the reader found in one request.
struct Reading {
    http_msgMultipart_t mp{};
    std::vector<Part> parts;
    size_t readSize = 7;  // the body handler's reads
    // When set, onPartBody stops after a single fread and returns, so the same part's remaining
    // bytes must come through a later call to the handler.
    bool oneReadPerCall = false;
    bool failed = false;
};

// Recovers the Reading from a part by subtracting the offset of mp from part->owner, so it assumes
// owner points at the mp embedded in a Reading, as SetUp arranges by initializing &r->mp.
Reading* readingOf(http_message_t* part)
{
    return reinterpret_cast<Reading*>(static_cast<char*>(part->owner) - offsetof(Reading, mp));
}

// Starts a new Part for each part head so the appends in onPartBody through parts.back() land in
// it; a part without Content-Disposition is recorded with an empty disposition.
int onPart(http_message_t* part)
{
    const char* cd = http_msgHeaderValue(part, "Content-Disposition");
    readingOf(part)->parts.push_back({cd ? cd : "", ""});
    return 0;
}

int onPartBody(http_message_t* part, FILE* body)
{
    Reading* r = readingOf(part);
    std::vector<char> buf(r->readSize);  // small reads by default: the part ends in the middle of one
    size_t n;
    // Keeps reading until fread yields 0, that is, until the stream has no more bytes of this part
    // to give now.
    while ((n = fread(buf.data(), 1, buf.size(), body)) > 0) {
        r->parts.back().body.append(buf.data(), n);
        if (r->oneReadPerCall)
            break;  // the driver calls again for the rest
    }
    return 0;
}

// Answers each multipart request with what its parts held.
class Multipart : public ::testing::Test {
protected:
    // Each request gets its own Reading in readings, keyed by the request pointer: created when
    // the head arrives, used by every body callback, and removed in release.
    void SetUp() override
    {
        server = std::make_unique<TestServer>(loop);
        server->onRequest = [this](http_request_t* rq, http_reply_t* rp) {
            auto& r = readings[rq];
            // A fresh Reading starts mp zeroed and copies the fixture's read settings, so a test
            // changes readSize or oneReadPerCall before sending its request.
            r = std::make_unique<Reading>();
            r->readSize = readSize;
            r->oneReadPerCall = oneReadPerCall;
            // A nonzero result is answered with 415; the Reading stays in readings so release
            // still cleans it up after the reply.
            if (http_msgMultipartInitialize(&r->mp, &rq->msg) != 0) {
                replyWith(rp, 415, "not multipart");
                return 0;
            }
            r->mp.partHandler = onPart;
            r->mp.partBodyHandler = onPartBody;
            return 0;
        };
        server->onBody = [this](http_request_t* rq, http_reply_t* rp, FILE*) {
            Reading& r = *readings[rq];
            // Once a reply has begun (415 or 400), the rest of the body is only discarded; -1 is
            // returned only when discarding fails and the request has gone to the error state.
            if (http_replyState(rp) != HTTP_MSG_INIT)
                return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
            // After a 400, later calls for this request take the discard branch above because the
            // reply state is no longer HTTP_MSG_INIT.
            if (http_msgMultipartHandleRead(&r.mp) < 0) {
                replyWith(rp, 400, "bad multipart");
                return 0;
            }
            // The reply waits for both the closing delimiter and the end of the request body, so
            // any epilogue is consumed before answering.
            if (r.mp.state == HTTP_MULTIPART_FINI && http_requestState(rq) == HTTP_MSG_DONE) {
                std::string text;
                for (const Part& p : r.parts)
                    text += "[" + p.disposition + "|" + p.body + "]";
                // Each part becomes "[disposition|body]", e.g. an empty part named e gives
                // "[form-data; name=\"e\"|]".
                replyWith(rp, 200, text);
            }
            return 0;
        };
        // Releasing on both reply completion and error leaves readings empty for the check in
        // TearDown.
        server->onReplyDone = [this](http_reply_t*, http_request_t* rq) { release(rq); };
        server->onError = [this](http_request_t* rq, http_reply_t*) { release(rq); };
        fds = openFds();
    }
    void release(http_request_t* rq)
    {
        auto it = readings.find(rq);
        if (it == readings.end())
            return;
        // The reader is cleaned up before the Reading that holds it is destroyed.
        http_msgMultipartCleanup(&it->second->mp);
        readings.erase(it);
    }
    void TearDown() override
    {
        // The trace is printed only for a failing test, and only when TVRHTTP_TEST_TRACE is set.
        if (HasFailure() && getenv("TVRHTTP_TEST_TRACE"))
            for (const TraceLine& l : trace.lines)
                fprintf(stderr, "%s: %s\n", l.zone.c_str(), l.text.c_str());
        expectQuiet(*server, fds);
        // Every request must have reached onReplyDone or onError by now.
        EXPECT_TRUE(readings.empty());
        server.reset();
    }

    Loop loop;
    TraceLog trace;
    std::unique_ptr<TestServer> server;
    std::map<http_request_t*, std::unique_ptr<Reading>> readings;
    size_t readSize = 7;
    bool oneReadPerCall = false;
    int fds = 0;
};

std::string request(const std::string& body, const std::string& boundary = "XyZ")
{
    return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one reply with a Content-Length body off the front of received.
std::string takeReply(std::string& received)
{
    // Returns empty until both the head and its full Content-Length body are present; e.g. the
    // blank line found at 40 with length 5 needs 49 bytes before anything is taken.
    size_t head = received.find("\r\n\r\n");
    if (head == std::string::npos)
        return "";
    size_t cl = received.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; the header must be present, since npos plus 16 would
    // read from the wrong place.
    size_t len = std::stoul(received.substr(cl + 16));
    if (received.size() < head + 4 + len)
        return "";
    std::string reply = received.substr(0, head + 4 + len);
    received.erase(0, head + 4 + len);
    return reply;
}

// The second part holds "--XyX", a lone "-" and "--X", none of which completes "\r\n--XyZ", so all
// of them stay in the part's data.
const std::string smallBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
    "value\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "line one\r\n--XyXnot a delimiter\r\n-\r\n--X\r\n"
    "--XyZ--\r\n";

const std::string smallParts =
    "[form-data; name=\"field\"|value]"
    "[form-data; name=\"file\"; filename=\"a.txt\"|line one\r\n--XyXnot a delimiter\r\n-\r\n--X]";

TEST_F(Multipart, BodySplitAtEveryPositionGivesTheSameParts)
{
    RawClient client(server->port);
    std::string whole = request(smallBody);
    size_t bodyStart = whole.size() - smallBody.size();
    // Cuts run from the body's first byte through its end inclusive, smallBody.size() + 1 requests
    // on one connection; the last cut sends an empty second piece.
    for (size_t at = bodyStart; at <= whole.size(); ++at) {
        SCOPED_TRACE(at - bodyStart);
        client.send(whole.substr(0, at));
        // Several loop passes let the server consume the first piece before the rest arrives.
        for (int i = 0; i < 3; ++i)
            loop.pass(0);
        client.send(whole.substr(at));
        std::string got;
        // The predicate parses a copy so client.received is left whole for takeReply below.
        EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) {
            std::string copy = t;
            return !takeReply(copy).empty();
        }));
        std::string r = takeReply(client.received);
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), smallParts) << r;
    }
    // One request per cut position checks that each cut produced exactly one request.
    EXPECT_EQ(server->srv.requestCount, static_cast<int>(smallBody.size() + 1));
}

// Part bodies holding what looks like the start of the delimiter: each of
// its prefixes broken by another byte or by a CR (which starts a new
// match), or ending the part.
std::vector<std::pair<std::string, std::string>> lookAlikes()
{
    // The delimiter inside a body includes the CR LF before the dashes, and that CR LF belongs to
    // the delimiter, not to the data.
    const std::string delimiter = "\r\n--XyZ";
    std::vector<std::pair<std::string, std::string>> cases;
    // k runs from 1 to 6, giving 18 cases plus the two below; for k = 3 the prefix "\r\n-" yields
    // "a\r\n-?b", "a\r\n-\r?b" and "a\r\n-".
    for (size_t k = 1; k < delimiter.size(); ++k) {
        std::string prefix = delimiter.substr(0, k);
        std::string name = "prefix of " + std::to_string(k);
        cases.push_back({name + " then another byte", "a" + prefix + "?b"});
        cases.push_back({name + " then a CR", "a" + prefix + "\r?b"});
        cases.push_back({name + " ending the part", "a" + prefix});
    }
    cases.push_back({"CRs only", "\r\r\r"});
    // onePart appends "\r\n--XyZ--", so the trailing CR LF here must come back as part of the
    // data.
    cases.push_back({"a CR LF ending the part", "data\r\n"});
    return cases;
}

std::string onePart(const std::string& body)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + body + "\r\n--XyZ--\r\n";
}

// Each look-alike sent in two pieces cut at each of its bytes (the reader
// runs out of data there), read one byte and many bytes at a time.
TEST_F(Multipart, DelimiterLookAlikesCutAtEveryByte)
{
    RawClient client(server->port);
    for (size_t size : {size_t{1}, size_t{65536}}) {
        readSize = size;
        for (const auto& [name, body] : lookAlikes()) {
            std::string whole = request(onePart(body));
            // from is where the part body starts and to is just before the closing "--\r\n", so
            // the cuts cover the body and the whole delimiter.
            size_t from = whole.size() - std::string("\r\n--XyZ--\r\n").size() - body.size();
            size_t to = whole.size() - std::string("--\r\n").size();
            for (size_t at = from; at <= to; ++at) {
                SCOPED_TRACE(name + ", read size " + std::to_string(size) + ", cut at " + std::to_string(at - from));
                client.send(whole.substr(0, at));
                // A single pass before the rest, unlike the three in the test above.
                loop.pass(0);
                client.send(whole.substr(at));
                EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) {
                    std::string copy = t;
                    return !takeReply(copy).empty();
                }));
                std::string r = takeReply(client.received);
                EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "[form-data; name=\"f\"|" + body + "]");
            }
        }
    }
}

// A large part where the look-alikes fall across the edges of what the
// body stream reads ahead, at many offsets; also read by a handler that
// takes one read per call and leaves the rest for the next.
TEST_F(Multipart, DelimiterLookAlikesAcrossReadAheadEdges)
{
    std::string body;
    auto cases = lookAlikes();
    // Runs of 1 to 97 letters between look-alikes shift them to many offsets across the roughly
    // 200000 bytes.
    for (size_t i = 0; body.size() < 200000; ++i) {
        body.append(1 + i % 97, static_cast<char>('a' + i % 26));
        body += cases[i % cases.size()].second;
    }
    // Reads of 7 bytes, of 65536 bytes, and of 1000 bytes with one read per handler call.
    for (auto [size, once] : {std::pair{size_t{7}, false}, {size_t{65536}, false}, {size_t{1000}, true}}) {
        SCOPED_TRACE(std::to_string(size) + (once ? ", one read per call" : ""));
        readSize = size;
        oneReadPerCall = once;
        RawClient client(server->port);
        client.send(request(onePart(body)));
        EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) {
            std::string copy = t;
            return !takeReply(copy).empty();
        }));
        std::string r = takeReply(client.received);
        // Comparing with == under EXPECT_TRUE prints no diff of the large strings on failure.
        EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == "[form-data; name=\"f\"|" + body + "]");
    }
}

TEST_F(Multipart, EmptyPartsAndAnEpilogueAfterTheLastDelimiter)
{
    struct Case {
        const char* name;
        std::string body;
        std::string parts;
    };
    const Case cases[] = {
        {"an empty part", "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--\r\n",
         "[form-data; name=\"e\"|]"},
        {"one byte", "--XyZ\r\nContent-Disposition: form-data; name=\"o\"\r\n\r\n1\r\n--XyZ--\r\n",
         "[form-data; name=\"o\"|1]"},
        {"an epilogue",
         "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nbody\r\n--XyZ--\r\n"
         "an epilogue that is " + std::string(5000, 'e') + " long\r\n",
         "[form-data; name=\"p\"|body]"},
        {"no line end after the last delimiter",
         "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nbody\r\n--XyZ--", "[form-data; name=\"n\"|body]"},
    };
    // Each case uses its own connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->port);
        client.send(request(c.body));
        EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) {
            std::string copy = t;
            return !takeReply(copy).empty();
        }));
        std::string r = takeReply(client.received);
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.parts) << r;
    }
}

TEST_F(Multipart, BodiesThatAreNotMultipartAreRefused)
{
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // Refusals from http_msgMultipartInitialize come back as 415; bodies the reader rejects while
    // reading come back as 400.
    const Case cases[] = {
        {"no boundary", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\nContent-Length: 3\r\n\r\nabc",
         415},
        {"not multipart", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc", 415},
        {"wrong first delimiter", request("--Other\r\n\r\nx\r\n--Other--\r\n"), 400},
        {"body ends before the last delimiter", request("--XyZ\r\nContent-Disposition: form-data\r\n\r\nno end"), 400},
        {"body ends inside a part head", request("--XyZ\r\nContent-Disposition: form"), 400},
        {"body ends inside the last delimiter", request("--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--Xy"),
         400},
        {"a delimiter inside a part's data", request("--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZnot\r\n--XyZ--\r\n"), 400},
        {"garbage after a delimiter", request("--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ??\r\n"), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->port);
        client.send(c.bytes);
        EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) {
            std::string copy = t;
            return !takeReply(copy).empty();
        }));
        // rfind with position 0 equals 0 only when the received text begins with the expected
        // status line.
        EXPECT_EQ(client.received.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << client.received;
    }
}

}  // namespace
