// org.freedesktop.DBus.Properties on bus objects: Get, GetAll, Set, each
// answered from the bus's answer.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

class Properties : public BridgeStack {
protected:
    // Builds the member name by appending `method` as given, so the case of `method` is kept; the
    // lowercase "get" in the error table reaches the bridge as that string and is refused.
    Result props(const std::string& path, const std::string& method, std::vector<std::string> args)
    {
        return send(path, "org.freedesktop.DBus.Properties." + method, std::move(args));
    }
};

// Get answers by interface and name; a property the object lacks yields a D-Bus error instead of
// an empty reply.
TEST_F(Properties, GetAnswersTheNamedProperty)
{
    startBridge();
    Result r = get("/Test", "com.tevrano.dm.Test", "Str");
    // The expected text includes the reply's exact indentation and trailing newline, so a change
    // in how deep the variant sits in the printout breaks the match.
    EXPECT_TRUE(contains(r.out, "   variant       string \"hello\"\n")) << r.out;
    r = get("/Test", "com.tevrano.dm.Test", "Counter");
    EXPECT_TRUE(contains(r.out, "variant       uint32 0")) << r.out;
    // gdbus reads the same property as a second client; the reply is printed in GVariant text form
    // as a one-element tuple holding a boxed string.
    Result g = run({"gdbus", "call", "--session", "--dest", "com.tevrano.dm", "--object-path", "/Test", "--method",
                    "org.freedesktop.DBus.Properties.Get", "com.tevrano.dm.Test", "Str"});
    EXPECT_EQ(g.out, "(<'hello'>,)\n") << g.err;
    /* A name the object does not have: an error, never an empty return. */
    r = get("/Test", "com.tevrano.dm.Test", "Nope");
    EXPECT_EQ(r.err, "Error org.freedesktop.DBus.Error.Failed: No such property\n");
}

TEST_F(Properties, GetAllListsEveryParameterInObjectOrder)
{
    startBridge();
    // GetAll takes the interface as its only argument and answers one dictionary of every
    // parameter of that object.
    Result r = props("/Test", "GetAll", {"string:com.tevrano.dm.Test"});
    std::vector<std::string> names;
    // Keys are collected from lines that start with exactly nine spaces and then `string "`;
    // deeper lines, such as keys inside Map, have a space at column nine and fail the prefix test.
    for (const std::string& l : daemon_test::lines(r.out)) {
        /* The keys of the outer dictionary, not those of Map's. */
        const std::string key = "         string \"";
        if (l.rfind(key, 0) == 0) {
            // The prefix is 17 characters, so for a line `         string "Str"` of length 21 the
            // key is substr(17, 21 - 17 - 1) = "Str", dropping the closing quote.
            names.push_back(l.substr(key.size(), l.size() - key.size() - 1));
        }
    }
    // Vector equality checks order as well as content, so the parameters must come back in the
    // object's own order.
    EXPECT_EQ(names, (std::vector<std::string>{"Str", "Int", "U8", "I8", "Flag", "Dbl", "RO", "List", "Map",
                                               "Counter"}));
    // These entries sit inside the dictionary and are indented deeper than a Get reply; I8 is
    // shown as int16, which matches the "n" signature given to int8 values in test_values.cpp.
    for (const char* shown : {"variant             int32 -5", "variant             byte 200",
                              "variant             int16 -5", "variant             boolean true",
                              "variant             double 1.5"}) {
        EXPECT_TRUE(contains(r.out, shown)) << shown;
    }
    /* An object without parameters. */
    r = props("/Test/a0x0xb", "GetAll", {"string:com.tevrano.dm.Test.a0xb"});
    // An object with no parameters still answers, with an empty array rather than an error.
    EXPECT_TRUE(contains(r.out, "   array [\n   ]\n")) << r.out << r.err;
    /* Escaped path, interface with '_'. */
    r = props("/Test/Wan0x2DPort0x201", "GetAll", {"string:com.tevrano.dm.Test.Wan_Port_1"});
    EXPECT_TRUE(contains(r.out, "string \"port\"")) << r.out << r.err;
}

// `error` is only the text after the fixed "Error org.freedesktop.DBus.Error.Failed: " prefix that
// the loop adds.
struct ErrorCase {
    const char* path;
    const char* method;
    std::vector<std::string> args;
    const char* error;
};

TEST_F(Properties, RefusedCallsGetTheirError)
{
    startBridge();
    // An interface is refused when its case differs, when it is empty and when it is not a string.
    // Get with an int32 as its second argument counts as missing arguments, so argument types are
    // checked, not only their count.
    const ErrorCase cases[] = {
        {"/Test", "GetAll", {}, "Missing argument(s)"},
        {"/Test", "GetAll", {"string:com.tevrano.dm.test"}, "Invalid interface"},
        {"/Test", "GetAll", {"string:"}, "Invalid interface"},
        {"/Test", "GetAll", {"int32:1"}, "Invalid interface"},
        {"/Test/Wan0x2DPort0x201", "GetAll", {"string:com.tevrano.dm.Test.Wan0x2DPort0x201"}, "Invalid interface"},
        {"/Test", "get", {"string:com.tevrano.dm.Test", "string:Str"}, "Invalid method"},
        {"/Test", "Get", {"string:com.tevrano.dm.Test"}, "Missing argument(s)"},
        {"/Test", "Get", {"string:com.tevrano.dm.Test", "int32:3"}, "Missing argument(s)"},
        {"/Test", "Set", {"string:com.tevrano.dm.Test"}, "Missing argument(s)"},
    };
    for (const ErrorCase& c : cases) {
        Result r = props(c.path, c.method, c.args);
        EXPECT_EQ(r.err, std::string("Error org.freedesktop.DBus.Error.Failed: ") + c.error + "\n")
            << c.method << " " << (c.args.empty() ? "" : c.args[0]);
    }
    /* A path the bus does not hold: the bus's own error text. */
    Result r = props("/Nope", "GetAll", {"string:com.tevrano.dm.Nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
    /* The root's interface is the service name and a point. */
    r = props("/", "GetAll", {"string:com.tevrano.dm."});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Properties, SetAnswersWhenTheBusHasActed)
{
    startBridge();
    // Set answers only after the bus has applied the value, so the Get that follows must already
    // see int32 7.
    Result r = props("/Test", "Set", {"string:com.tevrano.dm.Test", "string:Int", "variant:int32:7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Int").out, "variant       int32 7"));
    /* Refusals reach the caller instead of an empty success. */
    r = props("/Test", "Set", {"string:com.tevrano.dm.Test", "string:RO", "variant:string:changed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "RO").out, "string \"fixed\""));
    // A value of the wrong type for Int is refused as well.
    r = props("/Test", "Set", {"string:com.tevrano.dm.Test", "string:Int", "variant:string:seven"});
    EXPECT_EQ(r.status, 1) << r.out;
    r = props("/Nope", "Set", {"string:com.tevrano.dm.Nope", "string:X", "variant:int32:1"});
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(Properties, WithPrefixOnlyThePrefixedPathsAreObjects)
{
    // With -P the objects live under /com/tevrano/dm. The bare /Test path is then refused with the
    // same text as a wrong interface, and a different path of the same depth is refused too.
    startBridge({"-P"});
    EXPECT_TRUE(contains(get("/com/tevrano/dm/Test", "com.tevrano.dm.Test", "Str").out, "hello"));
    EXPECT_EQ(get("/Test", "com.tevrano.dm.Test", "Str").err,
              "Error org.freedesktop.DBus.Error.Failed: Invalid interface\n");
    EXPECT_EQ(get("/zzz/zzzzzzz/zz/Test", "com.tevrano.dm.Test", "Str").status, 1);
}

TEST_F(Properties, InterfacesFollowTheServiceName)
{
    // The service name contains '-', and the interfaces are formed from it with '_' in its place,
    // as in "com.my_bridge.Test".
    startBridge({"-s", "com.my-bridge"}, {}, "com.my-bridge");
    Result r = run({"dbus-send", "--session", "--print-reply", "--dest=com.my-bridge", "/Test",
                    "org.freedesktop.DBus.Properties.Get", "string:com.my_bridge.Test", "string:Str"});
    EXPECT_TRUE(contains(r.out, "hello")) << r.err;
}

} // namespace
