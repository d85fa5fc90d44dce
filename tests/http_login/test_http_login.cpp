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
#include <cstdio>
#include <memory>
#include <string>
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
        ASSERT_TRUE(router->waitUntil([] { return daemon_test::exists("/var/run/dmbus_sys"); }, 20));
        host = std::make_unique<Daemon>(std::vector<std::string>{daemon_test::binary("dmbus_plugin"), "-f", "-n",
                                                                 "acctsvc", "-c", definitionPath()},
                                        dir);
        http_authCookieInit(&area, "/", 0);
        area.cookieName = "SID";
        area.verifier = askAccounts;
    }
    void TearDown() override { http_authCookieCleanup(&area); }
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
    LoopServer server([this](http_request_t* rq, http_reply_t* rp, const std::string&) {
        std::string path = http_requestPath(rq);
        if (path == "/basic") {
            if (http_requestAuthenticate(rq, askAccounts, nullptr, nullptr) == 0)
                replyWith(rp, 200, "welcome");
            else
                http_replyWithAuthBasicFailed(rp, "gateway");
            return;
        }
        http_authSession_t* s = path == "/login" ? http_authCookieAuthenticate(&area, rq, rp, nullptr)
                                                 : http_authCookieCheckSession(&area, rq, rp);
        replyWith(rp, s ? 200 : 403, s ? std::string("session of ") + http_authSessionUsername(s) : "no");
    });
    BusClient client;
    bus = &client;
    ASSERT_TRUE(client.waitForHost()) << host->out();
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
    auto r = server.run(curl({"-c", "/tmp/login-jar", server.url("/login?username=webuser&password=w3b-pass")}));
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
    r = server.run(curl({server.url("/login?username=webuser&password=n3w-pass")}));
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

TEST_F(Login, TvrhttpdLogsInAgainstTheBus)
{
    BusClient client;
    ASSERT_TRUE(client.waitForHost()) << host->out();
    ASSERT_TRUE(client.call("addUser", {{"name", str("webuser")}, {"password", str("w3b-pass")}, {"groups", str("")}})
                    .succeeded());
    ASSERT_EQ(system("rm -rf /tmp/www && mkdir -p /tmp/www/private && echo open >/tmp/www/open.txt"
                     " && echo secret >/tmp/www/private/page.txt"),
              0);
    Daemon httpd({TVRHTTPD_PATH, "-l", "127.0.0.1:0", "-d", "/tmp/www", "--login", "--protect", "/private"}, dir);
    ASSERT_TRUE(httpd.waitForOutput("listening on")) << httpd.err();
    std::string out = httpd.out();
    std::string base = "http://127.0.0.1:" + out.substr(out.rfind(':') + 1, out.find('\n') - out.rfind(':') - 1);
    std::string curl = "curl -sS --max-time 20 -w '|%{http_code}' ";

    EXPECT_EQ(output(curl + base + "/open.txt"), "open\n|200");
    EXPECT_EQ(output(curl + "-o /dev/null " + base + "/private/page.txt"), "|401");
    EXPECT_EQ(output("curl -sS -o /dev/null -D - " + base + "/private/page.txt | grep -ci '^www-authenticate: basic'"),
              "1\n");
    EXPECT_EQ(output(curl + "-c /tmp/bad-jar '" + base + "/login?username=webuser&password=wrong'"),
              "login refused\n|401");
    EXPECT_EQ(output("grep -c TVRSESSION /tmp/bad-jar"), "0\n");
    EXPECT_EQ(output(curl + "-c /tmp/jar '" + base + "/login?username=webuser&password=w3b-pass'"),
              "logged in as webuser\n|200");
    EXPECT_EQ(output("grep -c TVRSESSION /tmp/jar"), "1\n");
    EXPECT_EQ(output(curl + "-b /tmp/jar " + base + "/private/page.txt"), "secret\n|200");
    EXPECT_EQ(output(curl + "-u webuser:w3b-pass " + base + "/private/page.txt"), "secret\n|200");
    EXPECT_EQ(output(curl + "-o /dev/null -u webuser:wrong " + base + "/private/page.txt"), "|401");

    // A stale session cookie is removed once, also by a login that waits on
    // the bus before it answers.
    std::string stale = "curl -sS -o /dev/null -D - -H 'Cookie: TVRSESSION=c3RhbGU=' '" + base;
    std::string cookies = " | tr -d '\\r' | grep -i '^set-cookie:' | sort";
    std::string refused = output(stale + "/login?username=webuser&password=wrong'" + cookies);
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
    EXPECT_NE(refused.find("TVRSESSION=;"), std::string::npos) << refused;
    std::string accepted = output(stale + "/login?username=webuser&password=w3b-pass'" + cookies);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), '\n'), 2) << accepted;
    EXPECT_NE(accepted.find("TVRSESSION=;"), std::string::npos) << accepted;
    std::string basic = output(stale + "/private/page.txt' -u webuser:wrong" + cookies);
    EXPECT_EQ(std::count(basic.begin(), basic.end(), '\n'), 1) << basic;

    // Several logins waiting on the bus at once each get their own answer.
    // Each answer goes to its own file: two curls writing to one pipe interleave.
    output("(" + curl + "-o /tmp/right.out '" + base + "/login?username=webuser&password=w3b-pass' >/tmp/right.code & " +
           curl + "-o /tmp/wrong.out '" + base + "/login?username=webuser&password=nope' >/tmp/wrong.code; wait)");
    EXPECT_EQ(output("cat /tmp/right.out /tmp/right.code"), "logged in as webuser\n|200");
    EXPECT_EQ(output("cat /tmp/wrong.out /tmp/wrong.code"), "login refused\n|401");

    EXPECT_EQ(httpd.stop(), 0) << httpd.err();
    EXPECT_EQ(httpd.out().find("w3b-pass"), std::string::npos);
    EXPECT_EQ(httpd.err().find("w3b-pass"), std::string::npos);
}

}  // namespace
