// com.tevrano.dmbus.Notification: bus notifications of an object as D-Bus
// signals, for as long as the D-Bus client that enabled them wants them.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

class Notify : public BridgeStack {
protected:
    /* The test connection: an id from Enable, or an error text. */
    std::string call(const std::string& path, const char* member, int type = DBUS_TYPE_INVALID, uint32_t value = 0,
                     const char* dest = "com.tevrano.dm")
    {
        DBusMessage* msg = dbus_message_new_method_call(dest, path.c_str(),
                                                        "com.tevrano.dmbus.Notification", member);
        if (type != DBUS_TYPE_INVALID) {
            dbus_message_append_args(msg, type, &value, DBUS_TYPE_INVALID);
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn(), msg, 10000, &error);
        dbus_message_unref(msg);
        std::string out;
        if (!reply) {
            out = std::string("error ") + error.message;
        } else {
            dbus_uint32_t id = 0;
            out = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)
                      ? std::to_string(id)
                      : "ok";
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
        return out;
    }
    /* Signals of the bridge's notification interface that reach us. */
    void listen(const std::string& iface = "com.tevrano.dm.dmbus.Notification")
    {
        std::string rule = "type='signal',interface='" + iface + "'";
        dbus_bus_add_match(conn(), rule.c_str(), nullptr);
        dbus_connection_flush(conn());
    }
    /* The next signal: "PATH MEMBER NAME=VALUE...", "" after the wait. */
    std::string nextSignal(int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            dbus_connection_read_write(conn(), 50);
            while (DBusMessage* m = dbus_connection_pop_message(conn())) {
                std::string out;
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
                    strstr(dbus_message_get_interface(m), "dmbus.Notification")) {
                    out = std::string(dbus_message_get_path(m)) + " " + dbus_message_get_member(m) + " " +
                          dbus_message_get_signature(m);
                }
                dbus_message_unref(m);
                if (!out.empty()) {
                    return out;
                }
            }
        }
        return "";
    }
    Result set(const std::string& value)
    {
        return send("/Test", "org.freedesktop.DBus.Properties.Set",
                    {"string:com.tevrano.dm.Test", "string:Int", "variant:int32:" + value});
    }
};

TEST_F(Notify, EnabledChangesArriveAsSignals)
{
    startBridge();
    listen();
    std::string id = call("/Test", "Enable", DBUS_TYPE_INT32, uint32_t(-1));
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_LT(std::stoul(id), 0x80000000ul);
    ASSERT_EQ(set("9").status, 0);
    EXPECT_EQ(nextSignal(), "/Test Int a{sv}");

    /* Disabled: no more signals; the id is gone. */
    EXPECT_EQ(call("/Test", "Disable", DBUS_TYPE_UINT32, uint32_t(std::stoul(id))), "ok");
    ASSERT_EQ(set("10").status, 0);
    EXPECT_EQ(nextSignal(300), "");
    EXPECT_EQ(call("/Test", "Disable", DBUS_TYPE_UINT32, uint32_t(std::stoul(id))), "error Invalid id specified");
}

TEST_F(Notify, DisableEndsOnlyTheCallersOwnRequests)
{
    startBridge();
    std::string id = call("/Test", "Enable");
    uint32_t n = uint32_t(std::stoul(id));
    /* Another client cannot end it, by either form of the id. */
    Result other = send("/Test", "com.tevrano.dmbus.Notification.Disable", {"uint32:" + id});
    EXPECT_EQ(other.err, "Error org.freedesktop.DBus.Error.Failed: Invalid id specified\n");
    EXPECT_EQ(call("/Test", "Disable"), "error Invalid id specified");
    EXPECT_EQ(call("/Test", "Disable", DBUS_TYPE_UINT32, n | 0x80000000u), "ok");

    /* Nor an in-flight call of someone else. */
    auto hang = start({"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=20000",
                       "--dest=com.tevrano.dm", "/Test", "com.tevrano.dm.Test.hang"});
    ASSERT_TRUE(waitFor([&] { return traced("Sending dmbus request"); }));
    for (uint32_t guess = 1; guess < n + 8; guess++) {
        EXPECT_EQ(call("/Test", "Disable", DBUS_TYPE_UINT32, guess), "error Invalid id specified") << guess;
    }
    EXPECT_TRUE(hang->running());
}

TEST_F(Notify, IndependentEnablesSendEachTheirSignals)
{
    startBridge();
    listen();
    std::string a = call("/Test", "Enable");
    std::string b = call("/Test", "Enable");
    EXPECT_NE(a, b);
    ASSERT_EQ(set("11").status, 0);
    EXPECT_EQ(nextSignal(), "/Test Int a{sv}");
    EXPECT_EQ(nextSignal(), "/Test Int a{sv}");
}

TEST_F(Notify, AClientThatLeavesTakesItsRequestsAlong)
{
    startBridge();
    Result r = send("/Test", "com.tevrano.dmbus.Notification.Enable", {"int32:-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitFor([&] { return traced("Sending dmbus request"); }));
    /* dbus-send has left: its request is closed on the bus. */
    listen();
    ASSERT_EQ(set("12").status, 0);
    EXPECT_EQ(nextSignal(500), "");
}

TEST_F(Notify, SignalPathsAndInterfacesAreValidDbusNames)
{
    startBridge({"-s", "com.my-bridge", "-P"}, {}, "com.my-bridge");
    listen("com.my_bridge.dmbus.Notification");
    std::string id = call("/com/my0x2Dbridge/Test/Items", "Enable", DBUS_TYPE_INT32, uint32_t(-1), "com.my-bridge");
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
    std::string s = nextSignal();
    EXPECT_EQ(s, "/com/my0x2Dbridge/Test/Items/3 Str a{sv}");
    EXPECT_TRUE(bridge_->running());
}

} // namespace
