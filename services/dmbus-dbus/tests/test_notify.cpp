// com.tevrano.dmbus.Notification: bus notifications of an object as D-Bus
// signals, for as long as the D-Bus client that enabled them wants them.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

class Notify : public BridgeStack {
protected:
    Result set(const std::string& value)
    {
        return send("/Test", "org.freedesktop.DBus.Properties.Set",
                    {"string:com.tevrano.dm.Test", "string:Int", "variant:int32:" + value});
    }
};

TEST_F(Notify, EnabledChangesArriveAsSignals)
{
    startBridge();
    listenNotifications();
    std::string id = notificationCall("/Test", "Enable", DBUS_TYPE_INT32, uint32_t(-1));
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_LT(std::stoul(id), 0x80000000ul);
    ASSERT_EQ(set("9").status, 0);
    EXPECT_EQ(nextNotification(), "/Test Int a{sv}");

    /* Disabled: no more signals; the id is gone. */
    EXPECT_EQ(notificationCall("/Test", "Disable", DBUS_TYPE_UINT32, uint32_t(std::stoul(id))), "ok");
    ASSERT_EQ(set("10").status, 0);
    EXPECT_EQ(nextNotification(300), "");
    EXPECT_EQ(notificationCall("/Test", "Disable", DBUS_TYPE_UINT32, uint32_t(std::stoul(id))), "error Invalid id specified");
}

TEST_F(Notify, DisableEndsOnlyTheCallersOwnRequests)
{
    startBridge();
    std::string id = notificationCall("/Test", "Enable");
    uint32_t n = uint32_t(std::stoul(id));
    /* Another client cannot end it, by either form of the id. */
    Result other = send("/Test", "com.tevrano.dmbus.Notification.Disable", {"uint32:" + id});
    EXPECT_EQ(other.err, "Error org.freedesktop.DBus.Error.Failed: Invalid id specified\n");
    EXPECT_EQ(notificationCall("/Test", "Disable"), "error Invalid id specified");
    EXPECT_EQ(notificationCall("/Test", "Disable", DBUS_TYPE_UINT32, n | 0x80000000u), "ok");

    /* Nor an in-flight call of someone else. */
    auto hang = start({"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=20000",
                       "--dest=com.tevrano.dm", "/Test", "com.tevrano.dm.Test.hang"});
    /* Traced once as the call comes, once as it is sent for its caller. */
    ASSERT_TRUE(waitFor([&] { return tracedTimes("Sending dmbus request") >= 2; }));
    for (uint32_t guess = 1; guess < n + 8; guess++) {
        EXPECT_EQ(notificationCall("/Test", "Disable", DBUS_TYPE_UINT32, guess), "error Invalid id specified") << guess;
    }
    EXPECT_TRUE(hang->running());
}

TEST_F(Notify, IndependentEnablesSendEachTheirSignals)
{
    startBridge();
    listenNotifications();
    std::string a = notificationCall("/Test", "Enable");
    std::string b = notificationCall("/Test", "Enable");
    EXPECT_NE(a, b);
    ASSERT_EQ(set("11").status, 0);
    EXPECT_EQ(nextNotification(), "/Test Int a{sv}");
    EXPECT_EQ(nextNotification(), "/Test Int a{sv}");
}

TEST_F(Notify, AClientThatLeavesTakesItsRequestsAlong)
{
    startBridge();
    Result r = send("/Test", "com.tevrano.dmbus.Notification.Enable", {"int32:-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitFor([&] { return traced("Sending dmbus request"); }));
    /* dbus-send has left: its request is closed on the bus. */
    listenNotifications();
    ASSERT_EQ(set("12").status, 0);
    EXPECT_EQ(nextNotification(500), "");
}

TEST_F(Notify, SignalPathsAndInterfacesAreValidDbusNames)
{
    startBridge({"-s", "com.my-bridge", "-P"}, {}, "com.my-bridge");
    listenNotifications("com.my_bridge.dmbus.Notification");
    std::string id = notificationCall("/com/my0x2Dbridge/Test/Items", "Enable", DBUS_TYPE_INT32, uint32_t(-1), "com.my-bridge");
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    /* An added instance: its key is no member name, so no signal; the
     * bridge goes on. Notification paths name instances by index. */
    Result r = run({"dbus-send", "--session", "--print-reply", "--dest=com.my-bridge", "/com/my0x2Dbridge/Test/Items",
                    "com.tevrano.dmbus.Instance.Add", "string:9k", "uint32:0"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"dbus-send", "--session", "--print-reply", "--dest=com.my-bridge", "/com/my0x2Dbridge/Test/Items/9k",
             "org.freedesktop.DBus.Properties.Set", "string:com.my_bridge.Test.Items.9k", "string:Str",
             "variant:string:new"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string s = nextNotification();
    EXPECT_EQ(s, "/com/my0x2Dbridge/Test/Items/3 Str a{sv}");
    EXPECT_TRUE(bridge_->running());
}

/* The router bounds each user's subscriptions; one asked on a D-Bus
 * caller's behalf counts for that caller, and the Enable past the bound is
 * answered with the bus's reason while another user still enables. */
class NotifyBounded : public Notify {
protected:
    NotifyBounded() { routerArgs_ = {"-S", "2"}; }
};

TEST_F(NotifyBounded, ACallerPastItsSubscriptionBoundIsToldWhy)
{
    startBridge();
    Result r = python("client.py", {"repeat", "3", "/Test", "com.tevrano.dmbus.Notification", "Enable",
                                    "[dbus.Int32(-1)]"},
                      kNobody);
    std::vector<std::string> got = daemon_test::lines(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out << r.err;
    EXPECT_EQ(got[0].rfind("return ", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("return ", 0), 0u) << got[1];
    EXPECT_EQ(got[2], "error org.freedesktop.DBus.Error.Failed Value out of range: uid 65534 has 2 subscriptions, "
                      "the most one user may have");
    /* Root's are not bounded, and its changes still come. */
    listenNotifications();
    for (int i = 0; i < 3; i++) {
        std::string id = notificationCall("/Test", "Enable");
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    }
    ASSERT_EQ(set("13").status, 0);
    EXPECT_EQ(nextNotification(), "/Test Int a{sv}");
}

} // namespace
