/* The client host and the real router: it comes back to the bus when its
 * router starts after it or restarts, and its modules hear of the new
 * connection through the framework's peer events. */
#include "daemon_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace daemon_test;
using ::testing::ElementsAre;

namespace {

// Exact-match counter for module log lines that repeat across restarts.
size_t count(const std::vector<std::string>& v, const std::string& what)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

// Runs the real router and the client host on one socket in a fresh directory; both get the same
// env, so the client reaches the router through DMBUS_SYSTEM.
class ClientAndRouter : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tempDir();
        sys = dir + "/sys.sock";
        // DMBUS_SYS_BUS is left out, so DMBUS_SYSTEM alone names the router socket.
        env = {{"DMBUS_SYS_BUS", std::nullopt}, {"DMBUS_SYSTEM", sys}};
    }

    std::unique_ptr<Daemon> startRouter()
    {
        auto router = std::make_unique<Daemon>(std::vector<std::string>{binary("dmbus_sysbus"), "-f"}, dir, env);
        // Returns only once the socket accepts, so a client started afterwards finds the router
        // up.
        EXPECT_TRUE(router->waitUntil([&] { return accepts(sys); })) << router->err();
        return router;
    }

    std::unique_ptr<Daemon> startClient()
    {
        // The renew module writes its events to dir/log, which log() reads back.
        return std::make_unique<Daemon>(std::vector<std::string>{binary("dmbus_client"), "-f", "--verbose=300", "-s",
                                                                 library("clientmod_renew.so"), "-a", dir + "/log"},
                                        dir, env);
    }

    std::vector<std::string> log() const { return lines(readFile(dir + "/log")); }

    /* Waits until the module's log holds `n` lines `what`. */
    bool logged(Daemon& d, const std::string& what, size_t n = 1)
    {
        // At least n, not exactly n, since the module may log more before the check runs.
        return d.waitUntil([&] { return count(log(), what) >= n; });
    }

    std::string dir, sys;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(ClientAndRouter, BackAfterItsRouterRestarts)
{
    auto router = startRouter();
    auto client = startClient();
    /* The module asks at its start and again when the connection it found
     * there completes (the framework's opened event comes in the loop). */
    ASSERT_TRUE(logged(*client, "renew answered", 2)) << client->out();
    EXPECT_THAT(log(), ElementsAre("renew started with system bus", "renew opened system bus", "renew answered",
                                   "renew answered"));

    // Each pass stops and restarts the router: restart 1 waits for 3 answers in all, restart 2 for
    // 4.
    for (size_t restart = 1; restart <= 2; restart++) {
        EXPECT_EQ(0, router->stop());
        // Each stop drops one connection, so the closed count equals the restart number.
        ASSERT_TRUE(logged(*client, "renew closed", restart)) << client->out();
        EXPECT_TRUE(client->running());
        router = startRouter();
        ASSERT_TRUE(logged(*client, "renew answered", 2 + restart)) << client->out();
        std::vector<std::string> l = log();
        ASSERT_GE(l.size(), 3u);
        // The last three lines give the order of each restart: closed, then the new connection's
        // opened event, then its answer.
        EXPECT_THAT(std::vector<std::string>(l.end() - 3, l.end()),
                    ElementsAre("renew closed", "renew opened system bus", "renew answered"));
        // Each restart adds exactly one lost message and one back message.
        EXPECT_EQ(restart, count(messages(client->out()), "Lost the system bus: dmbus_client connects again"));
        EXPECT_EQ(restart, count(messages(client->out()), "System bus back: dmbus_client is connected to " + sys));
    }

    EXPECT_EQ(0, client->stop());
    // With the router up at start, neither the start nor the restarts write to stderr.
    EXPECT_EQ("", client->err());
    EXPECT_EQ(0, router->stop());
}

TEST_F(ClientAndRouter, StartedBeforeItsRouter)
{
    auto client = startClient();
    ASSERT_TRUE(client->waitForOutput("entered event loop")) << client->err();
    // Started with no router, the host reports the missing bus once on stderr and still enters its
    // loop.
    EXPECT_EQ("dmbus_client: no system bus (" + sys +
                  " (DMBUS_SYSTEM): No such file or directory, dmbus://ipc:{/var/run/dmbus_sys}: No such file or "
                  "directory); it connects once one comes up\n",
              client->err());
    // Only the start line is logged: with no connection there was nothing to ask.
    EXPECT_THAT(log(), ElementsAre("renew started without system bus"));

    auto router = startRouter();
    ASSERT_TRUE(logged(*client, "renew answered")) << client->out();
    // The router's arrival brings one opened event and one answer, with no closed before them.
    EXPECT_THAT(log(), ElementsAre("renew started without system bus", "renew opened system bus", "renew answered"));
    // Coming up after start counts as the bus coming back, once.
    EXPECT_EQ(1u, count(messages(client->out()), "System bus back: dmbus_client is connected to " + sys));
    EXPECT_EQ(0, client->stop());
    EXPECT_EQ(0, router->stop());
}

} // namespace
