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
    bool answered()
    {
        return contains(run({"dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                             "--dest=com.tevrano.dm", "/Test", "org.freedesktop.DBus.Properties.Get",
                             "string:com.tevrano.dm.Test", "string:Str"})
                            .out,
                        "string \"hello\"");
    }
    /* Notification.Enable on /Test through the test's connection: the id. */
    std::string enable()
    {
        DBusMessage* msg =
            dbus_message_new_method_call("com.tevrano.dm", "/Test", "com.tevrano.dmbus.Notification", "Enable");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn(), msg, 10000, nullptr);
        dbus_message_unref(msg);
        dbus_uint32_t id = 0;
        bool ok = reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        if (reply) {
            dbus_message_unref(reply);
        }
        return ok ? std::to_string(id) : "";
    }
    /* The member of the next signal of the notification interface, "" after the wait. */
    std::string nextSignal(int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            dbus_connection_read_write(conn(), 50);
            while (DBusMessage* m = dbus_connection_pop_message(conn())) {
                std::string member;
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
                    dbus_message_has_interface(m, "com.tevrano.dm.dmbus.Notification")) {
                    member = dbus_message_get_member(m);
                }
                dbus_message_unref(m);
                if (!member.empty()) {
                    return member;
                }
            }
        }
        return "";
    }
};

TEST_F(Restart, CallsAreAnsweredAgainOnTheNewRouter)
{
    startBridge();
    ASSERT_TRUE(answered());
    for (int round = 0; round < 2; round++) {
        restartRouter();
        auto back = std::chrono::steady_clock::now();
        /* The caller goes on calling; between the routers it hears errors. */
        ASSERT_TRUE(waitFor([&] { return answered(); }, 2000)) << bridge_->out();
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
    std::string rule = "type='signal',interface='com.tevrano.dm.dmbus.Notification'";
    dbus_bus_add_match(conn(), rule.c_str(), nullptr);
    std::string id = enable();
    ASSERT_FALSE(id.empty());
    restartRouter();
    /* Made again under the same id, once the plug-in serves /Test there. */
    ASSERT_TRUE(waitFor([&] { return traced("Notifications of /Test follow again"); })) << bridge_->out();
    Result set = send("/Test", "org.freedesktop.DBus.Properties.Set",
                      {"string:com.tevrano.dm.Test", "string:Int", "variant:int32:21"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(nextSignal(), "Int");
    Result off = send("/Test", "com.tevrano.dmbus.Notification.Disable", {"uint32:" + id});
    EXPECT_EQ(off.err, "Error org.freedesktop.DBus.Error.Failed: Invalid id specified\n") << "not the owner";
    DBusMessage* msg =
        dbus_message_new_method_call("com.tevrano.dm", "/Test", "com.tevrano.dmbus.Notification", "Disable");
    dbus_uint32_t n = dbus_uint32_t(std::stoul(id));
    dbus_message_append_args(msg, DBUS_TYPE_UINT32, &n, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn(), msg, 10000, &error);
    dbus_message_unref(msg);
    ASSERT_NE(reply, nullptr) << error.message;
    dbus_error_free(&error);
    EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    dbus_message_unref(reply);
}

TEST_F(Restart, AnObjectServedOnlyLaterIsFollowedOnceItIsBack)
{
    startBridge();
    std::string rule = "type='signal',interface='com.tevrano.dm.dmbus.Notification'";
    dbus_bus_add_match(conn(), rule.c_str(), nullptr);
    ASSERT_FALSE(enable().empty());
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
    EXPECT_EQ(nextSignal(), "Int");
}

} // namespace
