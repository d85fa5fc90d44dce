// The room of the exchanges that wait on something else than their client
// (a proxied exchange on its target's reply, a check of credentials on its
// verifier): each kind has a room of its own, and one client address a
// part of each; of the checks' room, one user name as well. An address or
// a name past its part, or a kind past its room, is answered 503 with
// Retry-After at once, while other addresses, other names and the other
// kind are served; clients that leave give their places back.
#include "server.h"
#include "target.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <memory>
#include <vector>

namespace {

std::vector<http_authCheck_t*> held;  // checks the verifier has not answered

int holdCheck(http_authCheck_t* check, const char*, const char*, void*)
{
    held.push_back(check);
    return 0;
}

enum class Kind { proxied, check };

// A server of 32 connections that waiting exchanges may hold half of: 4
// places for checks and 12 for proxied exchanges, half of each for one
// address (and of the checks' for one name). /silent goes to a target that
// never answers; /basic is checked by a verifier that answers when the
// test says.
struct Waits {
    Loop loop;
    TraceLog trace;
    Target target{loop};
    TestServer s{loop, false};
    http_authCookie_t area{};
    std::map<http_request_t*, http_proxy_t*> proxies;
    std::map<http_request_t*, http_authCheck_t*> checks;
    std::vector<std::unique_ptr<RawClient>> clients;
    int fds = 0;

    Waits()
    {
        held.clear();
        http_authCookieInit(&area, "/", 0);
        area.cookieName = "SID";
        area.verifierAsync = holdCheck;
        area.holdWait = http_serverWaitForCheck;
        area.releaseWait = http_serverWaitEnd;
        s.srv.maxConnections = 32;
        s.srv.waitShare = 50;
        s.srv.waitAddressShare = 50;
        s.onRequest = [this](http_request_t* rq, http_reply_t* rp) {
            if (std::string(http_requestPath(rq)) == "/basic") {
                if (http_authCheck_t* c = http_authCookieBasicBegin(&area, rq, rp, nullptr, answer, this))
                    checks[rq] = c;
                return 0;
            }
            http_proxy_t* proxy = http_proxyCreate(loop.con, const_cast<char*>("127.0.0.1"), target.port.data());
            proxies[rq] = proxy;
            if (http_proxyForwardRequest(proxy, rq, rp) != 0)
                http_replyWithDefault(rp, HTTP_SC_BAD_GATEWAY);
            return 0;
        };
        s.onReplyDone = [this](http_reply_t*, http_request_t* rq) { release(rq); };
        s.onError = [this](http_request_t* rq, http_reply_t*) { release(rq); };
        EXPECT_EQ(s.start(), 0);
        fds = openFds();
    }
    ~Waits()
    {
        clients.clear();
        EXPECT_TRUE(loop.until([&] { return proxies.empty() && checks.empty() && s.srv.peerCount == 0; }, 20000));
        EXPECT_EQ(s.srv._waiting[0] + s.srv._waiting[1], 0);
        // The verifier's late answers count for nobody's exchange now.
        for (http_authCheck_t* c : held)
            http_authCheckEnd(c, 0);
        held.clear();
        http_authCookieCleanup(&area);
        expectQuiet(s, fds);
    }

    static void answer(http_request_t* rq, http_reply_t* rp, const http_authResult_t* r, void* data)
    {
        static_cast<Waits*>(data)->checks.erase(rq);
        if (r->outcome == HTTP_AUTH_BUSY)
            http_replyWithRetryAfter(rp, HTTP_SC_SERVICE_UNAVAILABLE, r->retryAfter);
        else
            replyWith(rp, r->outcome == HTTP_AUTH_ACCEPTED ? 200 : 401, "checked");
    }
    void release(http_request_t* rq)
    {
        if (auto it = proxies.find(rq); it != proxies.end()) {
            http_proxyForwardReplyDone(it->second);
            http_proxyDestroy(it->second);
            proxies.erase(it);
        }
        if (auto it = checks.find(rq); it != checks.end()) {
            http_authCheckCancel(it->second);
            checks.erase(it);
        }
    }

    // A request of kind from address (a check of user's credentials,
    // user:p in Base64); true once it waits (forwarded to the target, or
    // handed to the verifier), false once answered 503.
    bool ask(Kind kind, const std::string& from, const std::string& user = "dTpw")
    {
        size_t forwarded = target.requests().size(), checked = held.size();
        clients.push_back(std::make_unique<RawClient>(s.port, from));
        RawClient& c = *clients.back();
        c.send(kind == Kind::proxied ? "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"
                                     : "GET /basic HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + user + "\r\n\r\n");
        bool waits = false;
        EXPECT_TRUE(loop.until(
            [&] {
                char buf[512];
                ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    c.received.append(buf, static_cast<size_t>(n));
                waits = kind == Kind::proxied ? target.requests().size() > forwarded : held.size() > checked;
                return waits || c.received.find("\r\n\r\n") != std::string::npos;
            },
            20000));
        if (!waits) {
            EXPECT_EQ(c.received.compare(0, 12, "HTTP/1.1 503"), 0) << c.received;
            EXPECT_NE(c.received.find("Retry-After: 1\r\n"), std::string::npos) << c.received;
        }
        return waits;
    }
};

// Users' credentials, user:p in Base64.
const char* const u = "dTpw";
const char* const v = "djpw";
const char* const alice = "YWxpY2U6cA==";
const char* const admin = "YWRtaW46cA==";

struct Holders {
    Kind kind;
    const char* from;
    int count;
    const char* user = u;
};

struct Probe {
    Kind kind;
    const char* from;
    bool waits;  // else answered 503
    const char* user = u;
};

struct Row {
    const char* what;
    std::vector<Holders> holders;
    std::vector<Probe> probes;
};

TEST(Waits, EachAddressAndEachKindHoldsItsOwnPart)
{
    const Row rows[] = {
        {"an address past its part of proxied exchanges",
         {{Kind::proxied, "127.0.0.2", 6}},
         {{Kind::proxied, "127.0.0.2", false}, {Kind::proxied, "127.0.0.3", true}, {Kind::check, "127.0.0.2", true}}},
        {"proxied exchanges fill their room",
         {{Kind::proxied, "127.0.0.2", 6}, {Kind::proxied, "127.0.0.3", 6}},
         {{Kind::proxied, "127.0.0.4", false}, {Kind::check, "127.0.0.4", true}}},
        {"an address past its part of checks",
         {{Kind::check, "127.0.0.2", 2}},
         {{Kind::check, "127.0.0.2", false, v}, {Kind::check, "127.0.0.3", true, v}, {Kind::proxied, "127.0.0.2", true}}},
        {"checks fill their room",
         {{Kind::check, "127.0.0.2", 2, u}, {Kind::check, "127.0.0.3", 2, v}},
         {{Kind::check, "127.0.0.4", false, admin}, {Kind::proxied, "127.0.0.4", true}}},
        {"a name past its part of checks, from many addresses",
         {{Kind::check, "127.0.0.2", 1, alice}, {Kind::check, "127.0.0.3", 1, alice}},
         {{Kind::check, "127.0.0.4", false, alice}, {Kind::check, "127.0.0.5", true, admin},
          {Kind::check, "127.0.0.3", true, admin}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Waits w;
        for (const Holders& h : r.holders)
            for (int i = 0; i < h.count; ++i)
                ASSERT_TRUE(w.ask(h.kind, h.from, h.user)) << h.from << " " << i;
        for (const Probe& p : r.probes)
            EXPECT_EQ(w.ask(p.kind, p.from, p.user), p.waits) << p.from;
    }
}

// A check that got its place and its answer gives the place back: the
// address's next check waits in turn.
TEST(Waits, AnsweredChecksGiveTheirPlaceBack)
{
    Waits w;
    ASSERT_TRUE(w.ask(Kind::check, "127.0.0.2"));
    ASSERT_TRUE(w.ask(Kind::check, "127.0.0.2"));
    EXPECT_FALSE(w.ask(Kind::check, "127.0.0.2"));
    http_authCheckEnd(held.front(), 0);
    held.erase(held.begin());
    EXPECT_TRUE(w.clients.front()->readUntil(w.loop, [](const std::string& t) {
        return t.find("checked") != std::string::npos;
    }));
    EXPECT_EQ(w.clients.front()->received.compare(0, 15, "HTTP/1.1 200 OK"), 0);
    EXPECT_TRUE(w.ask(Kind::check, "127.0.0.2"));
}

}  // namespace
