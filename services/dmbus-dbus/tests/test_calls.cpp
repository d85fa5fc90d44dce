// D-Bus method calls into the bus: the bus function of the same name runs,
// and its return value, out-arguments or error come back.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

// Fixture for calls sent to the bridge's D-Bus name, with helpers to address the test object and
// read a reply back as its value lines only.
class Calls : public BridgeStack {
protected:
    // Joins iface and member with a dot, so call("echo") sends com.tevrano.dm.Test.echo to /Test;
    // path and iface are overridden only by the tests that aim elsewhere.
    Result call(const std::string& member, std::vector<std::string> args = {}, const std::string& path = "/Test",
                const std::string& iface = "com.tevrano.dm.Test")
    {
        return send(path, iface + "." + member, std::move(args));
    }
    /* The reply's lines without the "method return" header. */
    static std::vector<std::string> values(const Result& r)
    {
        std::vector<std::string> out;
        for (const std::string& l : daemon_test::lines(r.out)) {
            // rfind at position 0 is a prefix test: only lines that start with "method return" are
            // dropped, and the others lose their leading spaces, so "   int32 42" becomes "int32
            // 42".
            if (l.rfind("method return", 0) != 0) {
                out.push_back(l.substr(l.find_first_not_of(' ')));
            }
        }
        return out;
    }
};

TEST_F(Calls, FunctionsReturnTheirValueAndOutArgumentsInOrder)
{
    startBridge();
    EXPECT_EQ(values(call("echo", {"string:hi"})), std::vector<std::string>{"string \"hi\""});
    EXPECT_EQ(values(call("add", {"int32:2", "int32:40"})), std::vector<std::string>{"int32 42"});
    // split answers with two lines, and the vector comparison checks their order as well as their
    // text.
    EXPECT_EQ(values(call("split", {"string:a b"})), (std::vector<std::string>{"int32 1", "string \"b\""}));
    /* A void function still returns its (empty) value. */
    EXPECT_EQ(values(call("bump")), std::vector<std::string>{"string \"\""});

    // The same echo through busctl checks the reply as busctl prints it: the signature "s", then
    // the quoted value.
    Result busctl = run({"busctl", "--address=" + busAddress_, "call", "com.tevrano.dm", "/Test", "com.tevrano.dm.Test",
                         "echo", "s", "hello there"});
    EXPECT_EQ(busctl.out, "s \"hello there\"\n") << busctl.err;
}

TEST_F(Calls, BusErrorsAreDbusErrorsWordForWord)
{
    startBridge();
    Result r = call("fail");
    EXPECT_EQ(r.status, 1);
    // The bus function's own error text comes back under the generic Failed name, so the whole
    // stderr line is compared exactly.
    EXPECT_EQ(r.err, "Error org.freedesktop.DBus.Error.Failed: Test failure\n");
    /* A function the object does not have: the bus's own error. */
    r = call("nosuch");
    EXPECT_EQ(r.status, 1);
    // Only the prefix is checked, because the text after it is the bus's own wording.
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
}

TEST_F(Calls, CallsOnOtherInterfacesAreNotForwarded)
{
    startBridge();
    // Holds %s for the interface, filled in per case below; the expected text ends in two
    // newlines.
    const char* expected = "Error org.freedesktop.DBus.Error.UnknownMethod: Method \"bump\" with signature \"\" on "
                           "interface \"%s\" doesn't exist\n\n";
    // The third name differs from the test interface only in case, so forwarding needs an exact,
    // case-sensitive match on the interface.
    for (const char* iface : {"com.tevrano.dm.Users", "org.other.Iface", "com.tevrano.dm.test"}) {
        Result r = call("bump", {}, "/Test", iface);
        char text[256];
        // The longest name keeps the formatted text well under the 256-byte buffer.
        snprintf(text, sizeof(text), expected, iface);
        EXPECT_EQ(r.err, text);
    }
    // client.py's "nointerface" mode sends the call with no interface field, and that is refused
    // as unknown too.
    Result none = python("client.py", {"nointerface", "/Test", "bump"});
    EXPECT_TRUE(contains(none.out, "error org.freedesktop.DBus.Error.UnknownMethod")) << none.out << none.err;
    /* None of them reached the function. */
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Counter").out, "uint32 0"));
}

TEST_F(Calls, NoReplyCallsRunAndGetNoAnswer)
{
    startBridge();
    auto monitor = start({"/usr/bin/dbus-monitor", "--session", "type='method_return',sender='com.tevrano.dm'"});
    // The monitor's NameLost line marks that it is active, so no method return sent after this
    // point is missed.
    ASSERT_TRUE(monitor->waitForOutput("member=NameLost")) << monitor->out() << monitor->err();
    Result r = run({"busctl", "--address=" + busAddress_, "call", "--expect-reply=no", "com.tevrano.dm", "/Test",
                    "com.tevrano.dm.Test", "bump"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitFor([&] { return traced("No reply needed: the bus answered"); }));
    // Counter reaching 1 shows the no-reply call still ran bump.
    ASSERT_TRUE(waitFor([&] { return contains(get("/Test", "com.tevrano.dm.Test", "Counter").out, "uint32 1"); }));
    /* The Get's answer is the only method return of the bridge. */
    ASSERT_TRUE(waitFor([&] { return monitor->out().find("method return") != std::string::npos; }));
    monitor->stop();
    size_t returns = linesWith(monitor->out(), "method return").size();
    EXPECT_EQ(returns, 1u) << monitor->out();
}

// One echo case: the typed arguments sent, and the reply lines expected back.
struct Echo {
    std::vector<std::string> sent;
    std::vector<std::string> shown;
};

TEST_F(Calls, ValuesRoundTripThroughAVariantFunction)
{
    startBridge();
    // The expected lines show the conversions: an object path comes back as a string, a variant
    // comes back unwrapped, dict values come back as variants, and the largest uint64 survives
    // unchanged.
    const Echo cases[] = {
        {{"string:x"}, {"string \"x\""}},
        {{"int16:-3"}, {"int16 -3"}},
        {{"byte:200"}, {"byte 200"}},
        {{"boolean:true"}, {"boolean true"}},
        {{"double:1.5"}, {"double 1.5"}},
        {{"uint64:18446744073709551615"}, {"uint64 18446744073709551615"}},
        {{"objpath:/a/b"}, {"string \"/a/b\""}},
        {{"array:int32:1,2"}, {"array [", "int32 1", "int32 2", "]"}},
        {{"dict:string:int32:a,1"},
         {"array [", "dict entry(", "string \"a\"", "variant             int32 1", ")", "]"}},
        {{"variant:uint16:7"}, {"uint16 7"}},
    };
    for (const Echo& c : cases) {
        // c.sent[0] names the failing case in the test output.
        EXPECT_EQ(values(call("echov", c.sent)), c.shown) << c.sent[0];
    }
    /* A struct is a list on the bus. */
    Result r = python("client.py", {"call", "/Test", "com.tevrano.dm.Test", "echov", "[dbus.Struct((1, 'a'))]"});
    /* The items take the first one's type. */
    EXPECT_EQ(r.out, "return [1,0]\n") << r.err;
}

TEST_F(Calls, NamedArgumentsOnlyFromAMatchingArrayOfNames)
{
    // -N is passed to the bridge here, and only in this test, to enable named arguments.
    startBridge({"-N"});
    struct Case {
        std::vector<std::string> args;
        const char* result;
    };
    // A trailing string array with one name per argument before it names those arguments, e.g. a,b
    // with [x,y] gives "x=a,y=b"; in every other case arguments are positional under the declared
    // names first, second, third, and any that are missing print empty.
    const Case cases[] = {
        {{"string:a", "string:b", "array:string:x,y"}, "string \"x=a,y=b\""},
        /* Not an array: positional, named by the function's declaration. */
        {{"string:a", "int32:5"}, "string \"first=a,second=5\""},
        /* Not one name per argument: an ordinary argument. */
        {{"string:a", "string:b", "array:string:x"}, "string \"first=a,second=b,third=\""},
        {{"array:string:x"}, "string \"first=\""},
        {{"string:a", "array:int32:1"}, "string \"first=a,second=\""},
    };
    for (const Case& c : cases) {
        Result r = call("names", c.args);
        EXPECT_EQ(values(r), std::vector<std::string>{c.result}) << r.out << r.err;
    }
}

TEST_F(Calls, WithoutNamedArgumentsAnArrayOfNamesIsAnArgument)
{
    startBridge();
    Result r = call("names", {"string:a", "string:b", "array:string:x,y"});
    // Without -N the same array is just the third positional argument, and it prints exactly as
    // the one-name case does under -N.
    EXPECT_EQ(values(r), std::vector<std::string>{"string \"first=a,second=b,third=\""}) << r.err;
}

TEST_F(Calls, ArgumentsOfTypesWithoutValueDoNotRepeatThePreviousOne)
{
    startBridge();
    Result r = python("client.py", {"call", "/Test", "com.tevrano.dm.Test", "names",
                                    "['x', dbus.ObjectPath('/a'), dbus.Signature('s')]"});
    // second and third show their own text; if they reused the value before them, second would
    // read "x".
    EXPECT_EQ(r.out, "return \"first=x,second=/a,third=s\"\n") << r.err;
}

TEST_F(Calls, LargeAnswersAreWrittenWhileTheBridgeGoesOnServing)
{
    startBridge();
    /* 2 MiB does not fit the socket at once: the write watch finishes it. */
    Result big = python("client.py", {"get", "/Test/Big", "com.tevrano.dm.Test.Big", "Blob"});
    // The client prints the blob's length, so the full 2 MiB must arrive.
    EXPECT_EQ(big.out, std::to_string(2 * 1024 * 1024) + "\n") << big.err;
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""));
    // While one client waits on many calls at once, all 50 Gets must be answered with no errors.
    Result many = python("client.py", {"parallel", "50", "/Test", "com.tevrano.dm.Test", "Str"});
    EXPECT_EQ(many.out, "replies 50 errors 0\n") << many.err;
}

TEST_F(Calls, HugeArgumentsTravelBothWays)
{
    startBridge();
    /* 100,000 items in, the same list back. */
    Result r = python("client.py", {"call", "/Test", "com.tevrano.dm.Test", "echov",
                                    "[dbus.Array([7] * 100000, signature='i')]"});
    // Builds "return [7", then 99,999 copies of ",7", then "]": the printed list of all 100,000
    // items.
    std::string expected = "return [7";
    for (int i = 1; i < 100000; i++) {
        expected += ",7";
    }
    EXPECT_EQ(r.out, expected + "]\n") << r.err;
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""));
}

TEST_F(Calls, CallsPastTheLimitsAreRefusedNamingThem)
{
    startBridge();
    struct Case {
        const char* args;
        const char* answer;
    };
    // The first case is refused by the value-count limit; the second carries 8 MiB plus one byte,
    // one byte past the 8388608-byte size limit.
    const Case cases[] = {
        {"[dbus.Array([7] * 131072, signature='i')]",
         "error org.freedesktop.DBus.Error.Failed Too many values in one message (limit 131072)"},
        {"[dbus.ByteArray(b'x' * (8 * 1024 * 1024 + 1))]",
         "error org.freedesktop.DBus.Error.Failed Message too large (limit 8388608 bytes)"},
    };
    for (const Case& c : cases) {
        Result r = python("client.py", {"size", "/Test", "com.tevrano.dm.Test", "echov", c.args});
        EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.args << r.err;
    }
    // After both refusals the bridge still serves ordinary calls.
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""));
}

TEST_F(Calls, HazardValuesAreAnsweredAndTheBridgeStays)
{
    startBridge();
    Result all = send("/Test/Bad", "org.freedesktop.DBus.Properties.GetAll", {"string:com.tevrano.dm.Test.Bad"});
    EXPECT_EQ(all.status, 0) << all.err;
    // A string property comes through as "caf" followed by U+FFFD, the UTF-8 replacement
    // character, and bytes come through as a byte array, instead of the call failing.
    EXPECT_TRUE(contains(all.out, "string \"caf\xEF\xBF\xBD\"")) << all.out;
    EXPECT_TRUE(contains(all.out, "array of bytes [")) << all.out;
    for (const char* name : {"Nested", "Mixed", "Bytes", "Latin", "Empty"}) {
        Result r = get("/Test/Bad", "com.tevrano.dm.Test.Bad", name);
        EXPECT_EQ(r.status, 0) << name << r.err;
    }
    // An Empty property is answered as a variant holding an empty string.
    EXPECT_TRUE(contains(get("/Test/Bad", "com.tevrano.dm.Test.Bad", "Empty").out, "variant       string \"\""));
    EXPECT_TRUE(bridge_->running());
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "hello"));
}

TEST_F(Calls, AFailedBusSendIsAnsweredAtOnce)
{
    startBridge();
    // The system bus process is killed, which cuts the bridge off from the bus it forwards to.
    sysbus_->stop(SIGKILL);
    // The short pause gives the bridge time to see its bus connection go before the Get is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    /* Answered with the failure, not left to the caller's reply time-out. */
    Result r = get("/Test", "com.tevrano.dm.Test", "Str");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
    // Getting Failed and not NoReply shows the bridge answered the caller itself, instead of
    // letting the caller time out.
    EXPECT_FALSE(contains(r.err, "NoReply"));
    EXPECT_TRUE(bridge_->running());
}

class Cancelled : public Calls {
protected:
    // Set in the constructor, so routerArgs_ is already in place when the test body calls
    // startBridge.
    Cancelled() { routerArgs_ = {"--verbose", "400"}; }
};

TEST_F(Cancelled, ARequestTheRouterCancelsIsAnsweredWithAnError)
{
    startBridge();
    // The 20-second reply time-out is far longer than the test needs, so the error that comes back
    // comes from the cancel and not from a time-out.
    auto caller = start({"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=20000", "--dest=com.tevrano.dm",
                         "/Test", "com.tevrano.dm.Test.hang"});
    /* The router has passed the call on to its host. */
    ASSERT_TRUE(waitFor([&] { return routerTraced("type 6, path \"/Test\"") >= 1; })) << sysbus_->out();
    others_[1]->stop(SIGKILL); /* the plug-in host: the router cancels */
    // dbus-send exits with status 1 on an error reply.
    EXPECT_EQ(caller->wait(), 1);
    EXPECT_TRUE(contains(caller->err(), "Error org.freedesktop.DBus.Error.Failed: ")) << caller->err();
    EXPECT_TRUE(bridge_->running());
}

} // namespace
