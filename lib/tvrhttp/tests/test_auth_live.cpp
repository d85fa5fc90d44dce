// Real clients log in to a small server on the bus loop: curl with Basic,
// Digest and a cookie jar, Python's urllib handlers and cookie jar, and
// replays of a captured Digest answer.
#include "auth/auth_internal.h"
#include "loop_server.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

namespace {

// The one password both verifiers accept. Each test's destructor requires that it never appears in
// the trace log, and it is spliced into the Python script unescaped.
const char* const password = "s3cret-pw";

// State that the handler and the verifiers write into. The call counters let a test prove whether
// a request reached a verifier at all.
struct Site {
    int basicCalls = 0, digestCalls = 0;
    std::string lastAuthorization;  // as the client sent it
    // Cookie session area: set up in the fixture constructor and released in its destructor.
    http_authCookie_t area{};
};

// The verifiers and handler take no usable context, so they reach the current test's Site through
// this pointer. It is null outside a test, and calling them then would dereference null.
Site* site = nullptr;

// Returns 0 only for admin with the right password. The handler and the cookie login treat only 0
// as success.
int basicVerifier(const char* user, const char* pw, void*)
{
    ++site->basicCalls;
    return std::string(user) == "admin" && std::string(pw) == password ? 0 : -1;
}

// Supplies HA1 for realm "gw", the realm every challenge here names; an HA1 for any other realm
// would make every Digest answer fail.
int digestVerifier(const char* user, char** ha1, void*)
{
    ++site->digestCalls;
    if (std::string(user) != "admin")
        return -1;
    *ha1 = http_generateDigestHash(user, "gw", password);
    return 0;
}

// Routing: /basic uses Basic, /login and /page use cookie sessions, /logout ends one, and every
// other path uses Digest. Authorization is recorded before any check, so refused answers are
// captured too, and a request without the header keeps the previous value.
void handle(http_request_t* rq, http_reply_t* rp, const std::string& body)
{
    // The path excludes the query: a request for /secure?x=1 is answered "digest ok /secure".
    std::string path = http_requestPath(rq);
    if (const char* a = http_requestHeaderValue(rq, "Authorization"))
        site->lastAuthorization = a;
    if (path == "/basic") {
        if (http_requestAuthenticate(rq, basicVerifier, nullptr, nullptr) == 0)
            replyWith(rp, 200, "basic ok");
        else
            http_replyWithAuthBasicFailed(rp, "gw");
    } else if (path == "/login" || path == "/page") {
        // /login checks the posted form body and opens a session on success; /page only looks up
        // the session named by the request's cookie.
        http_authSession_t* s =
            path == "/login" ? http_authCookieAuthenticateForm(&site->area, rq, rp, body.data(), body.size(), nullptr)
                             : http_authCookieCheckSession(&site->area, rq, rp);
        if (s)
            replyWith(rp, 200, std::string("session of ") + http_authSessionUsername(s));
        else
            replyWith(rp, 403, "no session");
    } else if (path == "/logout") {
        // The close result is echoed in the body, so a successful logout reads "logout 0".
        int rc = http_authCookieCloseSession(&site->area, rq, rp);
        replyWith(rp, 200, "logout " + std::to_string(rc));
    } else {
        if (http_requestAuthenticate(rq, nullptr, digestVerifier, nullptr) == 0)
            replyWith(rp, 200, "digest ok " + path);
        else
            http_replyWithAuthDigestFailed(rp, "gw", "auth");
    }
}

// -sS hides progress output but keeps errors, and --max-time makes a hung server fail the run
// after 10 seconds instead of blocking the test.
std::vector<std::string> curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class AuthLive : public ::testing::Test {
protected:
    // Members are built in declaration order (log, state, server) before this body runs. The body
    // then points site at this test's state and gives the cookie area path "/", cookie name SID
    // and the Basic verifier that form logins use. nonceForget drops nonces left by earlier tests,
    // so replay and count checks start from an empty table.
    AuthLive() : server(handle)
    {
        site = &state;
        http_authCookieInit(&state.area, "/", 0);
        state.area.cookieName = "SID";
        state.area.verifier = basicVerifier;
        tvrhttp::auth::nonceForget();
    }
    // The destructor body runs before members are destroyed, so the log still holds everything the
    // server traced. The clock offset is reset so that later tests see the unshifted clock.
    ~AuthLive() override
    {
        for (const auto& s : secrets)
            EXPECT_FALSE(log.mentions(s)) << s;
        EXPECT_FALSE(log.mentions(password));
        http_authCookieCleanup(&state.area);
        tvrhttp::auth::clockOffsetSet(0);
        site = nullptr;
    }
    // The response, nonce and cnonce of the last Authorization seen.
    void keepSecretsOfLastAnswer()
    {
        // Group 2 is the value with an optional opening quote, up to the next quote or comma. For
        // example, nonce="ab12", nc=... yields ab12; cnonce is matched as a whole name because the
        // search starts at its c.
        static const std::regex value("(nonce|cnonce|response)=\"?([^\",]+)");
        for (std::sregex_iterator it(state.lastAuthorization.begin(), state.lastAuthorization.end(), value), end;
             it != end; ++it)
            secrets.push_back((*it)[2].str());
    }
    // Declared first, so it exists before the server starts and is still alive while the
    // destructor inspects it.
    TraceLog log;
    Site state;
    LoopServer server;
    // Values the destructor requires to be absent from the trace: Digest nonces and responses,
    // session ids, encoded credentials.
    std::vector<std::string> secrets;
};

TEST_F(AuthLive, CurlBasic)
{
    // -w appends a space and the status code to the body, so a success reads "basic ok 200".
    auto r = server.run(curl({"-w", " %{http_code}", "--basic", "-u", std::string("admin:") + password,
                              server.url("/basic")}));
    EXPECT_EQ(r.out, "basic ok 200");
    // -i puts the status line and headers in the output, so the challenge can be checked.
    r = server.run(curl({"-i", "--basic", "-u", "admin:wrong", server.url("/basic")}));
    EXPECT_NE(r.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WWW-Authenticate: Basic realm=\"gw\"\r\n"), std::string::npos) << r.out;
    // Both attempts reached the verifier: one accepted, one refused.
    EXPECT_EQ(state.basicCalls, 2);
    // The Tvr scheme in the gateway's own header.
    r = server.run(curl({"-H", "X-TVR-Authorization: Tvr YWGdfZ49dgKuqkT9BJO7", server.url("/basic")}));
    EXPECT_EQ(r.out, "basic ok");
    // The encoded credentials sent above must not reach the trace either.
    secrets.push_back("YWGdfZ49dgKuqkT9BJO7");
}

TEST_F(AuthLive, CurlDigestAndReplays)
{
    // With no credentials the challenge must keep this exact field order, a 34-character
    // alphanumeric nonce and a 32-character opaque.
    auto r = server.run(curl({"-i", server.url("/secure")}));
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m,
                                  std::regex("\r\nWWW-Authenticate: Digest realm=\"gw\", nonce=\"[A-Za-z0-9]{34}\", "
                                             "opaque=\"[A-Za-z0-9]{32}\", algorithm=\"MD5\", qop=\"auth\"\r\n")))
        << r.out;
    // 94 is the length of the fixed 401 page that BasicChallengeReply spells out.
    EXPECT_NE(r.out.find("Content-Length: 94\r\n"), std::string::npos) << r.out;
    // curl --digest first takes the challenge, then answers it. The query is part of the answered
    // uri but not of the echoed path.
    r = server.run(curl({"-w", " %{http_code}", "--digest", "-u", std::string("admin:") + password,
                         server.url("/secure?x=1")}));
    EXPECT_EQ(r.out, "digest ok /secure 200");
    // Copied now, because later requests overwrite lastAuthorization.
    std::string captured = state.lastAuthorization;
    keepSecretsOfLastAnswer();
    ASSERT_NE(captured.find("Digest "), std::string::npos);
    int calls = state.digestCalls;
    // The captured answer, sent again: on another target, then on its own.
    for (const char* target : {"/other", "/secure?x=2", "/secure?x=1"}) {
        r = server.run(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: " + captured,
                             server.url(target)}));
        EXPECT_EQ(r.out, "401") << target;
    }
    EXPECT_EQ(state.digestCalls, calls);  // refused before any verifier
    // Once the nonce is old, the same answer gets a stale challenge.
    tvrhttp::auth::clockOffsetSet(tvrhttp::auth::nonceLifetime + 1);
    r = server.run(curl({"-i", "-H", "Authorization: " + captured, server.url("/secure?x=1")}));
    EXPECT_NE(r.out.find("HTTP/1.1 401"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", stale=true\r\n"), std::string::npos) << r.out;
    r = server.run(curl({"-w", " %{http_code}", "--digest", "-u", "admin:wrong", server.url("/secure")}));
    // Only the last four characters are compared, because the 401 page body precedes the code that
    // -w appends.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), " 401");
}

TEST_F(AuthLive, CurlCookieJar)
{
    // Removes a jar left by an earlier run, so no old cookie is sent with the login.
    unlink("/tmp/auth-jar");
    auto r = server.run(curl({"-c", "/tmp/auth-jar", "-b", "/tmp/auth-jar", "-d", "username=admin", "-d",
                              std::string("password=") + password, server.url("/login")}));
    EXPECT_EQ(r.out, "session of admin");
    ASSERT_NE(state.area.sessions, nullptr);
    // The session list now holds this login's session; its id must stay out of the trace.
    secrets.push_back(state.area.sessions->sessid);
    r = server.run(curl({"-b", "/tmp/auth-jar", server.url("/page")}));
    EXPECT_EQ(r.out, "session of admin");
    r = server.run(curl({"-c", "/tmp/auth-jar", "-b", "/tmp/auth-jar", server.url("/logout")}));
    EXPECT_EQ(r.out, "logout 0");
    // After logout the server holds no session, so whatever cookie curl still sends on the next
    // /page finds nothing.
    EXPECT_EQ(state.area.sessions, nullptr);
    r = server.run(curl({"-b", "/tmp/auth-jar", server.url("/page")}));
    EXPECT_EQ(r.out, "no session");
}

TEST_F(AuthLive, PythonHandlersAndCookieJar)
{
    std::string base = "http://127.0.0.1:" + server.port();
    std::string script =
        "import urllib.request, urllib.error, http.cookiejar\n"
        "base = '" + base + "'\n"
        "def get(opener, path, form=None):\n"
        "    try:\n"
        "        data = form.encode() if form else None\n"
        "        with opener.open(base + path, data, timeout=10) as r: return '%d %s' % (r.status, r.read().decode())\n"
        "    except urllib.error.HTTPError as e: return '%d' % e.code\n"
        "for handler in (urllib.request.HTTPBasicAuthHandler, urllib.request.HTTPDigestAuthHandler):\n"
        "    pm = urllib.request.HTTPPasswordMgrWithDefaultRealm()\n"
        "    pm.add_password(None, base, 'admin', '" + password + "')\n"
        "    o = urllib.request.build_opener(handler(pm))\n"
        "    print(get(o, '/basic' if handler is urllib.request.HTTPBasicAuthHandler else '/py?a=b'))\n"
        "    if handler is urllib.request.HTTPDigestAuthHandler: print(get(o, '/py2'))\n"
        "jar = http.cookiejar.CookieJar()\n"
        "o = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))\n"
        "print(get(o, '/login', 'username=admin&password=" + password + "'))\n"
        "c = list(jar)[0]\n"
        "print(c.name, len(c.value), c.path, c.has_nonstandard_attr('HttpOnly'), c.get_nonstandard_attr('SameSite'))\n"
        "print(get(o, '/page'))\n"
        "print(get(o, '/logout'), len(jar))\n"
        "print(get(o, '/page'))\n";
    // Exit status 0 means the script ran to the end without a Python exception.
    auto r = server.run({"/usr/bin/python3", "-c", script});
    EXPECT_EQ(r.status, 0);
    // Line five checks the issued cookie: name SID, a 24-character value, path /, an HttpOnly flag
    // and SameSite=Lax. After logout the jar is empty (0), so the last /page gets 403.
    EXPECT_EQ(r.out, "200 basic ok\n200 digest ok /py\n200 digest ok /py2\n200 session of admin\n"
                     "SID 24 / True Lax\n200 session of admin\n200 logout 0 0\n403\n");
    // The cookie requests send no Authorization header, so the last answer seen is the Digest one
    // for /py2.
    keepSecretsOfLastAnswer();
}

}  // namespace
