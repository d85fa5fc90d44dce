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
    bool failed = false;
};

Reading* readingOf(http_message_t* part)
{
    return reinterpret_cast<Reading*>(static_cast<char*>(part->owner) - offsetof(Reading, mp));
}

int onPart(http_message_t* part)
{
    const char* cd = http_msgHeaderValue(part, "Content-Disposition");
    readingOf(part)->parts.push_back({cd ? cd : "", ""});
    return 0;
}

int onPartBody(http_message_t* part, FILE* body)
{
    char buf[7];  // small reads: the part ends in the middle of one
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, body)) > 0)
        readingOf(part)->parts.back().body.append(buf, n);
    return 0;
}

// Answers each multipart request with what its parts held.
class Multipart : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<TestServer>(loop);
        server->onRequest = [this](http_request_t* rq, http_reply_t* rp) {
            auto& r = readings[rq];
            r = std::make_unique<Reading>();
            if (http_msgMultipartInitialize(&r->mp, &rq->msg) != 0) {
                reply(rp, 415, "not multipart");
                return 0;
            }
            r->mp.partHandler = onPart;
            r->mp.partBodyHandler = onPartBody;
            return 0;
        };
        server->onBody = [this](http_request_t* rq, http_reply_t* rp, FILE*) {
            Reading& r = *readings[rq];
            if (http_replyState(rp) != HTTP_MSG_INIT)
                return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
            if (http_msgMultipartHandleRead(&r.mp) < 0) {
                reply(rp, 400, "bad multipart");
                return 0;
            }
            if (r.mp.state == HTTP_MULTIPART_FINI && http_requestState(rq) == HTTP_MSG_DONE) {
                std::string text;
                for (const Part& p : r.parts)
                    text += "[" + p.disposition + "|" + p.body + "]";
                reply(rp, 200, text);
            }
            return 0;
        };
        server->onReplyDone = [this](http_reply_t*, http_request_t* rq) { release(rq); };
        server->onError = [this](http_request_t* rq, http_reply_t*) { release(rq); };
        fds = openFds();
    }
    void release(http_request_t* rq)
    {
        auto it = readings.find(rq);
        if (it == readings.end())
            return;
        http_msgMultipartCleanup(&it->second->mp);
        readings.erase(it);
    }
    void TearDown() override
    {
        if (HasFailure() && getenv("TVRHTTP_TEST_TRACE"))
            for (const TraceLine& l : trace.lines)
                fprintf(stderr, "%s: %s\n", l.zone.c_str(), l.text.c_str());
        expectQuiet(*server, fds);
        EXPECT_TRUE(readings.empty());
        server.reset();
    }

    Loop loop;
    TraceLog trace;
    std::unique_ptr<TestServer> server;
    std::map<http_request_t*, std::unique_ptr<Reading>> readings;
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
    size_t head = received.find("\r\n\r\n");
    if (head == std::string::npos)
        return "";
    size_t cl = received.find("Content-Length: ");
    size_t len = std::stoul(received.substr(cl + 16));
    if (received.size() < head + 4 + len)
        return "";
    std::string reply = received.substr(0, head + 4 + len);
    received.erase(0, head + 4 + len);
    return reply;
}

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
    for (size_t at = bodyStart; at <= whole.size(); ++at) {
        SCOPED_TRACE(at - bodyStart);
        client.send(whole.substr(0, at));
        for (int i = 0; i < 3; ++i)
            loop.pass(0);
        client.send(whole.substr(at));
        std::string got;
        EXPECT_TRUE(client.readUntil(loop, [&](const std::string& t) {
            std::string copy = t;
            return !takeReply(copy).empty();
        }));
        std::string r = takeReply(client.received);
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), smallParts) << r;
    }
    EXPECT_EQ(server->srv.requestCount, static_cast<int>(smallBody.size() + 1));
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
        EXPECT_EQ(client.received.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << client.received;
    }
}

}  // namespace
