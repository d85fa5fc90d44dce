// The example plug-in in the plug-in host, reached through the router.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "sysbus_fixture.h"

using namespace sysbus_test;

class ExamplePlugin : public SysbusTest {
protected:
    void SetUp() override
    {
        SysbusTest::SetUp();
        if (HasFatalFailure())
            return;
        const char* src = std::getenv("GW_SOURCE_DIR");
        odl_ = std::string(src ? src : SYSBUS_SOURCE_ROOT) + "/examples/example.odl";
        if (::access(bin("dmbus_plugin").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no plug-in host in this build";
        servers_.push_back(spawn({bin("dmbus_plugin"), "-f", "--verbose=400", "-c", odl_}, 0, dir_ + "/plugin.log"));
        ASSERT_TRUE(waitNames({"Example"}, true)) << "the plug-in host did not announce Example";
    }

    // Whether the file comes to hold `text` within timeoutMs.
    bool waitText(const std::string& file, const std::string& text, int timeoutMs = 5000)
    {
        for (int waited = 0;; waited += 10) {
            if (fileText(file).find(text) != std::string::npos)
                return true;
            if (waited >= timeoutMs)
                return false;
            pump(10);
        }
    }
    static std::string fileText(const std::string& file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    std::string odl_;
};

TEST_F(ExamplePlugin, GetThroughTheRouter)
{
    request_t* req = request_create_getObject("Example", 0, request_get_parameters);
    Result res = call(req);
    request_destroy(req);
    ASSERT_TRUE(res.done);
    EXPECT_TRUE(res.errors.empty());
    ASSERT_EQ(res.objects.size(), 1u);
    EXPECT_EQ(res.objects[0], "Example");
    EXPECT_EQ(res.params[0], (std::vector<std::string>{"Description", "Started", "CounterNumberOfEntries"}));
}

TEST_F(ExamplePlugin, ExecuteThroughTheRouter)
{
    // Positional argument by index path, then the counter's own step by key.
    request_t* inc = request_create_executeFunction("Example.Counter.1", "increment", 0);
    variant_t by{};
    variant_initialize(&by, variant_type_unknown);
    variant_setUInt32(&by, 5);
    request_addParameter(inc, "", &by);
    variant_cleanup(&by);
    Result r1 = call(inc);
    request_destroy(inc);
    ASSERT_TRUE(r1.done);
    EXPECT_TRUE(r1.errors.empty());
    EXPECT_EQ(r1.returns, std::vector<std::string>{"5"});

    request_t* byKey =
        request_create_executeFunction("/Example/Counter/errors", "increment",
                                       request_attr_key_notation | request_attr_slash_separator);
    Result r2 = call(byKey);
    request_destroy(byKey);
    EXPECT_EQ(r2.returns, std::vector<std::string>{"10"});

    request_t* total = request_create_executeFunction("Example", "total", 0);
    Result r3 = call(total);
    request_destroy(total);
    EXPECT_EQ(r3.returns, std::vector<std::string>{"15"});
}

// Patterns that make a backtracking matcher run for minutes are answered at
// once, and the host serves the next request.
TEST_F(ExamplePlugin, HostileFindAnswersPromptly)
{
    struct Case {
        const char* pattern;
        uint32_t attrs;
        std::vector<std::string> found;
    };
    std::string oneOrTwo;
    for (int i = 0; i < 11; ++i)
        oneOrTwo += "+(?|?" "?)";
    oneOrTwo += "x";
    const std::string condition = "*=" + oneOrTwo;
    const Case cases[] = {
        {"*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))x", 0, {}},
        {oneOrTwo.c_str(), 0, {}},
        {condition.c_str(), request_find_condition, {}},
        {"Counter.!(1)", 0, {"Example.Counter.2"}},
        {"*=+(errors|visits)", request_find_condition, {"Example.Counter.1", "Example.Counter.2"}},
    };
    for (const Case& c : cases) {
        request_t* find = request_create_findObjects("Example", c.pattern, 0xFFFFFFFFu, c.attrs);
        Result res = call(find, 3000);
        request_destroy(find);
        EXPECT_TRUE(res.done) << c.pattern;
        EXPECT_TRUE(res.errors.empty()) << c.pattern;
        EXPECT_EQ(res.objects, c.found) << c.pattern;
    }
    request_t* tooLong = request_create_findObjects("Example", std::string(300, '*').c_str(), 0xFFFFFFFFu, 0);
    Result res = call(tooLong, 3000);
    request_destroy(tooLong);
    EXPECT_EQ(res.errors, std::vector<uint32_t>{dmbus_error_invalid_value});
}

// A local user sees the whole tree it may read: the example grants read to
// everybody, so a dump of everything and a find with a wildcard first
// element show it as they do to root.
TEST_F(ExamplePlugin, NobodySeesWhatItMayRead)
{
    if (::access(bin("dmbus_dump").c_str(), X_OK) != 0)
        GTEST_SKIP() << "no dmbus_dump in this build";
    const std::string uri = "dmbus://ipc:{" + sock_ + "}";
    struct Case {
        std::string uri;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {uri, {"Example", "Example.Description=Example plug-in of the data-model bus", "Example.Counter.2.Step=10"}},
        {uri + "/*", {"Example.Counter.1", "Example.Counter.2.Name=errors"}},
        {uri + "/*/Counter/*/Name=visits", {"Example.Counter.1.Name=visits"}},
    };
    for (const Case& c : cases) {
        Proc dump = spawn({bin("dmbus_dump"), "-U", c.uri}, 65534);
        ASSERT_GT(dump.pid, 0);
        waitLine(dump, "\x01never", 10000);  // until its output ends
        int status = -1;
        ::waitpid(dump.pid, &status, 0);
        dump.pid = -1;
        std::string out;
        for (const std::string& l : dump.lines)
            out += l + "\n";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.uri << "\n" << out;
        for (const std::string& line : c.expect)
            EXPECT_NE(std::find(dump.lines.begin(), dump.lines.end(), line), dump.lines.end()) << c.uri << ": " << line
                                                                                              << "\n" << out;
    }
}

// The first live owner keeps a name: a second host announcing it is refused
// and says so, the router says so too, the refused host's announcement and
// stop reach nobody else, and the first host stays reachable.
TEST_F(ExamplePlugin, FirstOwnerKeepsItsName)
{
    clientNotes().clear();
    Proc second = spawn({bin("dmbus_plugin"), "-f", "--verbose=400", "-n", "second", "-c", odl_}, 0,
                        dir_ + "/second.log");
    EXPECT_TRUE(waitText(dir_ + "/router.log", "Object Example is served by dmbus_plugin (pid " +
                                                   std::to_string(servers_[0].pid) + "): refused to second (pid " +
                                                   std::to_string(second.pid) + ")"));
    EXPECT_TRUE(waitText(dir_ + "/second.log", "Object Example is served by dmbus_plugin: the system bus refused it to second"));
    // With nothing left to serve it does not start, and says so.
    EXPECT_TRUE(waitText(dir_ + "/second.log", "second: object Example refused by the system bus: served by "
                                               "dmbus_plugin (not started; add -f -v for the trace)"));
    stop(second);
    request_t* get = request_create_getObject("Example", 0, 0);
    Result res = call(get);
    request_destroy(get);
    EXPECT_TRUE(res.errors.empty());
    EXPECT_EQ(res.objects, std::vector<std::string>{"Example"});
    pump(50);
    for (const std::string& note : clientNotes())
        EXPECT_EQ(note.find("second"), std::string::npos) << note;
}

// A background host holds its pid file locked: a second one of the same
// name refuses to start and leaves the file alone. The router in the
// background has a pid file too.
TEST_F(ExamplePlugin, SecondDaemonOfANameRefusesToStart)
{
    struct Case {
        std::string pidFile;
        std::vector<std::string> argv;
        std::string bus;  // the host uses our router; the second router gets a socket of its own
    };
    const Case cases[] = {
        // No definition: the router already has Example from the first host.
        {"/var/run/pidtest.pid", {bin("dmbus_plugin"), "-n", "pidtest", "-o", "stdout", "--verbose=100"}, sock_},
        {"/var/run/dmbus_sysbus.pid", {bin("dmbus_sysbus"), "-o", "stdout", "--verbose", "100"}, dir_ + "/sys2"},
    };
    for (const Case& c : cases) {
        ::setenv(DMBUS_ENV_SYSTEM, c.bus.c_str(), 1);
        Proc first = spawn(c.argv, 0, dir_ + "/first.log");
        int status = -1;
        ::waitpid(first.pid, &status, 0);  // the parent leaves once daemonized
        pid_t daemonPid = 0;
        for (int i = 0; i < 500 && !alive(daemonPid); ++i, ::usleep(10000))
            daemonPid = std::atoi(fileText(c.pidFile).c_str());
        ASSERT_TRUE(alive(daemonPid)) << c.pidFile;

        Proc again = spawn(c.argv, 0, dir_ + "/again.log");
        ::waitpid(again.pid, &status, 0);
        ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << c.pidFile;
        EXPECT_NE(fileText(dir_ + "/again.log").find("is already running (pid " + std::to_string(daemonPid)),
                  std::string::npos)
            << fileText(dir_ + "/again.log");
        EXPECT_EQ(fileText(c.pidFile), std::to_string(daemonPid));
        EXPECT_TRUE(alive(daemonPid));

        ::kill(daemonPid, SIGTERM);  // it removes its file as it stops
        for (int i = 0; i < 500 && ::access(c.pidFile.c_str(), F_OK) == 0; ++i)
            ::usleep(10000);
        EXPECT_NE(::access(c.pidFile.c_str(), F_OK), 0) << c.pidFile;
    }
}

// The router killed or stopped under a running host: the host's subscriber
// through the router is told its subscription ended, and a new router
// serves the host's objects again, the host having connected again and
// announced itself anew.
TEST_F(ExamplePlugin, HostComesBackToANewRouter)
{
    for (int signo : {SIGKILL, SIGTERM}) {
        request_t* sub = request_create_getObject("Example", 0, request_notify_all);
        Result watched;
        ASSERT_TRUE(start(sub, &watched));
        ASSERT_TRUE(pumpUntil(watched.done));
        ::kill(router_.pid, signo);
        ::waitpid(router_.pid, nullptr, 0);
        EXPECT_TRUE(pumpUntil(watched.cancelled, 5000)) << "signal " << signo;
        request_destroy(sub);

        router_ = spawn({bin("dmbus_sysbus"), "-f", "--verbose", "400"}, 0, dir_ + "/router.log");
        for (int i = 0; i < 1000 && !(bus_ = connection_connectToIPC(dmbus_connection(ctx_), sock_.c_str())); ++i)
            pump(10);
        ASSERT_NE(bus_, nullptr);
        EXPECT_TRUE(waitNames({"Example"}, true)) << "signal " << signo;
        request_t* get = request_create_getObject("Example.Counter.1", 0, request_get_parameters);
        Result res = call(get);
        request_destroy(get);
        EXPECT_EQ(res.objects, std::vector<std::string>{"Example.Counter.1"}) << "signal " << signo;
        EXPECT_TRUE(waitText(dir_ + "/plugin.log", "System bus back: dmbus_plugin announces itself again"));
    }
}
