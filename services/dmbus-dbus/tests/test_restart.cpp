// A router that is killed and started again: the bridge serves D-Bus
// callers again on the new one, its notification requests follow, and it
// says goodbye to the router it has at the end.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

class Restart : public BridgeStack {
protected:
    /* The router killed with -9 and another started on the same socket;
     * returns when the new one takes connections. */
    void restartRouter()
    {
        sysbus_->stop(SIGKILL);
        sysbus_ = start({daemon_test::binary("dmbus_sysbus"), "-f"});
        ASSERT_TRUE(waitFor([&] { return daemon_test::accepts(dir_ + "/dmbus_sys"); }));
    }
    /* One D-Bus call through the bridge to the plug-in, answered with its value. */
    bool answered() { return contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""); }
};

TEST_F(Restart, CallsAreAnsweredAgainOnTheNewRouter)
{
    startBridge();
    ASSERT_TRUE(answered());
    for (int round = 0; round < 2; round++) {
        restartRouter();
        auto back = std::chrono::steady_clock::now();
        /* The caller goes on calling; between the routers it hears errors. */
        ASSERT_TRUE(waitFor([&] { return answered(); })) << bridge_->out();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
        std::printf("round %d: answered %lld ms after the new router took connections\n", round,
                    static_cast<long long>(ms.count()));
        EXPECT_TRUE(traced("System bus back: brtest announces itself again"));
    }
    /* Bus functions of D-Bus services reach it again as well. */
    startService();
    Result r = bus({"call", "org.test.Svc/org/test/Obj.org.test.Iface", "Echo", "string:hi"});
    EXPECT_EQ(r.out, "return string \"hi\"\ndone\n") << r.err;

    /* The goodbye goes to the router of now. */
    auto notes = busProcess({"watch"});
    ASSERT_TRUE(notes->waitForOutput("ready"));
    EXPECT_EQ(bridge_->stop(SIGTERM), 0);
    EXPECT_TRUE(notes->waitForOutput("note type=11 name=brtest")) << notes->out();
}

TEST_F(Restart, EnabledNotificationsFollowOnTheNewRouter)
{
    startBridge();
    listenNotifications();
    std::string id = notificationCall("/Test", "Enable");
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    restartRouter();
    /* Made again under the same id, once the plug-in serves /Test there. */
    ASSERT_TRUE(waitFor([&] { return traced("Notifications of /Test follow again"); })) << bridge_->out();
    Result set = send("/Test", "org.freedesktop.DBus.Properties.Set",
                      {"string:com.tevrano.dm.Test", "string:Int", "variant:int32:21"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(nextNotification(), "/Test Int a{sv}");
    Result off = send("/Test", "com.tevrano.dmbus.Notification.Disable", {"uint32:" + id});
    EXPECT_EQ(off.err, "Error org.freedesktop.DBus.Error.Failed: Invalid id specified\n") << "not the owner";
    EXPECT_EQ(notificationCall("/Test", "Disable", DBUS_TYPE_UINT32, uint32_t(std::stoul(id))), "ok");
}

TEST_F(Restart, AnObjectServedOnlyLaterIsFollowedOnceItIsBack)
{
    startBridge();
    listenNotifications();
    std::string id = notificationCall("/Test", "Enable");
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    /* The new router comes without the plug-in: it has none to ask. */
    sysbus_->stop(SIGKILL);
    others_[1]->stop(SIGKILL);
    restartRouter();
    ASSERT_TRUE(waitFor([&] { return traced("Notifications of /Test requested again"); })) << bridge_->out();
    startPlugin(sourceDir() + "/plugin/bridgetest.odl", "bt");
    ASSERT_TRUE(waitFor([&] { return traced("Notifications of /Test follow again"); })) << bridge_->out();
    Result set = send("/Test", "org.freedesktop.DBus.Properties.Set",
                      {"string:com.tevrano.dm.Test", "string:Int", "variant:int32:22"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(nextNotification(), "/Test Int a{sv}");
}

} // namespace
