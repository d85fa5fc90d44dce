// org.freedesktop.DBus.Introspectable: the XML of bus objects, checked to
// the byte against a golden document, parsed by Python's XML parser and read
// by busctl.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

// Unlike Instances, this fixture does not start the bridge in SetUp, so each test starts it with
// its own command-line arguments.
class Introspect : public BridgeStack {
protected:
    /* The document, or "error NAME: TEXT". */
    std::string xml(const std::string& path, const char* member = "Introspect")
    {
        // The call is built directly with libdbus on conn(). The caller therefore gets the error
        // name and message verbatim, and can send a member other than Introspect.
        DBusMessage* call = dbus_message_new_method_call("com.tevrano.dm", path.c_str(),
                                                         "org.freedesktop.DBus.Introspectable", member);
        DBusError error;
        dbus_error_init(&error);
        // Blocks for up to 10000 ms. A null reply means the error has been filled in.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn(), call, 10000, &error);
        dbus_message_unref(call);
        std::string out;
        if (!reply) {
            out = std::string("error ") + error.name + ": " + error.message;
        } else {
            const char* text = nullptr;
            // Passing no error here means that a reply whose first argument is not a string leaves
            // text null, and the result is then an empty string.
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            out = text ? text : "";
            dbus_message_unref(reply);
        }
        // Runs on both branches, after the error's name and message have been copied into out.
        dbus_error_free(&error);
        return out;
    }
    /* Interfaces and nodes as Python's XML parser reads them. */
    std::vector<std::string> parsed(const std::string& path)
    {
        // The exit status is checked, but the lines are returned even when it fails, so the
        // caller's comparison still shows what arrived.
        Result r = python("client.py", {"introspect", path});
        EXPECT_EQ(r.status, 0) << r.err;
        return daemon_test::lines(r.out);
    }
};

TEST_F(Introspect, DocumentOfAnObjectToTheByte)
{
    startBridge();
    // The whole reply must equal the golden file under sourceDir() byte for byte.
    EXPECT_EQ(xml("/Doc"), readFile(sourceDir() + "/golden/doc.xml"));
}

TEST_F(Introspect, TemplatesListTheirInstancesAndOnlyWritableOnesTheInstanceInterface)
{
    startBridge();
    // The list order is interface lines first, then nodes. Only the writable template /Test/Items
    // offers the Instance interface, and /Test/Fixed does not.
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
    // busctl runs against the bridge's own bus address. The expected lines include busctl's column
    // padding, so they match only that exact layout.
    Result r = run({"busctl", "--address=" + busAddress_, "introspect", "com.tevrano.dm", "/Test"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {".split                              method    s         si",
                             ".Str                                property  s         \"hello\"",
                             ".RO                                 property  s         \"fixed\"             emits-change\n",
                             ".Map                                property  a{sv}"}) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
    // For gdbus only the exit status is checked: it must be able to read the same object on the
    // session bus.
    r = run({"gdbus", "introspect", "--session", "--dest", "com.tevrano.dm", "--object-path", "/Test", "--xml"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Introspect, NamedArgumentsAddTheNamesArgument)
{
    // With -N, each method gets an extra "names" argument of type as, placed before a string
    // "return_value" output.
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
    // The key holds a double quote, '<', '&' and '\'', all of which XML has to escape.
    Result add = send("/Test/Items", "com.tevrano.dmbus.Instance.Add", {"string:a\"b<c&d'", "uint32:0"});
    ASSERT_EQ(add.status, 0) << add.err;
    std::string doc = xml("/Test/Items");
    // The raw characters must not appear in the document.
    EXPECT_FALSE(contains(doc, "a\"b<c"));
    std::vector<std::string> seen = parsed("/Test/Items");
    /* The name has no D-Bus object path: left out, and the XML stays well-formed. */
    EXPECT_EQ(seen.back(), "node Wan0x2DPort0x201");
    // The document is passed as $0, so the shell never parses it. printf writes it unchanged to
    // xmllint's standard input.
    Result lint = run({"/bin/sh", "-c", "printf '%s' \"$0\" | xmllint --noout -", doc});
    EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST_F(Introspect, PrefixedChildrenOnlyAtTheTop)
{
    startBridge({"-P"});
    std::vector<std::string> top = parsed("/");
    // The root lists the whole prefixed path "com/tevrano/dm/Test" as a single node.
    EXPECT_NE(std::find(top.begin(), top.end(), "node com/tevrano/dm/Test"), top.end());
    std::vector<std::string> root = parsed("/com/tevrano/dm");
    EXPECT_NE(std::find(root.begin(), root.end(), "node Test"), root.end());
    std::vector<std::string> test = parsed("/com/tevrano/dm/Test");
    EXPECT_NE(std::find(test.begin(), test.end(), "node Wan0x2DPort0x201"), test.end());
    // A path that holds only part of the prefix is refused as an invalid path.
    EXPECT_EQ(xml("/com/tevrano"), "error org.freedesktop.DBus.Error.Failed: Invalid path");
}

TEST_F(Introspect, OtherMembersAreRefusedAndArgumentsIgnored)
{
    startBridge();
    // Member names are matched case-sensitively.
    EXPECT_EQ(xml("/Doc", "introspect"), "error org.freedesktop.DBus.Error.Failed: Invalid method");
    // The extra arguments 'extra' and 1 are ignored: the reply still begins with the document's
    // DOCTYPE.
    Result r = python("client.py", {"call", "/Doc", "org.freedesktop.DBus.Introspectable", "Introspect", "['extra', 1]"});
    EXPECT_EQ(r.out.rfind("return \"<!DOCTYPE", 0), 0u) << r.out << r.err;
    // A path that names no object gets a Failed error.
    EXPECT_EQ(xml("/Nope").rfind("error org.freedesktop.DBus.Error.Failed: ", 0), 0u);
}

/* busctl tree walks from the root and introspects every node listed: the
 * bridge's own top-level objects (D-Bus services for bus clients, nothing
 * answers below them here) are not listed; a top-level object of such a
 * name that another host serves, refused to the bridge, is. */
struct Walk {
    // Used as the name of the test instance and by PrintTo.
    const char* name;
    // Command-line arguments passed to startBridge.
    std::vector<std::string> args;
    // The user id that busctl and the final get run as.
    uid_t uid;
    // Prepended to every expected path. It is empty unless the bridge runs with -P.
    std::string prefix;
};

// Lets googletest print a parameter by its name.
void PrintTo(const Walk& w, std::ostream* os)
{
    *os << w.name;
}

class IntrospectWalk : public Introspect, public ::testing::WithParamInterface<Walk> {};

TEST_P(IntrospectWalk, BusctlTreeFindsEveryListedNodeAnswering)
{
    const Walk& w = GetParam();
    // Writes an ODL file for an object "net" that everybody may read, which the plugin started
    // next, "netsvc", serves.
    std::ofstream(dir_ + "/net.odl") << "object net\n  grant everybody read value\n  param string Str = \"host\"\nend\n";
    startPlugin(dir_ + "/net.odl", "netsvc");
    startBridge(w.args);
    Result r = run({"busctl", "--address=" + busAddress_, "tree", "com.tevrano.dm"}, w.uid);
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty error output means that every node busctl listed answered its introspection.
    EXPECT_EQ(r.err, "");
    std::vector<std::string> paths;
    for (const std::string& line : daemon_test::lines(r.out)) {
        // Keeps each line from its first '/', dropping the characters busctl uses to draw the
        // tree.
        size_t at = line.find('/');
        if (at != std::string::npos) {
            paths.push_back(line.substr(at));
        }
    }
    std::vector<std::string> expected;
    // The paths are compared in this order. /net comes from the other plugin, and the bridge's own
    // top-level objects are absent.
    for (const char* p : {"/Doc", "/Doc/Wan0x2DPort0x201", "/Doc/a0x0xb", "/Test", "/Test/Bad", "/Test/Big",
                          "/Test/Fixed", "/Test/Fixed/1", "/Test/Items", "/Test/Items/1",
                          "/Test/Items/Wan0x2DPort0x201", "/Test/Wan0x2DPort0x201", "/Test/a0x0xb", "/net"}) {
        expected.push_back(w.prefix + p);
    }
    EXPECT_EQ(paths, expected) << r.out;
    /* The other host's object answers as itself. */
    Result net = get(w.prefix + "/net", "com.tevrano.dm.net", "Str", w.uid);
    EXPECT_TRUE(contains(net.out, "string \"host\"")) << net.out << net.err;
}

// Three runs: plain, with the -P prefix, and as kNobody. The lambda names each run after
// Walk::name.
INSTANTIATE_TEST_SUITE_P(Root, IntrospectWalk,
                         ::testing::Values(Walk{"Plain", {}, 0, ""}, Walk{"Prefixed", {"-P"}, 0, "/com/tevrano/dm"},
                                           Walk{"AsAnotherUser", {}, kNobody, ""}),
                         [](const ::testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });

} // namespace
