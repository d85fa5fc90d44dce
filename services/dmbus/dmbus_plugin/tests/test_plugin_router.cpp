/* The whole road: the system-bus router, the plug-in host with a definition
 * and its plug-in, and a client that reaches the plug-in's objects and
 * settings only through the router. */
#include "daemon_runner.hpp"
#include "fake_sysbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

using namespace daemon_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

class PluginThroughRouter : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tempDir();
        sys = dir + "/sys.sock";
        odl = dir + "/test.odl";
        std::ofstream(odl) << "plugin \"" << library("plugin_testplugin.so") << "\"\n"
                           << "object RouterAlpha\n  grant everybody read value\n  param string Label = \"a\"\nend\n"
                           << "object RouterBeta\n  grant everybody read value\nend\n";
        env = {{"DMBUS_SYS_BUS", std::nullopt}, {"DMBUS_SYSTEM", sys}, {"TESTPLUGIN_LOG", dir + "/plugin.log"}};
        router = std::make_unique<Daemon>(std::vector<std::string>{binary("dmbus_sysbus"), "-f"}, dir, env);
        ASSERT_TRUE(router->waitUntil([&] { return accepts(sys); })) << router->err();
    }

    void TearDown() override
    {
        if (router) {
            EXPECT_EQ(0, router->stop());
        }
    }

    /* Paths the router relays for a get of `path`, and error codes. */
    bool get(FakeSysBus& client, const std::string& path, std::vector<std::string>& paths,
             std::vector<uint32_t>& errors)
    {
        peer_info_t* peer = dmbus_client_connect(client.context(), ("dmbus://ipc:{" + sys + "}").c_str());
        if (!peer) {
            return false;
        }
        request_t* req = request_create_getObject(path.c_str(), 0xFFFFFFFF, request_get_parameters);
        bool done = false;
        request_setData(req, &done);
        request_setDoneHandler(req, [](request_t*, dmbus_t*, peer_info_t*, void* data) {
            *static_cast<bool*>(data) = true;
            return true;
        });
        bool ok = dmbus_sendRequest(client.context(), peer, req) && client.pumpUntil([&] { return done; }, 10);
        reply_t* reply = request_reply(req);
        for (reply_item_t* item = reply ? reply_firstItem(reply) : nullptr; item; item = reply_nextItem(item)) {
            if (reply_item_type(item) == 1) {
                char* p = object_pathChar(reply_item_object(item), 0);
                paths.emplace_back(p ? p : "");
                std::free(p);
            } else if (reply_item_type(item) == 3) {
                errors.push_back(reply_item_error(item));
            }
        }
        request_destroy(req);
        peer_close(peer);
        client.pump(0);
        return ok;
    }

    std::string dir, sys, odl;
    std::map<std::string, std::optional<std::string>> env;
    std::unique_ptr<Daemon> router;
};

TEST_F(PluginThroughRouter, ObjectsServedAnnouncedAndWithdrawn)
{
    Daemon host({binary("dmbus_plugin"), "-f", "-o", "stdout", "-c", odl}, dir, env);
    FakeSysBus client("");
    std::vector<std::string> paths;
    std::vector<uint32_t> errors;
    /* Served once announced. */
    ASSERT_TRUE(client.pumpUntil([&] {
        paths.clear();
        errors.clear();
        return get(client, "RouterAlpha", paths, errors) && !paths.empty();
    })) << host.out();
    EXPECT_THAT(paths, ElementsAre("RouterAlpha"));
    EXPECT_TRUE(errors.empty());

    /* A setting sent to the router reaches the host from its system bus. */
    notification_t* n = notification_create(notify_application_change_setting);
    notification_addParameter(n, notification_parameter_create("TraceLevel", "400"));
    peer_info_t* peer = dmbus_client_connect(client.context(), ("dmbus://ipc:{" + sys + "}").c_str());
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(dmbus_sendNotification(client.context(), peer, 0, n));
    notification_parameter_t* p = notification_parameter_create("TraceLevel", "401");
    notification_t* n2 = notification_create(notify_application_change_setting);
    notification_addParameter(n2, p);
    ASSERT_TRUE(dmbus_sendNotification(client.context(), peer, 0, n2));
    notification_destroy(n);
    notification_destroy(n2);
    ASSERT_TRUE(client.pumpUntil([&] { return host.out().find("Change TraceLevel to 401") != std::string::npos; }))
        << host.out();

    EXPECT_EQ(0, host.stop());
    EXPECT_THAT(messages(host.out()), Contains("Exit dmbus_plugin"));
    /* Withdrawn with the stopping notification. */
    ASSERT_TRUE(client.pumpUntil([&] {
        paths.clear();
        errors.clear();
        return get(client, "RouterAlpha", paths, errors) && paths.empty() && !errors.empty();
    }));
    EXPECT_THAT(errors, Contains(static_cast<uint32_t>(dmbus_error_not_found)));
}

/* The router keeps an object for the first host that announced it. A host
 * none of whose objects it accepts does not start and names them; one with
 * some refused says so for each and serves the rest. */
TEST_F(PluginThroughRouter, RefusedObjectsAreSaid)
{
    Daemon first({binary("dmbus_plugin"), "-f", "-n", "first", "-c", odl}, dir, env);
    FakeSysBus client("");
    std::vector<std::string> paths;
    std::vector<uint32_t> errors;
    ASSERT_TRUE(client.pumpUntil([&] {
        paths.clear();
        errors.clear();
        return get(client, "RouterBeta", paths, errors) && !paths.empty();
    })) << first.out();

    /* In the foreground and on its way to the background alike. */
    for (std::vector<std::string> argv : {std::vector<std::string>{binary("dmbus_plugin"), "-f", "-n", "second"},
                                          std::vector<std::string>{binary("dmbus_plugin"), "-n", "second"}}) {
        argv.insert(argv.end(), {"-c", odl});
        Daemon second(argv, dir, env);
        EXPECT_EQ(255, second.wait());
        EXPECT_EQ("dmbus plugin (second) failed to initialize\n", second.out());
        EXPECT_EQ("second: object RouterAlpha refused by the system bus: served by first; object RouterBeta refused "
                  "by the system bus: served by first (not started; add -f -v for the trace)\n",
                  second.err());
    }

    std::string partOdl = dir + "/part.odl";
    std::ofstream(partOdl) << "object RouterBeta\nend\nobject RouterGamma\n  grant everybody read value\nend\n";
    Daemon third({binary("dmbus_plugin"), "-f", "-n", "third", "-c", partOdl}, dir, env);
    ASSERT_TRUE(client.pumpUntil([&] {
        paths.clear();
        errors.clear();
        return get(client, "RouterGamma", paths, errors) && !paths.empty();
    })) << third.err();
    EXPECT_THAT(paths, ElementsAre("RouterGamma"));
    // Gamma may be served before the host has read Beta's refusal.
    EXPECT_TRUE(third.waitUntil([&] { return third.err().find('\n') != std::string::npos; }));
    EXPECT_EQ("third: object RouterBeta refused by the system bus: served by first\n", third.err());
    EXPECT_TRUE(third.running());

    /* The first host still serves what it announced. */
    paths.clear();
    errors.clear();
    ASSERT_TRUE(get(client, "RouterBeta", paths, errors));
    EXPECT_THAT(paths, ElementsAre("RouterBeta"));
    EXPECT_EQ(0, third.stop());
    EXPECT_EQ(0, first.stop());
    EXPECT_EQ("", first.err());
}

/* A process of another user listening at the bus's path: in a directory
 * others can write, it may bind the path while the router is stopped. It
 * writes how many bytes it was sent to `count` after each read. */
struct FakeRouter {
    pid_t pid = -1;
    FakeRouter(const std::string& path, const std::string& count)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(126);
            }
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
            unlink(path.c_str());
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
                _exit(1);
            }
            (void) !write(ready[1], "L", 1);
            size_t total = 0;
            std::vector<int> peers;
            for (;;) {
                std::vector<pollfd> fds{{fd, POLLIN, 0}};
                for (int p : peers) {
                    fds.push_back({p, POLLIN, 0});
                }
                if (poll(fds.data(), fds.size(), -1) <= 0) {
                    continue;
                }
                if (fds[0].revents & POLLIN) {
                    peers.push_back(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
                }
                for (size_t i = 1; i < fds.size(); i++) {
                    char buf[4096];
                    ssize_t n = (fds[i].revents & (POLLIN | POLLHUP)) ? read(fds[i].fd, buf, sizeof buf) : -1;
                    if (n > 0) {
                        total += size_t(n);
                        std::ofstream(count) << total;
                    }
                }
            }
        }
        close(ready[1]);
        char c = 0;
        if (pid < 0 || read(ready[0], &c, 1) != 1) {
            stop();
        }
        close(ready[0]);
    }
    FakeRouter(const FakeRouter&) = delete;
    FakeRouter& operator=(const FakeRouter&) = delete;
    ~FakeRouter() { stop(); }
    bool listening() const { return pid > 0; }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

/* Where others can write, another user's process may listen at the bus's
 * path. The hosts judge who listens (SO_PEERCRED) before they send a byte,
 * at start and when they connect again, and refuse it with its uid; the
 * router itself refuses to listen there unless told to (-W). */
class FakeRouterAtTheBusPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tempDir();
        chmod(dir.c_str(), 0711);  // the other user reaches its directory below
        open = dir + "/open";
        mkdir(open.c_str(), 0777);
        chmod(open.c_str(), 0777);
        sys = open + "/sys.sock";
        count = dir + "/sent";
        odl = dir + "/test.odl";
        std::ofstream(odl) << "object FakeAlpha\n  grant everybody read value\nend\n";
        env = {{"DMBUS_SYS_BUS", std::nullopt}, {"DMBUS_SYSTEM", sys}};
    }
    std::string sent() { return readFile(count).empty() ? "0" : readFile(count); }

    std::string dir, open, sys, count, odl;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(FakeRouterAtTheBusPath, TheRouterDoesNotListenWhereOthersCanWrite)
{
    Daemon router({binary("dmbus_sysbus"), "-f"}, dir, env);
    EXPECT_EQ(255, router.wait());
    EXPECT_THAT(router.err(), ::testing::HasSubstr("dmbus_sysbus: not listening on " + sys + ": " + open +
                                                   " (mode 0777) is writable by others, so another user could "
                                                   "listen there in its place (-W to listen anyway)"));
    EXPECT_FALSE(accepts(sys));
}

TEST_F(FakeRouterAtTheBusPath, HostsRefuseItAtStart)
{
    FakeRouter fake(sys, count);
    ASSERT_TRUE(fake.listening());
    const std::string why = "its process runs as uid 65534, not as root or the bus's user (DMBUS_SYSTEM_USER)";
    struct Case {
        std::vector<std::string> argv;
        int status;  /* -1: still running */
        std::string err;
    };
    const Case cases[] = {
        {{binary("dmbus_plugin"), "-f", "-c", odl}, 255,
         "dmbus_plugin: cannot connect to the system bus at " + sys + ": " + why +
             ", and no listen socket of its own (-I, -A and -P) (not started; add -f -v for the trace)\n"},
        {{binary("dmbus_client"), "-f", "--verbose=300"}, -1,
         "dmbus_client: no system bus (" + sys + " (DMBUS_SYSTEM): " + why +
             ", dmbus://ipc:{/var/run/dmbus_sys}: No such file or directory); it connects once one comes up\n"},
        /* The bridge would take the stamps for its D-Bus callers' uids. */
        {{binary("dmbus_bridge"), "-f", "-n", "brtest"}, 255,
         "brtest: cannot connect to the system bus at " + sys + ": " + why +
             " (not started; add -f -v for the trace)\n"},
        /* A tool's request, a value set among them, goes nowhere either. */
        {{binary("dmbus_cli"), "set", "FakeAlpha", "Secret=x"}, 1,
         "dmbus_cli: cannot reach dmbus://ipc:{" + sys + "}: " + why + "\n"},
    };
    for (const Case& c : cases) {
        Daemon host(c.argv, dir, env);
        if (c.status >= 0) {
            EXPECT_EQ(c.status, host.wait()) << c.argv[0];
        } else {
            /* Its loop runs: a stop is taken as one. */
            EXPECT_TRUE(host.waitForOutput("entered event loop")) << host.out();
            EXPECT_TRUE(host.running()) << c.argv[0];
            EXPECT_EQ(0, host.stop());
        }
        EXPECT_EQ(c.err, host.err()) << c.argv[0];
    }
    EXPECT_EQ("0", sent()) << "a host sent the other user's process something";
}

TEST_F(FakeRouterAtTheBusPath, AHostRefusesItWhenItConnectsAgainAndComesBackToTheRouter)
{
    auto router = std::make_unique<Daemon>(std::vector<std::string>{binary("dmbus_sysbus"), "-f", "-W"}, dir, env);
    ASSERT_TRUE(router->waitUntil([&] { return accepts(sys); })) << router->err();
    Daemon host({binary("dmbus_plugin"), "-f", "-v", "-o", "stdout", "-c", odl}, dir, env);
    FakeSysBus client("");
    auto served = [&] {
        peer_info_t* peer = dmbus_client_connect(client.context(), ("dmbus://ipc:{" + sys + "}").c_str());
        if (!peer) {
            return false;
        }
        request_t* req = request_create_getObject("FakeAlpha", 0, 0);
        bool done = false, found = false;
        request_setData(req, &done);
        request_setDoneHandler(req, [](request_t*, dmbus_t*, peer_info_t*, void* data) {
            *static_cast<bool*>(data) = true;
            return true;
        });
        bool ok = dmbus_sendRequest(client.context(), peer, req) && client.pumpUntil([&] { return done; }, 10);
        reply_t* reply = request_reply(req);
        found = ok && reply && reply_firstItem(reply) && reply_item_type(reply_firstItem(reply)) == 1;
        request_destroy(req);
        peer_close(peer);
        client.pump(0);
        return found;
    };
    ASSERT_TRUE(client.pumpUntil(served)) << host.out();

    /* The router goes; another user's process takes the path. */
    EXPECT_EQ(0, router->stop());
    router.reset();
    FakeRouter fake(sys, count);
    ASSERT_TRUE(fake.listening());
    EXPECT_TRUE(host.waitForOutput("The system bus at " + sys + " is refused: its process (pid " +
                                   std::to_string(fake.pid) + ") runs as uid 65534"))
        << host.out();
    EXPECT_TRUE(host.running());
    fake.stop();
    EXPECT_EQ("0", sent()) << "the host announced itself to the other user's process";

    /* The router is back: so is the host. */
    router = std::make_unique<Daemon>(std::vector<std::string>{binary("dmbus_sysbus"), "-f", "-W"}, dir, env);
    ASSERT_TRUE(router->waitUntil([&] { return accepts(sys); })) << router->err();
    EXPECT_TRUE(client.pumpUntil(served)) << host.out();
    EXPECT_EQ(0, host.stop());
    EXPECT_EQ(0, router->stop());
}

} // namespace
