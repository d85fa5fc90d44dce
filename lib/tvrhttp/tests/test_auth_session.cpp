// Cookie login sessions: logging in from a form or (allowed) the query,
// finding the session a cookie names, logging out, the limits on sessions,
// and failed logins slowing down.
#include "auth/auth_internal.h"
#include "exchange.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

// Stands in for the account store: the verifier counts its calls here and returns `result` when
// the password is right, so a test can make a correct password fail too, as with -2.
struct Accounts {
    // Each verifier call adds one, so a test that expects 0 shows the login was refused before the
    // credentials were checked.
    int calls = 0;
    int result = 0;  // for the right password
};

// Always counts the call, then returns -1 for a wrong password or for "nobody", and otherwise
// `Accounts::result`.
int verifier(const char* user, const char* pw, void* ctx)
{
    // `ctx` is the `&accounts` that each test passes as the last argument of the authenticate
    // calls.
    auto* a = static_cast<Accounts*>(ctx);
    ++a->calls;
    // Every user name but "nobody" exists, with the password "pw".
    return std::string(user) != "nobody" && std::string(pw) == "pw" ? a->result : -1;
}

// `regex_match` must cover the whole header, so a cookie with extra attributes such as expires or
// Secure fails this pattern; group 1 is the 24-character id.
const std::regex sessionCookie("SID=([A-Za-z0-9+/]{24}); path=/; HttpOnly; SameSite=Lax");
// The exact header expected whenever a session cookie is cleared; tests compare it with `==`, not
// with a pattern.
const std::string removal = "SID=; expires=Thu, 01-Jan-1970 00:00:01 GMT; path=/";

// Each test gets a fresh area; the destructor then asserts that no session id or token in `ids`
// and no credential text reached the trace log.
class Sessions : public ::testing::Test {
protected:
    Sessions()
    {
        // The fields below are set after init, so they are the values every test starts from
        // unless it overrides them.
        http_authCookieInit(&area, "/", 0);
        area.cookieName = "SID";
        area.verifier = verifier;
        area.queryLogin = true;  // most tests log in from the query
    }
    ~Sessions() override
    {
        // Sessions are released before the log is searched, so anything traced during cleanup is
        // checked as well. Resetting the clock offset keeps a moved clock from leaking into the
        // next test.
        http_authCookieCleanup(&area);
        tvrhttp::auth::clockOffsetSet(0);
        for (const auto& id : ids)
            EXPECT_FALSE(log.mentions(id)) << id;
        // The user name, the query's password field and the bare password value must never be
        // logged.
        for (const char* secret : {"admin", "password=pw", "=pw"})
            EXPECT_FALSE(log.mentions(secret)) << secret;
    }
    // Logs in; the new session's id from its cookie.
    http_authSession_t* login(std::string* id = nullptr, const std::string& cookie = "",
                              const std::string& user = "admin")
    {
        // `cookie` is a whole header line with its own CRLF; the final CRLF ends the header block,
        // so an empty `cookie` leaves just the blank line.
        Exchange ex("GET /login?username=" + user + "&password=pw HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n");
        http_authSession_t* s = http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts);
        // The new session's cookie is the last Set-Cookie line, because a removal of a stale
        // cookie can come before it.
        auto lines = ex.replyHeaders("Set-Cookie");
        std::smatch m;
        // The id is recorded only when a session came back and its cookie matched the pattern;
        // otherwise `*id` is left unchanged.
        if (s && !lines.empty() && std::regex_match(lines.back(), m, sessionCookie)) {
            ids.push_back(m[1].str());
            if (id)
                *id = m[1].str();
        }
        return s;
    }
    // Only looks a session up by its cookie and never logs in. `setCookies` receives any headers
    // written, such as the removal for an unknown id.
    http_authSession_t* check(const std::string& cookie, std::vector<std::string>* setCookies = nullptr)
    {
        Exchange ex("GET /page HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
        http_authSession_t* s = http_authCookieCheckSession(&area, &ex.rq, &ex.rp);
        if (setCookies)
            *setCookies = ex.replyHeaders("Set-Cookie");
        return s;
    }
    // Walks the singly linked list from `area.sessions` through `next`.
    size_t count()
    {
        size_t n = 0;
        for (http_authSession_t* s = area.sessions; s; s = s->next)
            ++n;
        return n;
    }
    // Declared first, so it is built before the other members and outlives them and the
    // destructor's checks.
    TraceLog log;
    // Value-initialised, so every field init does not set starts at zero or null.
    http_authCookie_t area{};
    Accounts accounts;
    // Every session id and device token handed out, collected so the destructor can check the log
    // for them.
    std::vector<std::string> ids;
};

TEST_F(Sessions, LoginFromTheQuery)
{
    Exchange ex("GET /login?username=admin&password=pw HTTP/1.1\r\nHost: x\r\n\r\n");
    http_authSession_t* s = http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(http_authSessionUsername(s), "admin");
    // The verifier was reached exactly once.
    EXPECT_EQ(accounts.calls, 1);
    auto lines = ex.replyHeaders("Set-Cookie");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, sessionCookie)) << lines[0];
    // The cookie carries the same id the session holds.
    EXPECT_STREQ(s->sessid, m[1].str().c_str());
    ids.push_back(m[1].str());
    // A new session goes at the head of the list.
    EXPECT_EQ(area.sessions, s);
    // The query is whole again for whoever reads it next.
    EXPECT_STREQ(http_uriQueryString(http_requestURI(&ex.rq)), "username=admin&password=pw");
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth", "session opened"));
    // Logged at INFO because the request carried no session cookie.
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "no session id"));
}

TEST_F(Sessions, CookieAttributes)
{
    // A fixed count of seconds since the epoch; the cookie must carry it as the GMT date in the
    // pattern below, and `secure` adds the Secure attribute before HttpOnly.
    area.expires = 1700000000;
    area.secure = true;
    Exchange ex("GET /login?username=admin&password=pw HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts), nullptr);
    auto lines = ex.replyHeaders("Set-Cookie");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("SID=[A-Za-z0-9+/]{24}; expires=Tue, 14-Nov-2023 22:13:20 GMT; "
                                                      "path=/; Secure; HttpOnly; SameSite=Lax")))
        << lines[0];
    // Skips the four characters "SID=" and takes the 24-character id.
    ids.push_back(lines[0].substr(4, 24));
}

TEST_F(Sessions, RefusedLogins)
{
    struct Row {
        const char* target;
        int verifierResult;
        int calls;
        // Text the log must contain for that row.
        const char* trace;
    };
    // A missing field is refused before the verifier (0 calls). A wrong password, or a right one
    // the verifier answers with -2, costs one call, and both are refusals.
    const Row rows[] = {
        {"/login?password=pw", 0, 0, "no username"},
        {"/login?username=admin", 0, 0, "no password"},
        {"/login?username=admin&password=no", 0, 1, "cookie authentication failed"},
        {"/login?username=admin&password=pw", -2, 1, "cookie authentication failed"},
    };
    time_t later = 0;
    for (const auto& r : rows) {
        log.clear();
        // Past the delay the failure before left.
        tvrhttp::auth::clockOffsetSet(later += 60);
        // Resets the call count and sets the verifier's answer for a right password.
        accounts = {0, r.verifierResult};
        Exchange ex(std::string("GET ") + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts), nullptr) << r.target;
        EXPECT_EQ(accounts.calls, r.calls) << r.target;
        EXPECT_TRUE(log.has(r.trace, "http-auth")) << r.target;
        EXPECT_TRUE(ex.replyHeaders("Set-Cookie").empty()) << r.target;
    }
    // No refused login left a session behind.
    EXPECT_EQ(area.sessions, nullptr);
}

TEST_F(Sessions, CookieFindsItsSession)
{
    std::string id;
    http_authSession_t* s = login(&id);
    ASSERT_NE(s, nullptr);
    std::string other;
    ASSERT_NE(login(&other), nullptr);
    EXPECT_NE(id, other);
    accounts.calls = 0;
    // The valid cookie sits among other cookies. The query's credentials are never checked because
    // the session is found first (no verifier call, no new cookie).
    Exchange ex("GET /login?username=other&password=x HTTP/1.1\r\nHost: x\r\nCookie: a=1; SID=" + id + "; b=2\r\n\r\n");
    EXPECT_EQ(http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts), s);
    EXPECT_EQ(accounts.calls, 0);
    EXPECT_TRUE(ex.replyHeaders("Set-Cookie").empty());
    // Exact: another letter case is another id.
    std::string flipped = id;
    // Swaps the case of each letter; digits, '+' and '/' stay as they are.
    for (char& c : flipped)
        c = static_cast<char>(isupper(c) ? tolower(c) : toupper(c));
    std::vector<std::string> set;
    // An id without letters swaps to itself, and then there is no other id to try.
    if (flipped != id) {
        EXPECT_EQ(check("SID=" + flipped, &set), nullptr);
        EXPECT_EQ(set, std::vector<std::string>{removal});
    }
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth",
                               "request as a session id but the session is not valid, removing it"));
}

// All-'A' is not a session here. The login still goes ahead from the query, and the stale cookie's
// removal is written before the new cookie.
TEST_F(Sessions, StaleCookieAndNewLogin)
{
    Exchange ex("GET /login?username=admin&password=pw HTTP/1.1\r\nHost: x\r\nCookie: SID=AAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n");
    http_authSession_t* s = http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts);
    ASSERT_NE(s, nullptr);
    auto lines = ex.replyHeaders("Set-Cookie");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], removal);
    EXPECT_TRUE(std::regex_match(lines[1], sessionCookie)) << lines[1];
    ids.push_back(s->sessid);
}

// The clock moved to just before January 2038, where 32-bit seconds end: a
// session made there is found after it, and ends after its idle time.
TEST_F(Sessions, ASessionLivesAcross2038)
{
    // The monotonic seconds are read once, and each offset below is computed from them, so the
    // session clock sits just before, then just after, 2^31.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2^31 seconds, the first count a signed 32-bit value cannot hold.
    const time_t edge = time_t{1} << 31;
    tvrhttp::auth::clockOffsetSet(edge - 10 - ts.tv_sec);
    std::string id;
    http_authSession_t* s = login(&id);
    ASSERT_NE(s, nullptr);
    EXPECT_LT(s->created, edge);
    tvrhttp::auth::clockOffsetSet(edge + 10 - ts.tv_sec);
    EXPECT_EQ(check("SID=" + id), s);
    EXPECT_GT(s->lastUsed, edge);
    // The session was last used near edge + 10, so this is 60 s beyond its idle timeout, and the
    // check must fail.
    tvrhttp::auth::clockOffsetSet(edge + 70 + area.idleTimeout - ts.tv_sec);
    EXPECT_EQ(check("SID=" + id), nullptr);
}

// Three ways of naming the session cookie twice. Each is refused outright, even though the query
// carries correct credentials: no verifier call, no cookie written, and still one session.
TEST_F(Sessions, CookieGivenTwiceIsRefused)
{
    std::string id;
    ASSERT_NE(login(&id), nullptr);
    accounts.calls = 0;
    for (const std::string& cookies : {"Cookie: SID=" + id + "; SID=AAAAAAAAAAAAAAAAAAAAAAAA\r\n",
                                       "Cookie: SID=AAAAAAAAAAAAAAAAAAAAAAAA\r\nCookie: SID=" + id + "\r\n",
                                       "Cookie: SID=" + id + "; SID=" + id + "\r\n"}) {
        Exchange ex("GET /login?username=admin&password=pw HTTP/1.1\r\nHost: x\r\n" + cookies + "\r\n");
        EXPECT_EQ(http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts), nullptr) << cookies;
        EXPECT_TRUE(ex.replyHeaders("Set-Cookie").empty());
    }
    EXPECT_EQ(accounts.calls, 0);
    EXPECT_EQ(count(), 1u);
}

TEST_F(Sessions, LogoutTable)
{
    int freed = 0;
    // Counts how often a session's user data is released by incrementing the int it points to.
    auto release = [](void* p) { ++*static_cast<int*>(p); };
    std::string id;
    http_authSession_t* s = login(&id);
    ASSERT_NE(s, nullptr);
    http_authSessionSetUserData(s, &freed, release);
    EXPECT_EQ(http_authSessionUserData(s), &freed);
    struct Row {
        std::string cookieHeader;
        int rc;
        std::vector<std::string> setCookies;
    };
    // Close with the session's cookie gives 0 and a removal. No cookie at all gives -1. An
    // unrelated cookie gives 0 and writes nothing. The same id once closed again gives 0 with a
    // removal.
    const Row rows[] = {
        {"Cookie: SID=" + id + "\r\n", 0, {removal}},
        {"", -1, {}},
        {"Cookie: other=1\r\n", 0, {}},
        {"Cookie: SID=" + id + "\r\n", 0, {removal}},  // no longer open
    };
    for (const auto& r : rows) {
        Exchange ex("GET /logout HTTP/1.1\r\nHost: x\r\n" + r.cookieHeader + "\r\n");
        EXPECT_EQ(http_authCookieCloseSession(&area, &ex.rq, &ex.rp), r.rc) << r.cookieHeader;
        EXPECT_EQ(ex.replyHeaders("Set-Cookie"), r.setCookies) << r.cookieHeader;
    }
    EXPECT_EQ(area.sessions, nullptr);
    // The release ran once, on the first close, and not again for the already-closed id.
    EXPECT_EQ(freed, 1);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "removing sessid cookie"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "unable to fetch session id"));
}

TEST_F(Sessions, LogoutEndsTheSessionEvenWhenTheRemovalFails)
{
    std::string id;
    ASSERT_NE(login(&id), nullptr);
    // A path the cookie may not carry: the removal cannot be written.
    area.path = "/;x";
    Exchange ex("GET /logout HTTP/1.1\r\nHost: x\r\nCookie: SID=" + id + "\r\n\r\n");
    EXPECT_EQ(http_authCookieCloseSession(&area, &ex.rq, &ex.rp), -1);
    EXPECT_EQ(area.sessions, nullptr);
    EXPECT_TRUE(ex.replyHeaders("Set-Cookie").empty());
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_ERROR, "http-auth", "unable to remove session cookie"));
}

TEST_F(Sessions, InvalidateAndCleanup)
{
    int freed = 0;
    auto release = [](void* p) { ++*static_cast<int*>(p); };
    http_authSession_t* a = login();
    http_authSession_t* b = login();
    http_authSession_t* c = login();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(area.sessions, c);  // newest first
    http_authSessionSetUserData(a, &freed, release);
    http_authSessionSetUserData(b, &freed, release);
    // c has no user data; freed ends at 2, counting only a and b.
    http_authSessionSetUserData(c, nullptr, release);
    // A session that is not in the list: invalidating it must leave the three real ones alone.
    http_authSession_t stranger{};
    http_authCookieInvalidateSession(&area, &stranger);
    EXPECT_EQ(count(), 3u);
    http_authCookieCleanup(&area);
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(area.sessions, nullptr);
    // Cleanup empties the list but keeps the configured cookie name; the destructor then runs
    // cleanup a second time on this area.
    EXPECT_STREQ(area.cookieName, "SID");
}

// Five users against a cap of 4: the fifth login pushes out u1, the oldest, while u2 stays.
TEST_F(Sessions, OldestGoesFirstAtTheCap)
{
    area.maxSessions = 4;
    std::string first, second;
    ASSERT_NE(login(&first, "", "u1"), nullptr);
    ASSERT_NE(login(&second, "", "u2"), nullptr);
    for (const char* user : {"u3", "u4", "u5"})
        ASSERT_NE(login(nullptr, "", user), nullptr);
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(check("SID=" + first), nullptr);
    EXPECT_NE(check("SID=" + second), nullptr);
}

// One user logging in again and again ends that user's own oldest
// sessions, never other users'.
TEST_F(Sessions, OneUserHoldsAFewSessions)
{
    area.maxSessions = 8;
    area.maxUserSessions = 3;
    std::vector<std::string> others(5);
    for (size_t i = 0; i < others.size(); ++i)
        ASSERT_NE(login(&others[i], "", "user" + std::to_string(i)), nullptr);
    std::vector<std::string> mine(20);
    for (auto& id : mine)
        ASSERT_NE(login(&id, "", "greedy"), nullptr);
    EXPECT_EQ(count(), 8u);
    for (const auto& id : others)
        EXPECT_NE(check("SID=" + id), nullptr);
    for (size_t i = 0; i < mine.size(); ++i)
        EXPECT_EQ(check("SID=" + mine[i]) != nullptr, i >= mine.size() - 3) << i;
}

// A login form's fields as a browser writes them; anything else is no login.
TEST_F(Sessions, LoginForm)
{
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Row {
        std::string head;
        std::string body;
        const char* user;  // nullptr: refused
        int calls;
    };
    // The second row shows the content type matched without regard to case and with a charset
    // parameter, fields in any order, an extra field ignored, '+' as a space and %26 as '&'; the
    // password decodes to "pw", since the verifier accepts only that.
    const Row rows[] = {
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin&password=pw", "admin", 1},
        {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n",
         "password=%70%77&other=1&username=a+b%26c", "a b&c", 1},
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin&password=no", nullptr, 1},
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin", nullptr, 0},
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin&password=pw&password=no", nullptr, 0},
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin&password=p%7", nullptr, 0},
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin%00x&password=pw", nullptr, 0},
        {"POST /login HTTP/1.1\r\nHost: x\r\n" + form, std::string("username=admin\0x&password=pw", 28), nullptr, 0},
        {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n", "username=admin&password=pw", nullptr, 0},
        {"POST /login HTTP/1.1\r\nHost: x\r\n", "username=admin&password=pw", nullptr, 0},
        {"PUT /login HTTP/1.1\r\nHost: x\r\n" + form, "username=admin&password=pw", nullptr, 0},
    };
    // Moving the clock 60 s per row clears any delay left by the row before's failure.
    time_t later = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.head + r.body);
        tvrhttp::auth::clockOffsetSet(later += 60);
        accounts = {0, 0};
        Exchange ex(r.head + "\r\n");
        http_authSession_t* s =
            http_authCookieAuthenticateForm(&area, &ex.rq, &ex.rp, r.body.data(), r.body.size(), &accounts);
        EXPECT_EQ(accounts.calls, r.calls);
        if (!r.user) {
            EXPECT_EQ(s, nullptr);
            EXPECT_TRUE(ex.replyHeaders("Set-Cookie").empty());
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(http_authSessionUsername(s), r.user);
        ids.push_back(s->sessid);
    }
    // The percent-encoded password must not reach the log either.
    EXPECT_FALSE(log.mentions("%70%77"));
}

// A password in the query is refused unless the program allows it; the
// verifier never sees it.
TEST_F(Sessions, QueryLoginOnlyWhenAllowed)
{
    // With query logins off, the password is refused before the verifier, and errno tells the
    // caller EACCES.
    area.queryLogin = false;
    Exchange ex("GET /login?username=admin&password=pw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(accounts.calls, 0);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth", "password in the query refused"));
    EXPECT_EQ(area.sessions, nullptr);
    // A session is still found by its cookie.
    area.queryLogin = true;
    std::string id;
    http_authSession_t* s = login(&id);
    ASSERT_NE(s, nullptr);
    // A session found by its cookie is accepted even while query logins are off.
    area.queryLogin = false;
    Exchange again("GET /page HTTP/1.1\r\nHost: x\r\nCookie: SID=" + id + "\r\n\r\n");
    EXPECT_EQ(http_authCookieAuthenticate(&area, &again.rq, &again.rp, &accounts), s);
}

// A verifier's result keeps its meaning: negative refuses, zero or more
// accepts (2 and 1 are no "pending"), for a check at once and for one whose
// answer comes later.
TEST_F(Sessions, VerifierResultsKeepTheirMeaning)
{
    // Each pair is a verifier result and whether a login should follow from it.
    const std::pair<int, bool> results[] = {{0, true}, {1, true}, {2, true}, {-1, false}, {-2, false}};
    time_t later = 0;
    for (auto [result, accepted] : results) {
        SCOPED_TRACE(result);
        tvrhttp::auth::clockOffsetSet(later += 60);  // past the delay a refusal left
        accounts = {0, result};
        Exchange ex("GET /login?username=admin&password=pw HTTP/1.1\r\nHost: x\r\n\r\n");
        http_authSession_t* s = http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts);
        EXPECT_EQ(s != nullptr, accepted);
        if (s)
            ids.push_back(s->sessid);
        // Static, so the lambda below, which captures nothing, can read it.
        static int answer;
        answer = result;
        // Ends the check inside the call itself, so `LoginBegin` finishes at once and returns
        // null.
        area.verifierAsync = [](http_authCheck_t* check, const char*, const char*, void*) {
            http_authCheckEnd(check, answer);
            return 0;
        };
        tvrhttp::auth::clockOffsetSet(later += 60);
        Exchange form("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
        std::string body = "username=admin&password=pw";
        http_authOutcome_t outcome = HTTP_AUTH_FAILED;
        // Copies the outcome into the caller's variable; its start value, FAILED, is never
        // expected, so an uncalled callback shows.
        auto done = [](http_request_t*, http_reply_t*, const http_authResult_t* r, void* out) {
            *static_cast<http_authOutcome_t*>(out) = r->outcome;
        };
        EXPECT_EQ(http_authCookieLoginBegin(&area, &form.rq, &form.rp, body.data(), body.size(), nullptr, done,
                                            &outcome),
                  nullptr);  // ended at once
        EXPECT_EQ(outcome, accepted ? HTTP_AUTH_ACCEPTED : HTTP_AUTH_REFUSED);
        if (accepted)
            ids.push_back(area.sessions->sessid);
        // Cleared so the next round's first login goes through the synchronous verifier again.
        area.verifierAsync = nullptr;
    }
}

// Failures slow down the client that fails, for the name it failed with:
// each doubles its wait; another name from that client is checked at once;
// success clears the client's record of the name. The clock is moved, not
// waited for.
TEST_F(Sessions, FailedLoginsSlowDownTheirClient)
{
    // Both values are in ms: the first failure's wait, and the cap on its doubling.
    area.loginDelay = 1000;
    area.loginDelayMax = 4000;
    auto attempt = [&](const char* user, const char* pw) {
        Exchange ex(std::string("GET /login?username=") + user + "&password=" + pw + " HTTP/1.1\r\nHost: x\r\n\r\n");
        accounts.calls = 0;
        // Cleared so that an errno left over from an earlier call is not read as this attempt's.
        errno = 0;
        http_authSession_t* s = http_authCookieAuthenticate(&area, &ex.rq, &ex.rp, &accounts);
        if (s)
            ids.push_back(s->sessid);
        struct {
            bool opened;
            int err, calls;
            unsigned wait;
        } out{s != nullptr, errno, accounts.calls, area.loginWait};
        return out;
    };
    // The trace at t = 100: fail, wait 1000; at 102, 2000; at 105, 4000; at 110 the doubling to
    // 8000 is capped at 4000; at 115 success, then one failure starts again at 1000.
    time_t t = 100;
    tvrhttp::auth::clockOffsetSet(t);
    auto r = attempt("admin", "no");
    EXPECT_EQ(r.err, EACCES);
    EXPECT_EQ(r.wait, 1000u);
    r = attempt("admin", "pw");  // too early: not checked
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.err, EAGAIN);
    EXPECT_EQ(r.calls, 0);
    // The wait reported is what remains of the 1000 ms, so it lies above 0 and at most 1000.
    EXPECT_GT(r.wait, 0u);
    EXPECT_LE(r.wait, 1000u);
    EXPECT_TRUE(log.has("login put off after failed ones", "http-auth"));
    EXPECT_TRUE(attempt("other", "pw").opened);  // no failure for that name
    tvrhttp::auth::clockOffsetSet(t += 2);
    EXPECT_EQ(attempt("admin", "no").wait, 2000u);
    tvrhttp::auth::clockOffsetSet(t += 3);
    EXPECT_EQ(attempt("admin", "no").wait, 4000u);
    tvrhttp::auth::clockOffsetSet(t += 5);
    EXPECT_EQ(attempt("admin", "no").wait, 4000u);  // at most loginDelayMax
    tvrhttp::auth::clockOffsetSet(t += 5);
    r = attempt("admin", "pw");
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.wait, 0u);
    EXPECT_EQ(attempt("admin", "no").wait, 1000u);  // counted from the start again
}

// A browser that logged in keeps a device token: while the name is
// guessed from its own address (every exchange here has the same one) and
// everywhere, a login of that name with the token is checked at once;
// only the token's own failures slow it down. A token stands for its name
// only, unchanged and unexpired.
TEST_F(Sessions, DeviceTokenLetsItsBrowserInWhileTheNameIsGuessed)
{
    area.deviceCookieName = "DEV";
    // The token's lifetime in seconds; the final row depends on it.
    area.deviceTokenLifetime = 7200;
    area.loginDelay = 1000;
    // A cap of one hour, in ms.
    area.loginDelayMax = 3600 * 1000;
    time_t t = 100;
    tvrhttp::auth::clockOffsetSet(t);
    auto login = [&](const std::string& user, const std::string& pw, const std::string& token) {
        std::string head = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        if (!token.empty())
            head += "Cookie: DEV=" + token + "\r\n";
        Exchange ex(head + "\r\n");
        std::string form = "username=" + user + "&password=" + pw;
        accounts.calls = 0;
        errno = 0;
        http_authSession_t* s = http_authCookieAuthenticateForm(&area, &ex.rq, &ex.rp, form.data(), form.size(),
                                                                &accounts);
        struct {
            int err, calls;
            std::string token;
        } out{s ? 0 : errno, accounts.calls, ""};
        if (s)
            ids.push_back(s->sessid);
        std::smatch m;
        // A token is hex digits and dots, sent SameSite=Strict, unlike the session cookie.
        static const std::regex device("DEV=([0-9a-f.]+); expires=[^;]+; path=/; HttpOnly; SameSite=Strict");
        for (const std::string& line : ex.replyHeaders("Set-Cookie"))
            if (std::regex_match(line, m, device))
                out.token = m[1].str();
        return out;
    };
    auto first = login("admin", "pw", "");
    ASSERT_EQ(first.err, 0);
    ASSERT_FALSE(first.token.empty());
    std::string token = first.token;
    ids.push_back(token);
    // A login that presents a valid token gets no new one.
    EXPECT_TRUE(login("admin", "pw", token).token.empty()) << "a valid token is kept, not renewed";
    // Ten wrong guesses, each once it may come: the name counts as
    // guessed, and this address waits an hour for it.
    for (int i = 0; i < 10; ++i) {
        tvrhttp::auth::clockOffsetSet(t += 600);
        EXPECT_EQ(login("admin", "guess", "").err, EACCES) << i;
    }
    struct Row {
        const char* what;
        std::string user, pw, token;
        int err, calls;
        time_t after;  // seconds since the row before
    };
    std::string tampered = token;
    // Flips the last character between '0' and '1', so the token differs in exactly one place.
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    // The expired row comes at 6100 + 1 + 1300 = 7401 s, past the first token's 100 + 7200 = 7300.
    // The row one second before works because the typo's wait was 1000 ms.
    const Row rows[] = {
        {"no token", "admin", "pw", "", EAGAIN, 0, 0},
        {"the token", "admin", "pw", token, 0, 1, 0},
        {"a changed token", "admin", "pw", tampered, EAGAIN, 0, 0},
        {"a typo with the token", "admin", "no", token, EACCES, 1, 0},
        {"the token too soon after", "admin", "pw", token, EAGAIN, 0, 0},
        {"the token a second later", "admin", "pw", token, 0, 1, 1},
        {"the token expired", "admin", "pw", token, EAGAIN, 0, 1300},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tvrhttp::auth::clockOffsetSet(t += r.after);
        auto out = login(r.user, r.pw, r.token);
        EXPECT_EQ(out.err, r.err);
        EXPECT_EQ(out.calls, r.calls);
    }
    // For another name the token is none: that login gets one of its own.
    auto other = login("other", "pw", token);
    EXPECT_EQ(other.err, 0);
    EXPECT_FALSE(other.token.empty());
    ids.push_back(other.token);
}

// An asynchronous check: begun, answered later; one at a time per client
// and name once that pair failed (a second is told to come back, never
// held); a cancelled check is not answered, yet its refusal counts.
TEST_F(Sessions, AsynchronousChecks)
{
    // Static, so the captureless verifier lambda can push to it; cleared in case the test runs
    // more than once in a process.
    static std::vector<http_authCheck_t*> asked;
    asked.clear();
    area.loginDelay = 1000;
    // Records the check and returns 0 without ending it, so the answer comes later from
    // `http_authCheckEnd`.
    area.verifierAsync = [](http_authCheck_t* check, const char*, const char*, void*) {
        asked.push_back(check);
        return 0;
    };
    tvrhttp::auth::clockOffsetSet(100);
    struct Done {
        int calls = 0;
        http_authResult_t result{};
        std::string user;
        http_request_t* rq = nullptr;  // the request the answer is for
    };
    auto done = [](http_request_t* rq, http_reply_t*, const http_authResult_t* r, void* data) {
        auto* d = static_cast<Done*>(data);
        d->calls++;
        d->rq = rq;
        d->result = *r;
        d->user = r->username ? r->username : "";
    };
    const std::string head = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    std::string right = "username=admin&password=pw", wrong = "username=admin&password=no";
    // A failure on record: from then on one check of the name at a time.
    Exchange failing(head + "\r\n");
    Done d0;
    ASSERT_NE(http_authCookieLoginBegin(&area, &failing.rq, &failing.rp, wrong.data(), wrong.size(), nullptr, done,
                                        &d0),
              nullptr);
    http_authCheckEnd(asked.back(), -1);
    EXPECT_EQ(d0.result.outcome, HTTP_AUTH_REFUSED);
    // 2 s after the refusal, past its 1000 ms delay, so the next check may begin.
    tvrhttp::auth::clockOffsetSet(102);
    Exchange first(head + "\r\n"), second(head + "\r\n");
    Done d1, d2;
    http_authCheck_t* c1 =
        http_authCookieLoginBegin(&area, &first.rq, &first.rp, right.data(), right.size(), nullptr, done, &d1);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(d1.calls, 0);
    // A second check of the same client and name, begun while the first is under way, is answered
    // THROTTLED at once and is never passed to the verifier.
    EXPECT_EQ(http_authCookieLoginBegin(&area, &second.rq, &second.rp, right.data(), right.size(), nullptr, done,
                                        &d2),
              nullptr);
    EXPECT_EQ(d2.calls, 1);
    EXPECT_EQ(d2.result.outcome, HTTP_AUTH_THROTTLED);
    EXPECT_GE(d2.result.retryAfter, 1u);
    // Only d0's check and c1's reached the verifier.
    ASSERT_EQ(asked.size(), 2u);
    http_authCheckEnd(asked.back(), 0);
    EXPECT_EQ(d1.calls, 1);
    EXPECT_EQ(d1.result.outcome, HTTP_AUTH_ACCEPTED);
    EXPECT_EQ(d1.rq, &first.rq) << "a check that took no place among the waiting ones";
    ASSERT_NE(d1.result.session, nullptr);
    EXPECT_EQ(d1.user, "admin");
    ids.push_back(d1.result.session->sessid);
    EXPECT_EQ(first.replyHeaders("Set-Cookie").size(), 1u);
    // Without failures on record, checks of one client and name run side
    // by side (a page of several requests with Basic credentials).
    Exchange third1(head + "\r\n"), third2(head + "\r\n");
    Done dA, dB;
    ASSERT_NE(http_authCookieLoginBegin(&area, &third1.rq, &third1.rp, right.data(), right.size(), nullptr, done,
                                        &dA),
              nullptr);
    ASSERT_NE(http_authCookieLoginBegin(&area, &third2.rq, &third2.rp, right.data(), right.size(), nullptr, done,
                                        &dB),
              nullptr);
    // The check before the last is third1's; both are ended in the order they began.
    http_authCheckEnd(asked[asked.size() - 2], 0);
    http_authCheckEnd(asked.back(), 0);
    ASSERT_EQ(dA.result.outcome, HTTP_AUTH_ACCEPTED);
    ASSERT_EQ(dB.result.outcome, HTTP_AUTH_ACCEPTED);
    ids.push_back(dA.result.session->sessid);
    ids.push_back(dB.result.session->sessid);

    // A form with the cookie of that session and a wrong password: refused.
    Exchange third(head + "Cookie: SID=" + ids.back() + "\r\n\r\n");
    Done d3;
    ASSERT_NE(http_authCookieLoginBegin(&area, &third.rq, &third.rp, wrong.data(), wrong.size(), nullptr, done, &d3),
              nullptr);
    // Cancelled first, so ending it after that must not call `done`.
    http_authCheckCancel(asked.back());  // the exchange went
    http_authCheckEnd(asked.back(), -1);
    EXPECT_EQ(d3.calls, 0);
    Exchange fourth(head + "\r\n");
    Done d4;
    EXPECT_EQ(http_authCookieLoginBegin(&area, &fourth.rq, &fourth.rp, right.data(), right.size(), nullptr, done,
                                        &d4),
              nullptr);
    EXPECT_EQ(d4.result.outcome, HTTP_AUTH_THROTTLED) << "the cancelled refusal counted";
    // Later than 102, after the cancelled refusal's 1 s wait.
    tvrhttp::auth::clockOffsetSet(104);
    Exchange fifth(head + "Cookie: SID=" + ids.back() + "\r\n\r\n");
    Done d5;
    ASSERT_NE(http_authCookieLoginBegin(&area, &fifth.rq, &fifth.rp, wrong.data(), wrong.size(), nullptr, done, &d5),
              nullptr);
    http_authCheckEnd(asked.back(), -1);
    // The wrong password is refused even though the request carries a valid session cookie, and no
    // cookie is written.
    EXPECT_EQ(d5.result.outcome, HTTP_AUTH_REFUSED) << "a cookie does not stand for the form";
    EXPECT_TRUE(fifth.replyHeaders("Set-Cookie").empty());

    // A check under way when the area is cleaned up ends unanswered.
    tvrhttp::auth::clockOffsetSet(200);
    Exchange sixth(head + "\r\n");
    Done d6;
    ASSERT_NE(http_authCookieLoginBegin(&area, &sixth.rq, &sixth.rp, right.data(), right.size(), nullptr, done, &d6),
              nullptr);
    // Cleanup while a check is pending: ending that check afterwards calls nobody. The
    // destructor's cleanup then runs on the already cleaned area.
    http_authCookieCleanup(&area);
    http_authCheckEnd(asked.back(), 0);
    EXPECT_EQ(d6.calls, 0);
}

TEST_F(Sessions, IdleAndOldSessionsEnd)
{
    // Idle timeout 100 s and lifetime 250 s. The login is made at offset 0 and used at 90 and 180
    // (gaps of 90), and then at 251 it is one second past its lifetime.
    area.idleTimeout = 100;
    area.lifetime = 250;
    std::string id;
    ASSERT_NE(login(&id), nullptr);
    tvrhttp::auth::clockOffsetSet(90);
    EXPECT_NE(check("SID=" + id), nullptr);  // used: idle time starts again
    tvrhttp::auth::clockOffsetSet(180);
    EXPECT_NE(check("SID=" + id), nullptr);
    tvrhttp::auth::clockOffsetSet(251);  // past its lifetime
    std::vector<std::string> set;
    EXPECT_EQ(check("SID=" + id, &set), nullptr);
    EXPECT_EQ(set, std::vector<std::string>{removal});
    // A new session made at 251, left unused until 352, is idle 101 s, one second too long.
    ASSERT_NE(login(&id), nullptr);
    tvrhttp::auth::clockOffsetSet(352);  // idle too long
    EXPECT_EQ(check("SID=" + id), nullptr);
    // Ended sessions are also taken out of the list.
    EXPECT_EQ(area.sessions, nullptr);
}

}  // namespace
