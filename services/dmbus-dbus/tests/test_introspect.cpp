// org.freedesktop.DBus.Introspectable: the XML of bus objects, checked to
// the byte against a golden document, parsed by Python's XML parser and read
// by busctl.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

class Introspect : public BridgeStack {
protected:
    /* The document, or "error NAME: TEXT". */
    std::string xml(const std::string& path, const char* member = "Introspect")
    {
        DBusMessage* call = dbus_message_new_method_call("com.tevrano.dm", path.c_str(),
                                                         "org.freedesktop.DBus.Introspectable", member);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn(), call, 10000, &error);
        dbus_message_unref(call);
        std::string out;
        if (!reply) {
            out = std::string("error ") + error.name + ": " + error.message;
        } else {
            const char* text = nullptr;
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            out = text ? text : "";
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
        return out;
    }
    /* Interfaces and nodes as Python's XML parser reads them. */
    std::vector<std::string> parsed(const std::string& path)
    {
        Result r = python("client.py", {"introspect", path});
        EXPECT_EQ(r.status, 0) << r.err;
        return daemon_test::lines(r.out);
    }
};

TEST_F(Introspect, DocumentOfAnObjectToTheByte)
{
    startBridge();
    EXPECT_EQ(xml("/Doc"), readFile(sourceDir() + "/golden/doc.xml"));
}

TEST_F(Introspect, TemplatesListTheirInstancesAndOnlyWritableOnesTheInstanceInterface)
{
    startBridge();
    EXPECT_EQ(parsed("/Test/Items"),
              (std::vector<std::string>{"interface org.freedesktop.DBus.Introspectable",
                                        "interface com.tevrano.dmbus.Instance",
                                        "interface com.tevrano.dmbus.Notification", "node 1",
                                        "node Wan0x2DPort0x201"}));
    EXPECT_EQ(parsed("/Test/Fixed"),
              (std::vector<std::string>{"interface org.freedesktop.DBus.Introspectable",
                                        "interface com.tevrano.dmbus.Notification", "node 1"}));
    /* An object without parameters and functions: no own interface. */
    EXPECT_EQ(parsed("/Test/a0x0xb"),
              (std::vector<std::string>{"interface org.freedesktop.DBus.Introspectable",
                                        "interface org.freedesktop.DBus.Properties",
                                        "interface com.tevrano.dmbus.Notification"}));
}

TEST_F(Introspect, BusctlReadsTheInterfacesAndProperties)
{
    startBridge();
    Result r = run({"busctl", "--address=" + busAddress_, "introspect", "com.tevrano.dm", "/Test"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {".split                              method    s         si",
                             ".Str                                property  s         \"hello\"",
                             ".RO                                 property  s         \"fixed\"             emits-change\n",
                             ".Map                                property  a{sv}"}) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
    r = run({"gdbus", "introspect", "--session", "--dest", "com.tevrano.dm", "--object-path", "/Test", "--xml"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Introspect, NamedArgumentsAddTheNamesArgument)
{
    startBridge({"-N"});
    std::string doc = xml("/Doc");
    EXPECT_TRUE(contains(doc, "      <arg name=\"text\" type=\"s\" direction=\"in\"/>\n"
                              "      <arg name=\"names\" type=\"as\" direction=\"in\"/>\n"
                              "      <arg name=\"return_value\" type=\"s\" direction=\"out\"/>\n"))
        << doc;
    doc = xml("/Test");
    /* A function without arguments and without return type. */
    EXPECT_TRUE(contains(doc, "    <method name=\"bump\">\n"
                              "      <arg name=\"names\" type=\"as\" direction=\"in\"/>\n"
                              "      <arg name=\"return_value\" type=\"s\" direction=\"out\"/>\n"))
        << doc;
}

TEST_F(Introspect, NamesFromCallersAreEscaped)
{
    startBridge();
    Result add = send("/Test/Items", "com.tevrano.dmbus.Instance.Add", {"string:a\"b<c&d'", "uint32:0"});
    ASSERT_EQ(add.status, 0) << add.err;
    std::string doc = xml("/Test/Items");
    EXPECT_FALSE(contains(doc, "a\"b<c"));
    std::vector<std::string> seen = parsed("/Test/Items");
    /* The name has no D-Bus object path: left out, and the XML stays well-formed. */
    EXPECT_EQ(seen.back(), "node Wan0x2DPort0x201");
    Result lint = run({"/bin/sh", "-c", "printf '%s' \"$0\" | xmllint --noout -", doc});
    EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST_F(Introspect, PrefixedChildrenOnlyAtTheTop)
{
    startBridge({"-P"});
    std::vector<std::string> top = parsed("/");
    EXPECT_NE(std::find(top.begin(), top.end(), "node com/tevrano/dm/Test"), top.end());
    std::vector<std::string> root = parsed("/com/tevrano/dm");
    EXPECT_NE(std::find(root.begin(), root.end(), "node Test"), root.end());
    std::vector<std::string> test = parsed("/com/tevrano/dm/Test");
    EXPECT_NE(std::find(test.begin(), test.end(), "node Wan0x2DPort0x201"), test.end());
    EXPECT_EQ(xml("/com/tevrano"), "error org.freedesktop.DBus.Error.Failed: Invalid path");
}

TEST_F(Introspect, OtherMembersAreRefusedAndArgumentsIgnored)
{
    startBridge();
    EXPECT_EQ(xml("/Doc", "introspect"), "error org.freedesktop.DBus.Error.Failed: Invalid method");
    Result r = python("client.py", {"call", "/Doc", "org.freedesktop.DBus.Introspectable", "Introspect", "['extra', 1]"});
    EXPECT_EQ(r.out.rfind("return \"<!DOCTYPE", 0), 0u) << r.out << r.err;
    EXPECT_EQ(xml("/Nope").rfind("error org.freedesktop.DBus.Error.Failed: ", 0), 0u);
}

} // namespace
