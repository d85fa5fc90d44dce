// com.tevrano.dmbus.Instance: instances of bus templates added and deleted
// over D-Bus, answered once the bus has acted.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

// Fixture that starts the bridge before every test and sends com.tevrano.dmbus.Instance calls, by
// default to the writable template /Test/Items.
class Instances : public BridgeStack {
protected:
    void SetUp() override
    {
        BridgeStack::SetUp();
        // The bridge is started only after the base fixture's own setup has run, so each test
        // begins with the bridge already serving.
        startBridge();
    }
    // The method name is appended to the interface name unchanged, so a lower-case "add" reaches
    // the bridge as a different member. The arguments are in dbus-send "type:value" form.
    Result instance(const std::string& method, std::vector<std::string> args, const std::string& path = "/Test/Items")
    {
        return send(path, "com.tevrano.dmbus.Instance." + method, std::move(args));
    }
    std::vector<std::string> nodes()
    {
        // Introspects /Test/Items and keeps only the lines that contain "node ", that is the
        // template's child objects. Before any Add there are two: "1" and "Wan0x2DPort0x201".
        return linesWith(python("client.py", {"introspect", "/Test/Items"}).out, "node ");
    }
};

TEST_F(Instances, AddAnswersThePathDeleteRemoves)
{
    // Add takes the key as a string and a uint32, here 0. A successful reply carries the new
    // object's path as a string.
    Result r = instance("Add", {"string:k1", "uint32:0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "   string \"/Test/Items/k1\"\n")) << r.out;
    EXPECT_TRUE(contains(get("/Test/Items/k1", "com.tevrano.dm.Test.Items.k1", "Str").out, "string \"item\""));
    // The lists are compared in order, so the new child "k1" must come after the two children that
    // were already there.
    EXPECT_EQ(nodes(), (std::vector<std::string>{"node 1", "node Wan0x2DPort0x201", "node k1"}));

    r = instance("Delete", {"string:k1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nodes(), (std::vector<std::string>{"node 1", "node Wan0x2DPort0x201"}));
}

TEST_F(Instances, FailuresOfTheBusReachTheCaller)
{
    EXPECT_EQ(instance("Add", {"string:k1", "uint32:0"}).status, 0);
    // A second Add with the same key exits with status 1, and the bus's refusal arrives as a
    // Failed error.
    Result r = instance("Add", {"string:k1", "uint32:0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
    /* Deleting what is not there is no success either. */
    r = instance("Delete", {"string:nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
}

TEST_F(Instances, KeysNameOneInstanceNothingElse)
{
    struct Case {
        const char* method;
        std::vector<std::string> args;
        const char* error;
    };
    // Each case must be refused with exactly this text: a key containing '/', an empty key, a call
    // with no argument, and a method name in the wrong case.
    const Case cases[] = {
        {"Delete", {"string:1/Sub"}, "Invalid key"},
        {"Delete", {"string:"}, "Invalid key"},
        {"Add", {"string:a/b", "uint32:0"}, "Invalid key"},
        {"Delete", {}, "Missing argument(s)"},
        {"add", {"string:k9", "uint32:0"}, "Invalid method"},
    };
    for (const Case& c : cases) {
        Result r = instance(c.method, c.args);
        EXPECT_EQ(r.err, std::string("Error org.freedesktop.DBus.Error.Failed: ") + c.error + "\n") << c.method;
    }
    // None of the refused calls may have added or removed a child of the template.
    EXPECT_EQ(nodes(), (std::vector<std::string>{"node 1", "node Wan0x2DPort0x201"}));
}

} // namespace
