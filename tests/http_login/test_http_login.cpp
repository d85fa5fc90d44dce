// From a browser to the password hash: an HTTP server on the bus loop
// whose verifier asks the account plug-in (acctsvc in dmbus_plugin, behind
// the real router dmbus_sysbus) through UserManagement.authenticate. A user
// created on the bus logs in with curl, Basic and by cookie; a changed
// password and a removed user no longer get in. The example server
// tvrhttpd, run as a program, asks the same plug-in from its own loop.
#include "acct_fixture.h"
#include "loop_server.h"
#include "trace_log.h"

#include <daemon_runner.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <signal.h>
#include <unistd.h>

using namespace accttest;
using daemon_test::Daemon;

namespace {

BusClient* bus = nullptr;
int verifierCalls = 0;

// The program's verifier: the account plug-in decides.
int askAccounts(const char* user, const char* pw, void*)
{
    ++verifierCalls;
    CallResult r = bus->call("authenticate", {{"name", str(user)}, {"password", str(pw)}});
    return r.answered && r.errors.empty() && r.returnedTrue() ? 0 : -1;
}

struct Login : ::testing::Test {
    std::string dir = daemon_test::tempDir();
    std::unique_ptr<Daemon> router, host;
    http_authCookie_t area{};

    void SetUp() override
    {
        removeState();
        installAcl();
        router = std::make_unique<Daemon>(std::vector<std::string>{daemon_test::binary("dmbus_sysbus"), "-f"}, dir);
        ASSERT_TRUE(router->waitUntil([] { return daemon_test::accepts("/var/run/dmbus_sys"); }, 300));
        // Notices: the host says when it waits in its loop.
        host = std::make_unique<Daemon>(std::vector<std::string>{daemon_test::binary("dmbus_plugin"), "-f", "-o",
                                                                 "stdout", "--verbose=300", "-n", "acctsvc", "-c",
                                                                 definitionPath()},
                                        dir);
        http_authCookieInit(&area, "/", 0);
        area.cookieName = "SID";
        area.verifier = askAccounts;
    }
    void TearDown() override { http_authCookieCleanup(&area); }

    // The host is in its loop (its own line), then its objects answer
    // through the router; the bounds are a safety net for a loaded machine,
    // not what the test waits for.
    bool hostReady(BusClient& client)
    {
        return host->waitForOutput("acctsvc entered event loop", 300) && client.waitForHost(120000);
    }

    // Accounts on the bus, each with the password "w3b-pass", once the
    // plug-in answers.
    ::testing::AssertionResult addUsers(BusClient& client, std::initializer_list<const char*> names)
    {
        if (!hostReady(client))
            return ::testing::AssertionFailure() << host->out();
        for (const char* name : names)
            if (!client.call("addUser", {{"name", str(name)}, {"password", str("w3b-pass")}, {"groups", str("")}})
                     .succeeded())
                return ::testing::AssertionFailure() << "addUser " << name;
        return ::testing::AssertionSuccess();
    }
};

std::vector<std::string> curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST_F(Login, UserCreatedOnTheBusLogsInOverHttp)
{
    TraceLog log;
    LoopServer server([this](http_request_t* rq, http_reply_t* rp, const std::string& body) {
        std::string path = http_requestPath(rq);
        if (path == "/basic") {
            if (http_requestAuthenticate(rq, askAccounts, nullptr, nullptr) == 0)
                replyWith(rp, 200, "welcome");
            else
                http_replyWithAuthBasicFailed(rp, "gateway");
            return;
        }
        http_authSession_t* s = path == "/login"
                                    ? http_authCookieAuthenticateForm(&area, rq, rp, body.data(), body.size(), nullptr)
                                    : http_authCookieCheckSession(&area, rq, rp);
        replyWith(rp, s ? 200 : 403, s ? std::string("session of ") + http_authSessionUsername(s) : "no");
    });
    BusClient client;
    bus = &client;
    ASSERT_TRUE(hostReady(client)) << host->out();
    ASSERT_TRUE(client.call("addUser", {{"name", str("webuser")}, {"password", str("w3b-pass")}, {"groups", str("")}})
                    .succeeded());

    auto status = [&](const std::string& user, const std::string& pw) {
        return server.run(curl({"-o", "/dev/null", "-w", "%{http_code}", "--basic", "-u", user + ":" + pw,
                                server.url("/basic")}))
            .out;
    };
    EXPECT_EQ(status("webuser", "w3b-pass"), "200");
    EXPECT_EQ(status("webuser", "wrong"), "401");
    EXPECT_EQ(status("nobody", "w3b-pass"), "401");
    EXPECT_EQ(verifierCalls, 3);

    unlink("/tmp/login-jar");
    auto r = server.run(
        curl({"-c", "/tmp/login-jar", "-d", "username=webuser", "-d", "password=w3b-pass", server.url("/login")}));
    EXPECT_EQ(r.out, "session of webuser");
    r = server.run(curl({"-b", "/tmp/login-jar", server.url("/page")}));
    EXPECT_EQ(r.out, "session of webuser");
    ASSERT_NE(area.sessions, nullptr);
    std::string id = area.sessions->sessid;

    // The account changes on the bus; HTTP follows at the next login.
    ASSERT_TRUE(client.call("changePassword", {{"name", str("webuser")}, {"password", str("n3w-pass")}}).succeeded());
    EXPECT_EQ(status("webuser", "w3b-pass"), "401");
    EXPECT_EQ(status("webuser", "n3w-pass"), "200");
    ASSERT_TRUE(client.call("removeUser", {{"name", str("webuser")}}).succeeded());
    EXPECT_EQ(status("webuser", "n3w-pass"), "401");
    r = server.run(curl({"-d", "username=webuser&password=n3w-pass", server.url("/login")}));
    EXPECT_EQ(r.out, "no");

    for (const std::string& secret : {std::string("w3b-pass"), std::string("n3w-pass"), id})
        EXPECT_FALSE(log.mentions(secret)) << secret;
    bus = nullptr;
}

// A command's standard output (curl does not wait on a loop of this process).
std::string output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// tvrhttpd with logins, serving /tmp/www, its device tokens' key in key
// (its default when empty); base is its URL (base6 the same over IPv6 when
// it listens on ::). runAs: the command that starts it under another user,
// if any.
struct Tvrhttpd {
    Tvrhttpd(const std::string& dir, std::vector<std::string> extra, std::vector<std::string> runAs = {},
             const std::string& key = "/tmp/keys/device.key", const std::string& listen = "127.0.0.1:0")
    {
        std::vector<std::string> argv = runAs;
        for (const std::string& a : {std::string(TVRHTTPD_PATH), std::string("-l"), listen, std::string("-d"),
                                     std::string("/tmp/www"), std::string("--login")})
            argv.push_back(a);
        if (!key.empty())
            argv.insert(argv.end(), {"--device-key", key});
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon = std::make_unique<Daemon>(argv, dir);
        if (!daemon->waitForOutput("listening on"))
            return;
        std::string out = daemon->out();
        std::string port = out.substr(out.rfind(':') + 1, out.find('\n') - out.rfind(':') - 1);
        base = "http://127.0.0.1:" + port;
        base6 = "http://[::1]:" + port;
    }
    std::unique_ptr<Daemon> daemon;
    std::string base, base6;
};

// The exit status of a start that is to be refused, once it ended; one
// that listens instead is stopped, and the test fails naming it.
int refused(Daemon& d)
{
    d.waitUntil([&d] { return !d.running() || d.out().find("listening on") != std::string::npos; }, 60);
    if (d.running()) {
        ADD_FAILURE() << d.name() << " started instead of refusing: " << d.err();
        d.stop();
        return -1;
    }
    return d.wait();
}

const std::string curlStatus = "curl -sS --max-time 20 -w '|%{http_code}' ";

// A command's output once it is not a 429: a check of credentials that
// comes while its client's last failure still counts is told to come back
// (the failure before may be a few ms old).
std::string checked(const std::string& command)
{
    for (int i = 0; i < 200; ++i) {
        std::string out = output(command);
        if (out.find("|429") == std::string::npos)
            return out;
        usleep(50000);
    }
    return "still 429";
}

// A form login: the answer's body and status.
std::string formLogin(const std::string& base, const std::string& user, const std::string& pw,
                      const std::string& extra = "")
{
    return checked(curlStatus + extra + " -d 'username=" + user + "' -d 'password=" + pw + "' " + base + "/login");
}

TEST_F(Login, TvrhttpdLogsInAgainstTheBus)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www/private && echo open >/tmp/www/open.txt"
                     " && echo secret >/tmp/www/private/page.txt"),
              0);
    Tvrhttpd httpd(dir, {"--protect", "/private", "--login-delay", "1"});
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    std::string base = httpd.base;
    const std::string& curl = curlStatus;
    auto output = [](const std::string& command) { return checked(command); };

    EXPECT_EQ(output(curl + base + "/open.txt"), "open\n|200");
    EXPECT_EQ(output(curl + "-o /dev/null " + base + "/private/page.txt"), "|401");
    EXPECT_EQ(output("curl -sS -o /dev/null -D - " + base + "/private/page.txt | grep -ci '^www-authenticate: basic'"),
              "1\n");
    EXPECT_EQ(formLogin(base, "webuser", "wrong", "-c /tmp/bad-jar"), "login refused\n|401");
    EXPECT_EQ(output("grep -c TVRSESSION /tmp/bad-jar"), "0\n");
    EXPECT_EQ(formLogin(base, "webuser", "w3b-pass", "-c /tmp/jar"), "logged in as webuser\n|200");
    EXPECT_EQ(output("grep -c TVRSESSION /tmp/jar"), "1\n");
    EXPECT_EQ(output(curl + "-b /tmp/jar " + base + "/private/page.txt"), "secret\n|200");
    EXPECT_EQ(output(curl + "-u webuser:w3b-pass " + base + "/private/page.txt"), "secret\n|200");
    EXPECT_EQ(output(curl + "-o /dev/null -u webuser:wrong " + base + "/private/page.txt"), "|401");
    // Credentials in the URL are no login, and the login page takes POST only.
    EXPECT_EQ(output(curl + "-o /dev/null -c /tmp/url-jar '" + base + "/login?username=webuser&password=w3b-pass'"),
              "|405");
    EXPECT_EQ(output(curl + "-o /dev/null -d '' '" + base + "/login?username=webuser&password=w3b-pass'"), "|401");
    EXPECT_EQ(output(curl + "-o /dev/null -d 'username=webuser' -d 'password=" + std::string(5000, 'p') + "' " +
                     base + "/login"),
              "|413");

    // A stale session cookie is removed once, also by a login that waits on
    // the bus before it answers.
    std::string stale = "-o /dev/null -D /tmp/head -H 'Cookie: TVRSESSION=c3RhbGU=' ";
    std::string cookies = "tr -d '\\r' </tmp/head | grep -i '^set-cookie: TVRSESSION=' | sort";
    formLogin(base, "webuser", "wrong", stale);
    std::string refused = output(cookies);
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
    EXPECT_NE(refused.find("TVRSESSION=;"), std::string::npos) << refused;
    formLogin(base, "webuser", "w3b-pass", stale);
    std::string accepted = output(cookies);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), '\n'), 2) << accepted;
    EXPECT_NE(accepted.find("TVRSESSION=;"), std::string::npos) << accepted;
    output(curl + stale + "-u webuser:wrong " + base + "/private/page.txt");
    std::string basic = output(cookies);
    EXPECT_EQ(std::count(basic.begin(), basic.end(), '\n'), 1) << basic;

    // Several logins waiting on the bus at once each get their own answer.
    // Each answer goes to its own file: two curls writing to one pipe interleave.
    ::output("(" + curl + "-o /tmp/right.out -d username=webuser -d password=w3b-pass " + base +
             "/login >/tmp/right.code & " + curl + "-o /tmp/wrong.out -d username=nobody -d password=nope " + base +
             "/login >/tmp/wrong.code; wait)");
    EXPECT_EQ(output("cat /tmp/right.out /tmp/right.code"), "logged in as webuser\n|200");
    EXPECT_EQ(output("cat /tmp/wrong.out /tmp/wrong.code"), "login refused\n|401");

    // Logging out ends the session: its cookie no longer opens the area.
    EXPECT_EQ(output(curl + "-b /tmp/jar -o /dev/null " + base + "/logout"), "|405");
    EXPECT_EQ(output(curl + "-b /tmp/jar -c /tmp/jar -X POST " + base + "/logout"), "logged out\n|200");
    std::string old = output("grep TVRSESSION /tmp/jar | cut -f7");
    EXPECT_EQ(old, "") << "the browser forgets the cookie";
    EXPECT_EQ(output(curl + "-o /dev/null -b /tmp/bad-jar -H 'Cookie: TVRSESSION=x' " + base + "/private/page.txt"),
              "|401");

    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
    EXPECT_EQ(httpd.daemon->out().find("w3b-pass"), std::string::npos);
    EXPECT_EQ(httpd.daemon->err().find("w3b-pass"), std::string::npos);
}

// Every spelling of a protected path is protected, and gives the same file
// with credentials; the prefix covers whole segments only.
TEST_F(Login, TvrhttpdProtectsEverySpellingOfItsPrefix)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www/protected /tmp/www/protectedX /tmp/www/x"
                     " && echo secret >/tmp/www/protected/p.txt && echo open >/tmp/www/protectedX/p.txt"),
              0);
    Tvrhttpd httpd(dir, {"--protect", "/protected/"});
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    ASSERT_EQ(formLogin(httpd.base, "webuser", "w3b-pass", "-o /dev/null -c /tmp/jar"), "|200");
    const char* spellings[] = {
        "/protected/p.txt",      "/./protected/p.txt",     "//protected/p.txt",  "/%2e/protected/p.txt",
        "/.//protected/p.txt",   "/x/../protected/p.txt",  "/protected/./p.txt", "/protected%2Fp.txt",
        "/%2Fprotected/p.txt",   "/protected%2f.%2fp.txt", "/%70rotected/p.txt", "/protected//p.txt",
        "/x/%2e%2e/protected/p.txt",
    };
    std::string curl = curlStatus + "--path-as-is ";
    for (const char* path : spellings) {
        SCOPED_TRACE(path);
        EXPECT_EQ(output(curl + "-o /dev/null '" + httpd.base + path + "'"), "|401");
        EXPECT_EQ(output(curl + "-u webuser:w3b-pass '" + httpd.base + path + "'"), "secret\n|200");
        EXPECT_EQ(output(curl + "-b /tmp/jar '" + httpd.base + path + "'"), "secret\n|200");
    }
    EXPECT_EQ(output(curl + "-o /dev/null '" + httpd.base + "/protected'"), "|401");
    EXPECT_EQ(output(curl + "'" + httpd.base + "/protectedX/p.txt'"), "open\n|200");
    EXPECT_EQ(output(curl + "-o /dev/null '" + httpd.base + "/../protected/p.txt'"), "|400");
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
}

// Nobody keeps a user with the right password out: failed logins slow down
// the address that fails, for the name it failed with, and are answered at
// once (401, or 429 with Retry-After), never held; the user logs in from
// another address all along, form and Basic. Guessing spread over many
// addresses makes each failing address wait the longest delay.
TEST_F(Login, TvrhttpdSlowsDownTheClientsThatFail)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser", "other"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www/private && echo open >/tmp/www/open.txt"
                     " && echo secret >/tmp/www/private/p.txt"),
              0);
    // A first failure puts the next check of its address and name off by
    // 60 s, at most 30 times that.
    Tvrhttpd httpd(dir, {"--protect", "/private", "--login-delay", "60000"});
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    const std::string& base = httpd.base;
    auto login = [&](const std::string& from, const std::string& user, const std::string& pw) {
        return "curl -sS -o /dev/null -D - -w '|%{http_code}' --interface " + from + " -d username=" + user +
               " -d password=" + pw + " " + base + "/login";
    };
    auto status = [](const std::string& out) { return out.substr(out.rfind('|') + 1); };
    auto retryAfter = [](const std::string& out) {
        size_t at = out.find("Retry-After: ");
        return at == std::string::npos ? -1 : atoi(out.c_str() + at + 13);
    };

    // 20 wrong logins at once from one address: each answered, a few
    // checked side by side before the first failure counts.
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += login("127.0.0.1", "webuser", "bad" + std::to_string(i)) + " >/tmp/bad" + std::to_string(i) + " & ";
    output("(" + many + "wait)");
    int refused = 0, throttled = 0;
    for (int i = 0; i < 20; ++i) {
        std::string out = output("cat /tmp/bad" + std::to_string(i));
        refused += status(out) == "401";
        if (status(out) == "429") {
            ++throttled;
            EXPECT_GE(retryAfter(out), 1) << out;
        }
    }
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 8);
    EXPECT_EQ(refused + throttled, 20);
    // The right password from there waits too; from another address it is
    // checked at once, form and Basic; the failing address may try another
    // name at once.
    EXPECT_EQ(status(output(login("127.0.0.1", "webuser", "w3b-pass"))), "429");
    EXPECT_EQ(status(output(login("127.0.0.2", "webuser", "w3b-pass"))), "200");
    EXPECT_EQ(output(curlStatus + "--interface 127.0.0.2 -u webuser:w3b-pass " + base + "/private/p.txt"),
              "secret\n|200");
    EXPECT_EQ(status(output(login("127.0.0.1", "other", "w3b-pass"))), "200");
    EXPECT_EQ(output(curlStatus + base + "/open.txt"), "open\n|200");

    // Ten more addresses guess the name: from then on an address that fails
    // for it waits the longest delay at once; the user still logs in.
    for (int i = 3; i < 13; ++i)
        EXPECT_EQ(status(output(login("127.0.0." + std::to_string(i), "webuser", "guess"))), "401") << i;
    EXPECT_EQ(status(output(login("127.0.0.13", "webuser", "guess"))), "401");
    std::string waited = output(login("127.0.0.13", "webuser", "guess"));
    EXPECT_EQ(status(waited), "429");
    EXPECT_GT(retryAfter(waited), 60) << waited;
    EXPECT_EQ(status(output(login("127.0.0.14", "webuser", "w3b-pass"))), "200");
    EXPECT_EQ(output(curlStatus + "--interface 127.0.0.14 -u webuser:w3b-pass " + base + "/private/p.txt"),
              "secret\n|200");

    // Logins of one user end that user's oldest sessions only.
    auto loginAs = [&](const std::string& user, const std::string& jar) {
        return output(curlStatus + "-o /dev/null -c " + jar + " -d username=" + user +
                      " -d password=w3b-pass --interface 127.0.0.20 " + httpd.base + "/login");
    };
    ASSERT_EQ(loginAs("other", "/tmp/other-jar"), "|200");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(loginAs("webuser", "/tmp/web-jar" + std::to_string(i)), "|200") << i;
    auto page = [&](const std::string& jar) {
        return output(curlStatus + "-o /dev/null -b " + jar + " " + httpd.base + "/private/p.txt");
    };
    EXPECT_EQ(page("/tmp/other-jar"), "|200");
    EXPECT_EQ(page("/tmp/web-jar0"), "|401");
    EXPECT_EQ(page("/tmp/web-jar1"), "|401");
    EXPECT_EQ(page("/tmp/web-jar2"), "|200");
    EXPECT_EQ(page("/tmp/web-jar5"), "|200");
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();

    // A refusal is never held for its delay: with a delay far longer than
    // the test, the refusal is answered, and the client's next try is told
    // when it may come back.
    Tvrhttpd held(dir, {"--protect", "/private", "--login-delay", "600000"});
    ASSERT_FALSE(held.base.empty()) << held.daemon->err();
    std::string loginBad = "curl -sS -o /dev/null -D - -w '|%{http_code}' -d username=webuser -d password=bad " +
                           held.base + "/login";
    EXPECT_EQ(status(output(loginBad)), "401");
    std::string again = output(loginBad);
    EXPECT_EQ(status(again), "429");
    EXPECT_GT(retryAfter(again), 500) << again;
    EXPECT_EQ(output(curlStatus + held.base + "/open.txt"), "open\n|200");
    EXPECT_EQ(held.daemon->stop(), 0) << held.daemon->err();
}

// A browser that logged in keeps a device token: while the name is
// guessed from ten addresses and from the browser's own (a neighbour
// behind the same address), the right password with the token is checked
// at once, form and Basic; without it the address waits. Only the token's
// own failures make it wait.
TEST_F(Login, TvrhttpdLetsADeviceTokenInFromAnAttackedAddress)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www/private && echo secret >/tmp/www/private/p.txt"), 0);
    Tvrhttpd httpd(dir, {"--protect", "/private", "--login-delay", "60000"});
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    const std::string home = "--interface 127.0.0.5 ";
    auto login = [&](const std::string& from, const std::string& pw, const std::string& extra = "") {
        return output(curlStatus + "-o /dev/null " + from + extra + " -d username=webuser -d password=" + pw + " " +
                      httpd.base + "/login");
    };
    unlink("/tmp/device-jar");
    ASSERT_EQ(login(home, "w3b-pass", "-c /tmp/device-jar"), "|200");
    std::string token = output("grep TVRDEVICE /tmp/device-jar | cut -f7 | tr -d '\\n'");
    ASSERT_FALSE(token.empty());
    for (int i = 10; i < 20; ++i)
        ASSERT_EQ(login("--interface 127.0.0." + std::to_string(i) + " ", "guess"), "|401") << i;
    ASSERT_EQ(login(home, "guess"), "|401");

    const std::string jar = "-b /tmp/device-jar ";
    const std::string basic = curlStatus + home + "-u webuser:";
    struct Row {
        const char* what;
        std::string command, expected;
    };
    const Row rows[] = {
        {"form without the token", login(home, "w3b-pass"), "|429"},
        {"form with the token", login(home, "w3b-pass", jar), "|200"},
        {"Basic without the token", output(basic + "w3b-pass -o /dev/null " + httpd.base + "/private/p.txt"), "|429"},
        {"Basic with the token", output(basic + "w3b-pass " + jar + httpd.base + "/private/p.txt"), "secret\n|200"},
        {"a typo with the token", login(home, "typo", jar), "|401"},
        {"the token right after its typo", login(home, "w3b-pass", jar), "|429"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.command, r.expected) << r.what;
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
    EXPECT_EQ(httpd.daemon->err().find(token), std::string::npos);
}

// tvrhttpd running as a user the account plug-in does not answer: every
// login is answered 503 and none counts as a failure, and the operator
// reads one warning that names the uid and the bus's reason.
TEST_F(Login, TvrhttpdWarnsWhenTheBusRefusesItsChecks)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www/private && echo secret >/tmp/www/private/p.txt"), 0);
    Tvrhttpd httpd(dir, {"--protect", "/private", "--login-delay", "60000"},
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                   "/tmp/nobody-keys/device.key");
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(output(curlStatus + "-o /dev/null -d username=webuser -d password=w3b-pass " + httpd.base + "/login"),
                  "|503")
            << i;
        EXPECT_EQ(output(curlStatus + "-o /dev/null -u webuser:wrong " + httpd.base + "/private/p.txt"), "|503") << i;
    }
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
    std::string err = httpd.daemon->err();
    const std::string warning = "login check of uid 65534 refused by the system bus: Access denied";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find(warning), err.rfind("login check of uid")) << err;
    EXPECT_EQ(err.find("w3b-pass"), std::string::npos);
}

// The test runs in a network namespace of its own (tests/http_login/netns.sh):
// clients come from anywhere in 127/8 and in fd00:52::/32.

// A login's status from a source address: no retry, its first answer.
std::string loginFrom(const std::string& base, const std::string& from, const std::string& user,
                      const std::string& pw, const std::string& extra = "")
{
    return output(curlStatus + "-o /dev/null --interface " + from + " " + extra + " -d username=" + user +
                  " -d password=" + pw + " " + base + "/login");
}

// The value of the device token cookie in a curl cookie jar.
std::string tokenIn(const std::string& jar)
{
    return output("grep TVRDEVICE " + jar + " | cut -f7 | tr -d '\\n'");
}

// Wrong logins for user (with %d: a name of its own for each source, the
// source's number in it), one from each source, a few at a time over
// keep-alive-less connections: the statuses counted.
std::map<std::string, int> guesses(const std::string& port, const std::vector<std::string>& sources,
                                   const std::string& user)
{
    std::string list;
    for (const std::string& s : sources)
        list += s + " ";
    std::string script = R"PY(
import asyncio, collections, sys
port, user, sources = int(sys.argv[1]), sys.argv[2], sys.argv[3].split()
def request(source):
    body = ('username=' + user.replace('%d', str(sources.index(source))) + '&password=guess').encode()
    return (b'POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n'
            b'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n' % len(body)) + body
seen = collections.Counter()
async def attempt(source):
    host = '::1' if ':' in source else '127.0.0.1'
    reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
    writer.write(request(source))
    line = await reader.readline()
    writer.close()
    return line[9:12].decode()
async def one(source, gate):
    async with gate:
        try:
            seen[await asyncio.wait_for(attempt(source), 60)] += 1
        except (OSError, asyncio.TimeoutError) as e:
            seen[type(e).__name__] += 1
async def main():
    gate = asyncio.Semaphore(8)
    await asyncio.gather(*(one(s, gate) for s in sources))
asyncio.run(main())
print(' '.join('%s=%d' % kv for kv in sorted(seen.items())))
)PY";
    FILE* f = fopen("/tmp/guesses.py", "w");
    if (!f)
        return {};
    fputs(script.c_str(), f);
    fclose(f);
    std::map<std::string, int> counted;
    std::string out = output("python3 /tmp/guesses.py " + port + " " + user + " '" + list + "'");
    for (size_t at = 0; at < out.size();) {
        size_t eq = out.find('=', at), end = out.find_first_of(" \n", at);
        if (eq == std::string::npos || end == std::string::npos || eq > end)
            break;
        counted[out.substr(at, eq - at)] = atoi(out.c_str() + eq + 1);
        at = end + 1;
    }
    return counted;
}

std::string portOf(const std::string& base)
{
    return base.substr(base.rfind(':') + 1);
}

// One name guessed from 300 addresses (IPv4 addresses and IPv6 /64s, one
// guess each) fills the failure records past their bound (64 here):
// another name logs in from new addresses at the first try, over IPv4 and
// IPv6; the guessed name gets at most its bound of 65 checks in the
// longest delay however many addresses take part, and its user, past that
// bound, waits from a new address (429 with Retry-After) but logs in at
// once with the device token his browser kept, from an address that
// guessed too.
TEST_F(Login, TvrhttpdLetsANameNobodyGuessesInPastAFullFailureTable)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser", "other"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www"), 0);
    Tvrhttpd httpd(dir, {"--login-delay", "60000", "--login-records", "64"}, {}, "/tmp/keys/device.key", ":::0");
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    unlink("/tmp/web-jar");
    ASSERT_EQ(loginFrom(httpd.base, "127.0.0.5", "webuser", "w3b-pass", "-c /tmp/web-jar"), "|200");
    ASSERT_FALSE(tokenIn("/tmp/web-jar").empty());
    std::vector<std::string> sources = {"127.0.0.5"};
    for (int i = 0; i < 150; ++i) {
        sources.push_back("127.3." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
        sources.push_back("fd00:52:1:" + std::to_string(i + 1) + "::1");
    }
    auto seen = guesses(portOf(httpd.base), sources, "webuser");
    EXPECT_EQ(seen["401"] + seen["429"], int(sources.size())) << httpd.daemon->err();
    EXPECT_GE(seen["401"], 10);
    EXPECT_LE(seen["401"], 65) << "the name's bound";
    struct Row {
        const char* what;
        std::string base, from, user, extra, expected;
    };
    const Row rows[] = {
        {"another name from a new IPv4 address", httpd.base, "127.0.0.50", "other", "", "|200"},
        {"another name from a new /64", httpd.base6, "fd00:52:9:1::1", "other", "", "|200"},
        {"the guessed name from a new address", httpd.base, "127.0.0.51", "webuser", "", "|429"},
        {"the guessed name with its token, from a guessing address", httpd.base, "127.0.0.5", "webuser",
         "-b /tmp/web-jar", "|200"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(loginFrom(r.base, r.from, r.user, "w3b-pass", r.extra), r.expected) << r.what;
    std::string head = output("curl -sS -o /dev/null -D - --interface 127.0.0.52 -d username=webuser "
                              "-d password=w3b-pass " + httpd.base + "/login | tr -d '\\r' | grep -i '^retry-after:'");
    EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
}

// The admin mistypes once from home; 400 fresh addresses (IPv4 addresses
// and IPv6 /64s) each fail once for a made-up name, far past the 64
// failure records, and the admin's record goes for room; an attacker fails
// for the admin from an address of its own. Nothing of the name was lost
// or is shared with the attacker: the admin logs in at the first try from
// home and from a fresh address, and the attacker waits.
TEST_F(Login, TvrhttpdKeepsANameWithOneTypoCheckedAtOncePastATableFill)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www"), 0);
    Tvrhttpd httpd(dir, {"--login-delay", "60000", "--login-records", "64"}, {}, "/tmp/keys/device.key", ":::0");
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    ASSERT_EQ(loginFrom(httpd.base, "127.0.0.5", "webuser", "typo"), "|401");
    std::vector<std::string> sources;
    for (int i = 0; i < 200; ++i) {
        sources.push_back("127.4." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
        sources.push_back("fd00:52:2:" + std::to_string(i + 1) + "::1");
    }
    auto seen = guesses(portOf(httpd.base), sources, "made-up%d");
    ASSERT_EQ(seen["401"], int(sources.size())) << httpd.daemon->err();
    struct Row {
        const char* what;
        std::string from, pw, expected;
    };
    const Row rows[] = {
        {"the attacker's first guess", "127.0.0.66", "guess", "|401"},
        {"the attacker again", "127.0.0.66", "guess", "|429"},
        {"the admin from home", "127.0.0.5", "w3b-pass", "|200"},
        {"the admin from a fresh address", "127.0.0.67", "w3b-pass", "|200"},
        {"the admin from a fresh /64", "fd00:52:3:1::1", "w3b-pass", "|200"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(loginFrom(r.from.find(':') == std::string::npos ? httpd.base : httpd.base6, r.from, "webuser", r.pw),
                  r.expected)
            << r.what;
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
}

// Whether the server at port has read all that a client from source sent
// on a connection it keeps open: the exchange waits in the server.
bool readAndHeld(const std::string& port, const std::string& source)
{
    std::string out = output("ss -Htni state established '( sport = :" + port + " )' dst " + source);
    size_t at = out.find("bytes_received:");
    return !out.empty() && out[0] == '0' && at != std::string::npos && atol(out.c_str() + at + 15) > 0;
}

// A login in the background, its status written to file when answered.
void loginInBackground(const std::string& base, const std::string& from, const std::string& user,
                       const std::string& file, const std::string& extra = "")
{
    unlink(file.c_str());
    output("(" + curlStatus + "-o /dev/null --interface " + from + " " + extra + " -d username=" + user +
           " -d password=w3b-pass " + base + "/login >" + file + ".part && mv " + file + ".part " + file +
           ") >/dev/null 2>&1 &");
}

// The checks' waiting room shared by name: with the account service
// stopped, so that every check admitted waits, webuser's right logins from
// four addresses (two each, within each address's part) take only the
// name's part of the room and the rest are answered 503 at once; other's
// first login with its device token, and third's, each from an address of
// its own, still get a place, and all are let in once the service answers
// again.
TEST_F(Login, TvrhttpdKeepsRoomForOtherNamesWhileOneNamesRightLoginsFlood)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser", "other", "third"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www"), 0);
    // 8 places for checks, 2 of them for one address or one name.
    Tvrhttpd httpd(dir, {"--max-connections", "64", "--wait-share", "50"});
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    unlink("/tmp/other-jar");
    ASSERT_EQ(loginFrom(httpd.base, "127.0.0.5", "other", "w3b-pass", "-c /tmp/other-jar"), "|200");
    ASSERT_FALSE(tokenIn("/tmp/other-jar").empty());
    ASSERT_EQ(kill(host->pid(), SIGSTOP), 0);
    std::vector<std::string> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back("/tmp/flood" + std::to_string(i));
        loginInBackground(httpd.base, "127.0.1." + std::to_string(i / 2 + 1), "webuser", flood.back());
    }
    auto answered = [&](const std::string& status) {
        int n = 0;
        for (const std::string& f : flood)
            n += output("cat " + f + " 2>/dev/null") == status;
        return n;
    };
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i, usleep(50000))
        refused = answered("|503") == 6;
    EXPECT_TRUE(refused) << "webuser's logins past the name's part: " << answered("|503") << " answered 503";
    const std::string port = portOf(httpd.base);
    struct Other {
        const char *from, *user, *file, *extra;
    };
    const Other others[] = {{"127.0.0.77", "other", "/tmp/other-status", "-b /tmp/other-jar"},
                            {"127.0.0.78", "third", "/tmp/third-status", ""}};
    for (const Other& o : others) {
        loginInBackground(httpd.base, o.from, o.user, o.file, o.extra);
        // Waiting for the service, or answered (503 is the fault).
        bool seen = false;
        for (int i = 0; i < 400 && !seen; ++i, usleep(50000))
            seen = readAndHeld(port, o.from) || access(o.file, F_OK) == 0;
        EXPECT_TRUE(seen) << o.user;
    }
    ASSERT_EQ(kill(host->pid(), SIGCONT), 0);
    for (const Other& o : others) {
        bool done = false;
        for (int i = 0; i < 400 && !done; ++i, usleep(50000))
            done = access(o.file, F_OK) == 0;
        EXPECT_EQ(output(std::string("cat ") + o.file + " 2>/dev/null"), "|200") << o.user;
    }
    bool all = false;
    for (int i = 0; i < 400 && !all; ++i, usleep(50000))
        all = answered("|200") + answered("|503") == 8;
    EXPECT_EQ(answered("|200"), 2) << "the name's part, let in";
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
}

// One user fills the device token records: webuser logged in 20 times
// (20 tokens, past the 16 a name keeps) and sent a wrong password with each
// token; other's token still logs other in at the first try, from its
// address, where the name is being guessed, and from a new one.
TEST_F(Login, TvrhttpdKeepsAnotherUsersTokenWhileOneUserFillsTheTokenRecords)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser", "other"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www"), 0);
    Tvrhttpd httpd(dir, {"--login-delay", "60000"});
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    unlink("/tmp/other-jar");
    ASSERT_EQ(loginFrom(httpd.base, "127.0.0.7", "other", "w3b-pass", "-c /tmp/other-jar"), "|200");
    for (int i = 0; i < 20; ++i) {
        std::string jar = "/tmp/web-jar" + std::to_string(i);
        unlink(jar.c_str());
        ASSERT_EQ(loginFrom(httpd.base, "127.0.0.6", "webuser", "w3b-pass", "-c " + jar), "|200") << i;
    }
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        std::string status = loginFrom(httpd.base, "127.0.0.6", "webuser", "typo", "-b /tmp/web-jar" + std::to_string(i));
        refused += status == "|401";
        EXPECT_TRUE(status == "|401" || status == "|429") << i << ": " << status;
    }
    EXPECT_GE(refused, 16) << "the 16 tokens webuser keeps apart";
    // other's name is guessed at its own address and from elsewhere.
    for (const char* from : {"127.0.0.7", "127.0.0.30", "127.0.0.31"})
        ASSERT_EQ(loginFrom(httpd.base, from, "other", "guess"), "|401") << from;
    EXPECT_EQ(loginFrom(httpd.base, "127.0.0.7", "other", "w3b-pass"), "|429") << "the address waits";
    for (const char* from : {"127.0.0.7", "127.0.0.40"})
        EXPECT_EQ(loginFrom(httpd.base, from, "other", "w3b-pass", "-b /tmp/other-jar"), "|200") << from;
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
}

// The device token outlives tvrhttpd: a token issued, the server
// restarted, a neighbour failing at the browser's address: the token
// logs in at the first try, without it the address waits. The key file is
// the server user's alone; removing it revokes every token, in the
// running server and after a restart. A key file it cannot trust stops it
// at the start with the reason.
TEST_F(Login, TvrhttpdTrustsADeviceTokenAcrossARestartUntilItsKeyIsRemoved)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www /tmp/keys && mkdir -p /tmp/www"), 0);
    const std::string key = "/tmp/keys/device.key";
    std::string token;
    {
        Tvrhttpd first(dir, {"--login-delay", "60000"}, {}, key);
        ASSERT_FALSE(first.base.empty()) << first.daemon->err();
        unlink("/tmp/jar");
        ASSERT_EQ(loginFrom(first.base, "127.0.0.5", "webuser", "w3b-pass", "-c /tmp/jar"), "|200");
        token = tokenIn("/tmp/jar");
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(first.daemon->stop(), 0) << first.daemon->err();
    }
    EXPECT_EQ(output("stat -c '%a %u %F' " + key), "600 " + std::to_string(geteuid()) + " regular file\n");
    EXPECT_EQ(output("stat -c '%a' /tmp/keys"), "700\n");
    auto neighbour = [](const Tvrhttpd& h) {
        for (const char* from : {"127.0.0.5", "127.0.0.20"})
            ASSERT_EQ(loginFrom(h.base, from, "webuser", "guess"), "|401") << from;
    };
    {
        Tvrhttpd second(dir, {"--login-delay", "60000"}, {}, key);
        ASSERT_FALSE(second.base.empty()) << second.daemon->err();
        neighbour(second);
        EXPECT_EQ(loginFrom(second.base, "127.0.0.5", "webuser", "w3b-pass"), "|429");
        EXPECT_EQ(loginFrom(second.base, "127.0.0.5", "webuser", "w3b-pass", "-b /tmp/jar"), "|200");
        // Removed: the running server trusts the token no more, and makes a
        // new key.
        ASSERT_EQ(unlink(key.c_str()), 0);
        EXPECT_EQ(loginFrom(second.base, "127.0.0.5", "webuser", "w3b-pass", "-b /tmp/jar"), "|429");
        EXPECT_EQ(output("stat -c '%a %s' " + key), "600 32\n");
        EXPECT_EQ(second.daemon->stop(), 0) << second.daemon->err();
        EXPECT_EQ(second.daemon->err().find(token), std::string::npos);
    }
    {
        Tvrhttpd third(dir, {"--login-delay", "60000"}, {}, key);
        ASSERT_FALSE(third.base.empty()) << third.daemon->err();
        neighbour(third);
        EXPECT_EQ(loginFrom(third.base, "127.0.0.5", "webuser", "w3b-pass", "-b /tmp/jar"), "|429");
        EXPECT_EQ(third.daemon->stop(), 0) << third.daemon->err();
    }

    // Key files it refuses, each with its reason, before it listens.
    struct Bad {
        const char* what;
        std::string setUp, key, reason;
    };
    const Bad bad[] = {
        {"readable by others", "head -c 32 /dev/urandom >/tmp/bad.key && chmod 644 /tmp/bad.key", "/tmp/bad.key",
         "others may read or write it (mode 0644"},
        {"writable by the group", "head -c 32 /dev/urandom >/tmp/bad.key && chmod 620 /tmp/bad.key", "/tmp/bad.key",
         "others may read or write it (mode 0620"},
        {"another user's", "head -c 32 /dev/urandom >/tmp/bad.key && chmod 600 /tmp/bad.key && chown 65534 /tmp/bad.key",
         "/tmp/bad.key", "it belongs to uid 65534"},
        {"a symbolic link", "ln -sf /tmp/keys/device.key /tmp/bad.key", "/tmp/bad.key", "it is a symbolic link"},
        {"a FIFO", "mkfifo -m 600 /tmp/bad.key", "/tmp/bad.key", "it is not a regular file"},
        {"a directory", "mkdir -m 700 /tmp/bad.key", "/tmp/bad.key", "it is not a regular file"},
        {"short", "head -c 16 /dev/urandom >/tmp/bad.key && chmod 600 /tmp/bad.key", "/tmp/bad.key",
         "it holds 16 bytes, not 32"},
        {"two directories down a missing one", "", "/tmp/none/at/all/device.key",
         "cannot make its directory /tmp/none/at/all: /tmp/none is missing"},
        {"under the document root", "", "/tmp/www/keys/device.key", "must not lie under the document root"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        ASSERT_EQ(system(("rm -rf /tmp/bad.key; " + (b.setUp.empty() ? std::string("true") : b.setUp)).c_str()), 0);
        Daemon start({TVRHTTPD_PATH, "-l", "127.0.0.1:0", "-d", "/tmp/www", "--login", "--device-key", b.key}, dir);
        EXPECT_EQ(refused(start), 1);
        EXPECT_NE(start.err().find(b.reason), std::string::npos) << start.err();
        EXPECT_NE(start.err().find("tvrhttpd: "), std::string::npos) << start.err();
    }
    EXPECT_EQ(output("ls /tmp/www"), "") << "nothing made under the document root";
}

// IPv6 clients are known by their /64: a failure of one address makes
// another of the same /64 wait, not one of another /64. An IPv4 client of
// a server that listens on :: (::ffff:127.0.0.9) is known by its IPv4
// address, not lumped with every other IPv4 client.
TEST_F(Login, TvrhttpdKnowsAnIpv6ClientByItsSlash64AndAnIpv4OneByItsAddress)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www"), 0);
    Tvrhttpd httpd(dir, {"--login-delay", "60000"}, {}, "/tmp/keys/device.key", ":::0");
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    struct Row {
        const char* what;
        std::string base, from, pw, expected;
    };
    const Row rows[] = {
        {"a failure from one /64", httpd.base6, "fd00:52:0:1::1", "guess", "|401"},
        {"another address of that /64", httpd.base6, "fd00:52:0:1::2", "w3b-pass", "|429"},
        {"another /64", httpd.base6, "fd00:52:0:2::1", "w3b-pass", "|200"},
        {"a failure from 127.0.0.9", httpd.base, "127.0.0.9", "guess", "|401"},
        {"127.0.0.9 again", httpd.base, "127.0.0.9", "w3b-pass", "|429"},
        {"127.0.0.10", httpd.base, "127.0.0.10", "w3b-pass", "|200"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(loginFrom(r.base, r.from, "webuser", r.pw), r.expected) << r.what;
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
}

// The key file checked while the server runs: made readable by others,
// given to another user, replaced by a symbolic link or by a FIFO, it
// signs and counts nothing (a token's login waits as one without it, a
// login gets no token), with one warning naming the file and what is
// wrong; mended, the tokens it signed count again.
TEST_F(Login, TvrhttpdCountsNoTokenWhileItsKeyFileCannotBeTrusted)
{
    BusClient client;
    ASSERT_TRUE(addUsers(client, {"webuser"}));
    ASSERT_EQ(system("rm -rf /tmp/www /tmp/keys && mkdir -p /tmp/www"), 0);
    const std::string key = "/tmp/keys/device.key";
    Tvrhttpd httpd(dir, {"--login-delay", "60000"}, {}, key);
    ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
    unlink("/tmp/jar");
    ASSERT_EQ(loginFrom(httpd.base, "127.0.0.5", "webuser", "w3b-pass", "-c /tmp/jar"), "|200");
    ASSERT_FALSE(tokenIn("/tmp/jar").empty());
    ASSERT_EQ(system(("cp -p " + key + " /tmp/key.copy").c_str()), 0);
    const std::string restore = "rm -f " + key + " && cp -p /tmp/key.copy " + key;
    struct Break {
        const char* what;
        std::string breaks, mends, reason;
    };
    const Break breaks[] = {
        {"readable by others", "chmod 644 " + key, "chmod 600 " + key, "others may read or write it (mode 0644"},
        {"another user's", "chown 65534 " + key, "chown " + std::to_string(geteuid()) + " " + key,
         "it belongs to uid 65534"},
        {"a symbolic link", "ln -sf /tmp/key.copy " + key, restore, "it is a symbolic link"},
        {"a FIFO", "rm " + key + " && mkfifo -m 600 " + key, restore, "it is not a regular file"},
    };
    int row = 0;
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.what);
        std::string from = "127.0.1." + std::to_string(++row);
        std::string jar = "/tmp/new-jar" + std::to_string(row);
        unlink(jar.c_str());
        ASSERT_EQ(system(b.breaks.c_str()), 0);
        // The address waits for its failure; only a token that counts lets
        // it in.
        ASSERT_EQ(loginFrom(httpd.base, from, "webuser", "guess"), "|401");
        EXPECT_EQ(loginFrom(httpd.base, from, "webuser", "w3b-pass", "-b /tmp/jar"), "|429");
        EXPECT_EQ(loginFrom(httpd.base, "127.0.2." + std::to_string(row), "webuser", "w3b-pass", "-c " + jar),
                  "|200");
        EXPECT_EQ(tokenIn(jar), "") << "a token signed with it";
        ASSERT_EQ(system(b.mends.c_str()), 0);
        EXPECT_EQ(loginFrom(httpd.base, from, "webuser", "w3b-pass", "-b /tmp/jar"), "|200");
        std::string err = httpd.daemon->err();
        EXPECT_NE(err.find("device token key " + key + ": " + b.reason), std::string::npos) << err;
    }
    unlink("/tmp/jar2");
    EXPECT_EQ(loginFrom(httpd.base, "127.0.3.1", "webuser", "w3b-pass", "-c /tmp/jar2"), "|200");
    EXPECT_FALSE(tokenIn("/tmp/jar2").empty());
    EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
    std::string err = httpd.daemon->err();
    size_t warnings = 0;
    for (size_t at = err.find("device token key " + key + ": "); at != std::string::npos;
         at = err.find("device token key " + key + ": ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, std::size(breaks)) << "one warning each: " << err;
}

// A first start by hand (no unit made its state directory), with /var/lib
// of its own: tvrhttpd makes /var/lib/tvrhttpd as its user and keys/ 0700
// in it when it may, and otherwise says what is wrong and what to do; it
// follows no symbolic link another user placed and uses no directory
// another user owns or may write.
TEST_F(Login, TvrhttpdMakesItsStateDirectoryOnAFirstStartByHand)
{
    BusClient client;
    ASSERT_TRUE(hostReady(client)) << host->out();
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www"), 0);
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    struct Start {
        const char* what;
        std::string setUp, as;
        // The layout made (stat -c '%a %u %F' of the state directory, of
        // keys and of the key), or the reason it refuses.
        std::string made, reason;
    };
    const Start starts[] = {
        {"as root, nothing there", "true", "",
         "755 0 directory\n700 0 directory\n600 0 regular file\n", ""},
        {"as nobody, the state directory given to it", "mkdir /var/lib/tvrhttpd && chown 65534 /var/lib/tvrhttpd",
         nobody, "755 65534 directory\n700 65534 directory\n600 65534 regular file\n", ""},
        {"as root, the state directory root's own link", "mkdir /var/lib/real && ln -s real /var/lib/tvrhttpd", "",
         "755 0 directory\n700 0 directory\n600 0 regular file\n", ""},
        {"as nobody, nothing there", "true", nobody, "",
         "cannot make its directory /var/lib/tvrhttpd: Permission denied (make it for uid 65534)"},
        {"another user's state directory", "mkdir /var/lib/tvrhttpd && chown 65534 /var/lib/tvrhttpd", "", "",
         "its directory /var/lib/tvrhttpd belongs to uid 65534"},
        {"a state directory others may write", "mkdir -m 777 /var/lib/tvrhttpd", "", "",
         "others may write its directory /var/lib/tvrhttpd (mode 0777)"},
        {"a state directory that is another user's link",
         "mkdir /var/lib/real && ln -s real /var/lib/tvrhttpd && chown -h 65534 /var/lib/tvrhttpd", "", "",
         "/var/lib/tvrhttpd is a symbolic link of uid 65534"},
        {"a keys directory that is another user's link",
         "mkdir -p /var/lib/tvrhttpd /var/lib/real && ln -s ../real /var/lib/tvrhttpd/keys && "
         "chown -h 65534 /var/lib/tvrhttpd/keys",
         "", "", "/var/lib/tvrhttpd/keys is a symbolic link of uid 65534"},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.what);
        // A /var/lib of its own, in a mount namespace of its own.
        std::vector<std::string> runAs = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                          "mount -t tmpfs -o mode=0755 tmpfs /var/lib && " + s.setUp + " && exec " +
                                              s.as + " \"$@\"",
                                          "sh"};
        Tvrhttpd httpd(dir, {}, runAs, "");
        if (!s.reason.empty()) {
            EXPECT_EQ(refused(*httpd.daemon), 1);
            EXPECT_NE(httpd.daemon->err().find("tvrhttpd: cannot use the device key "
                                               "/var/lib/tvrhttpd/keys/device.key: " + s.reason),
                      std::string::npos)
                << httpd.daemon->err();
            continue;
        }
        ASSERT_FALSE(httpd.base.empty()) << httpd.daemon->err();
        std::string root = "/proc/" + std::to_string(httpd.daemon->pid()) + "/root/var/lib/tvrhttpd";
        EXPECT_EQ(output("stat -L -c '%a %u %F' " + root + " " + root + "/keys " + root + "/keys/device.key"), s.made);
        EXPECT_EQ(output("stat -c %s " + root + "/keys/device.key"), "32\n");
        EXPECT_EQ(httpd.daemon->stop(), 0) << httpd.daemon->err();
    }
}

}  // namespace
