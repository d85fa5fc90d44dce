/* The whole road: the system-bus router, the plug-in host with a definition
 * and its plug-in, and a client that reaches the plug-in's objects and
 * settings only through the router. */
#include "daemon_runner.hpp"
#include "fake_sysbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

} // namespace
