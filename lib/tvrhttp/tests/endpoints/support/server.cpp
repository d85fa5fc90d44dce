/*
 * TestServer ties a library server to a Loop. The plain C handlers given to srv forward through a
 * file-level pointer to the TestServer constructed last, counting each call before running the
 * std::function a test has set, so one TestServer is served at a time. The default handlers answer
 * a request without body with "Hello, world!" and gather a body per request until its message is
 * done.
 */
#include "server.h"

#include <gtest/gtest.h>

namespace {

TestServer* current = nullptr;

int onRequest(http_request_t* rq, http_reply_t* rp)
{
    // Counted before the handler runs, so the count includes requests a test's handler refuses.
    current->requests++;
    return current->onRequest(rq, rp);
}

int onBody(http_request_t* rq, http_reply_t* rp, FILE* body)
{
    return current->onBody(rq, rp, body);
}

void onReplyDone(http_reply_t* rp, http_request_t* rq)
{
    current->replyDone++;
    if (current->onReplyDone)
        current->onReplyDone(rp, rq);
}

void onError(http_request_t* rq, http_reply_t* rp)
{
    current->errors++;
    if (current->onError)
        current->onError(rq, rp);
}

void onStopped(http_server_t*)
{
    current->stopped++;
    if (current->onStopped)
        current->onStopped();
}

}  // namespace

TestServer::TestServer(Loop& l, bool startNow) : loop(l)
{
    current = this;
    onRequest = [](http_request_t* rq, http_reply_t* rp) {
        // A request with a body gets its answer from onBody instead.
        if (!http_requestHasBody(rq))
            replyWith(rp, 200, "Hello, world!");
        return 0;
    };
    onBody = [this](http_request_t* rq, http_reply_t* rp, FILE* body) {
        int rc = readBody(rq, body);
        // It answers only after a successful read of a finished message, and the entry is erased
        // so a request at a reused address starts with an empty body.
        if (rc == 0 && http_requestState(rq) == HTTP_MSG_DONE) {
            replyWith(rp, 200, "got " + std::to_string(bodies_[rq].size()) + " bytes");
            bodies_.erase(rq);
        }
        return rc;
    };
    // The listening peer exists before start, and port is filled from it.
    srv.peer = loop.listenTCP(port);
    EXPECT_NE(srv.peer, nullptr);
    srv.requestHandler = ::onRequest;
    srv.requestBodyHandler = ::onBody;
    srv.replyDoneHandler = ::onReplyDone;
    srv.errorHandler = ::onError;
    srv.stoppedHandler = ::onStopped;
    if (startNow) {
        EXPECT_EQ(start(), 0);
    }
}

int TestServer::start()
{
    return http_serverStart(&srv);
}

TestServer::~TestServer()
{
    // The server must outlive its connections: the loop's end would run
    // their close steps on a server that is gone.
    if (!srv.exit || srv.peerCount > 0)
        stopAndWait(10000);
    current = nullptr;
}

bool TestServer::stopAndWait(int ms)
{
    // Comparing with the count from before the stop keeps an earlier stop from satisfying the
    // wait, which also lasts until every connection is gone.
    int before = stopped;
    http_serverStop(&srv);
    return loop.until([&] { return stopped > before && srv.peerCount == 0; }, ms);
}

int TestServer::readBody(http_request_t* rq, FILE* body)
{
    char buf[65536];
    size_t n;
    std::string& into = bodies_[rq];
    while ((n = fread(buf, 1, sizeof buf, body)) > 0)
        into.append(buf, n);
    // A read error fails only when the request itself is in error; otherwise 0, and more of the
    // body may come on a later call.
    if (ferror(body) && http_requestState(rq) == HTTP_MSG_ERROR)
        return -1;
    return 0;
}

void expectQuiet(TestServer& s, int fdBaseline)
{
    EXPECT_TRUE(s.loop.until([&] { return s.srv.peerCount == 0; }, 60000)) << "connections left: " << s.srv.peerCount;
    EXPECT_TRUE(s.loop.until([&] { return openFds() <= fdBaseline; }, 60000))
        << "descriptors: " << openFds() << ", baseline " << fdBaseline;
    // Of 20 passes of 20 ms each, more than 2 early returns mean the idle loop keeps finding work.
    EXPECT_LE(s.loop.wakeUps(20, 20), 2) << "the idle loop keeps busy";
}
