// The bus side: bus function calls on "org", "com" and "net" become D-Bus
// method calls of a real D-Bus service, and bus notification requests
// become subscriptions to its signals.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

// Service name, object path and interface in one string; the match rules below split it into
// sender 'org.test.Svc', path '/org/test/Obj' and interface 'org.test.Iface'.
const std::string kObj = "org.test.Svc/org/test/Obj.org.test.Iface";

class Forward : public BridgeStack {
protected:
    void SetUp() override
    {
        // Every Forward test begins with the test service and a bridge already running.
        BridgeStack::SetUp();
        startService();
        startBridge();
    }
    /* What the test service got last: "signature repr". */
    std::string last()
    {
        Result r = run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.test.Svc", "/org/test/Obj",
                        "org.test.Iface.GetLast"});
        return r.out;
    }
    /* A dbus-monitor for the bridge's match rules. */
    std::unique_ptr<Daemon> matchMonitor()
    {
        auto m = start({"/usr/bin/dbus-monitor", "--session", "interface='org.freedesktop.DBus',member='AddMatch'",
                        "interface='org.freedesktop.DBus',member='RemoveMatch'"});
        // Waiting for NameLost before returning makes sure the monitor is active, so match rules
        // the bridge adds afterwards are caught.
        EXPECT_TRUE(m->waitForOutput("member=NameLost"));
        return m;
    }
    static std::vector<std::string> rules(const std::string& monitorOut, const std::string& member)
    {
        std::vector<std::string> out;
        std::vector<std::string> lines = daemon_test::lines(monitorOut);
        // For each AddMatch or RemoveMatch line whose next line holds a signal rule, keeps the
        // text between that line's first and last double quote, e.g. string "type='signal',..."
        // becomes type='signal',...
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            if (contains(lines[i], "member=" + member) && contains(lines[i + 1], "string \"type='signal'")) {
                std::string l = lines[i + 1];
                out.push_back(l.substr(l.find('"') + 1, l.rfind('"') - l.find('"') - 1));
            }
        }
        return out;
    }
};

TEST_F(Forward, FunctionCallsBecomeMethodCallsAndTheReplyComesBack)
{
    Result r = bus({"call", kObj, "Echo", "string:hi"});
    // Every bus call prints its result line, then "done".
    EXPECT_EQ(r.out, "return string \"hi\"\ndone\n");
    EXPECT_TRUE(contains(last(), "   s   ['hi']")) << last();
    /* The first argument of the reply only. */
    EXPECT_EQ(bus({"call", kObj, "Multi"}).out, "return int32 7\ndone\n");
    // A method with no reply arguments gives "unknown null".
    EXPECT_EQ(bus({"call", kObj, "Nothing"}).out, "return unknown null\ndone\n");
    EXPECT_EQ(bus({"call", kObj, "Echo", "int32:5", "string:x"}).out, "return int32 5\ndone\n");
}

TEST_F(Forward, DbusErrorsStayErrors)
{
    Result r = bus({"call", kObj, "Fail"});
    // An error is reported with its code and the D-Bus error name and text, and is followed by an
    // empty return.
    EXPECT_EQ(r.out, "error 0x3000d org.test.Error: boom\nreturn unknown null\ndone\n");
}

TEST_F(Forward, NamesDbusRefusesNeverReachLibdbus)
{
    struct Case {
        std::string path;
        const char* function;
    };
    // Cases: invalid member names; a path with no object path or no interface; a space inside the
    // object path; and a quote that would add eavesdrop='true' to a match rule. Each one must fail
    // with 0x3000a before any D-Bus call is made.
    const Case cases[] = {
        {kObj, "bad-name"},
        {kObj, "1st"},
        {"org.test.Svc", "Echo"},
        {"org.test.Svc/org/test/Obj", "Echo"},
        {"org.test.Svc/org/test bad/Obj.org.test.Iface", "Echo"},
        {"org.test.Svc/org/test/Obj.org.test.Iface',eavesdrop='true", "Echo"},
    };
    for (const Case& c : cases) {
        Result r = bus({"call", c.path, c.function});
        std::vector<std::string> lines = daemon_test::lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0].rfind("error 0x3000a ", 0), 0u) << c.path << " " << c.function;
        EXPECT_EQ(lines[1], "return unknown null");
    }
    EXPECT_TRUE(bridge_->running());
    EXPECT_TRUE(traced("Invalid dbus path [org.test.Svc]"));
    // After the refusals, a valid call still goes through.
    EXPECT_EQ(bus({"call", kObj, "Echo", "string:still"}).out, "return string \"still\"\ndone\n");
}

TEST_F(Forward, HangingCallsEndWhenTheCallerGivesUp)
{
    // The client gives up after 300 and prints "closed" in place of a reply.
    Result r = bus({"call", "--cancel-after", "300", kObj, "Hang"});
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_TRUE(waitFor([&] { return traced("Forwarded to dbus"); }));
    /* The service answers nothing; the bridge has let go and goes on. */
    EXPECT_EQ(bus({"call", kObj, "Echo", "string:after"}).out, "return string \"after\"\ndone\n");
}

TEST_F(Forward, AServiceThatDiesAnswersWithAnError)
{
    auto caller = busProcess({"call", kObj, "Hang"});
    ASSERT_TRUE(waitFor([&] { return traced("Forwarded to dbus"); }));
    others_.back()->stop(SIGKILL); /* the test service */
    // The bus client still exits 0; the failure shows only in the NoReply error it prints.
    EXPECT_EQ(caller->wait(), 0);
    EXPECT_EQ(caller->out().rfind("error 0x3000d org.freedesktop.DBus.Error.NoReply: ", 0), 0u) << caller->out();
}

TEST_F(Forward, SubscribersShareOneMatchRuleAndGetTheSignals)
{
    auto monitor = matchMonitor();
    auto a = busProcess({"sub", kObj, "1"});
    auto b = busProcess({"sub", kObj, "1"});
    ASSERT_TRUE(a->waitForOutput("ready"));
    ASSERT_TRUE(b->waitForOutput("ready"));
    Result emit = run({"dbus-send", "--session", "--print-reply", "--dest=org.test.Svc", "/org/test/Obj",
                       "org.test.Iface.EmitChanged", "string:x", "int32:5"});
    ASSERT_EQ(emit.status, 0) << emit.err;
    std::string line = "notify type=101 name=Changed path=" + kObj + " parameters=[\"x\",5]";
    EXPECT_TRUE(a->waitForOutput(line)) << a->out();
    EXPECT_TRUE(b->waitForOutput(line)) << b->out();
    // Two subscribers to the same object produce exactly one AddMatch rule.
    EXPECT_EQ(rules(monitor->out(), "AddMatch"),
              std::vector<std::string>{
                  "type='signal',sender='org.test.Svc',interface='org.test.Iface',path='/org/test/Obj'"});
}

TEST_F(Forward, ADbusByteArrayReachesABusSubscriberAsTheNumbersOfItsBytesInJson)
{
    struct Case {
        const char* bytes;
        const char* json;
    };
    const Case cases[] = {{"1,7,255", "[[1,7,255]]"}, {"0", "[[0]]"}, {"65,66", "[[65,66]]"}};
    // The last argument tells the subscriber how many notifications to wait for: one per case.
    auto sub = busProcess({"sub", "--json", kObj, std::to_string(std::size(cases))});
    ASSERT_TRUE(sub->waitForOutput("ready"));
    for (const Case& c : cases) {
        Result emit = run({"dbus-send", "--session", "--print-reply", "--dest=org.test.Svc", "/org/test/Obj",
                           "org.test.Iface.EmitBytes", std::string("array:byte:") + c.bytes});
        ASSERT_EQ(emit.status, 0) << emit.err;
        EXPECT_TRUE(sub->waitForOutput("notify type=101 name=Bytes path=" + kObj + " parameters=" + c.json))
            << c.bytes << sub->out();
    }
}

TEST_F(Forward, OnlyMatchingSignalsArriveAndForgottenRulesGo)
{
    auto monitor = matchMonitor();
    auto sub = busProcess({"sub", kObj});
    ASSERT_TRUE(sub->waitForOutput("ready"));
    struct Emit {
        const char* path;
        const char* iface;
    };
    // Only the third signal matches both path and interface, so exactly one notification may
    // arrive.
    for (const Emit& e : {Emit{"/org/test/Other", "org.test.Iface"}, Emit{"/org/test/Obj", "org.test.Other"},
                          Emit{"/org/test/Obj", "org.test.Iface"}}) {
        run({"dbus-send", "--session", "--print-reply", "--dest=org.test.Svc", "/org/test/Obj",
             "org.test.Iface.EmitOn", std::string("string:") + e.path, std::string("string:") + e.iface,
             "string:Ping"});
    }
    ASSERT_TRUE(sub->waitForOutput("name=Ping"));
    EXPECT_EQ(linesWith(sub->out(), "notify").size(), 1u) << sub->out();
    // Ping carries no arguments, so its parameters are an empty list.
    EXPECT_TRUE(contains(sub->out(), "parameters=[]"));

    /* The subscriber goes; the next signal drops the rule, by the name it
     * was made with. */
    sub->stop();
    // The rule is dropped only when a signal arrives after the subscriber has gone, so signals are
    // sent again until a RemoveMatch shows up.
    ASSERT_TRUE(waitFor([&] {
        run({"dbus-send", "--session", "--print-reply", "--dest=org.test.Svc", "/org/test/Obj",
             "org.test.Iface.EmitChanged", "string:y", "int32:6"});
        return !rules(monitor->out(), "RemoveMatch").empty();
    }));
    EXPECT_EQ(rules(monitor->out(), "RemoveMatch"),
              std::vector<std::string>{
                  "type='signal',sender='org.test.Svc',interface='org.test.Iface',path='/org/test/Obj'"});
    /* A new subscriber subscribes anew. */
    auto again = busProcess({"sub", kObj});
    ASSERT_TRUE(again->waitForOutput("ready"));
    // A second AddMatch in total shows the dropped rule was not reused.
    EXPECT_TRUE(waitFor([&] { return rules(monitor->out(), "AddMatch").size() == 2; }));
}

TEST_F(Forward, SubscriptionsToPathsWithoutDbusNamesFail)
{
    auto monitor = matchMonitor();
    // Each path is refused with 0x30018, so no rule ever reaches the D-Bus daemon.
    for (std::string path : {std::string("org.test.Svc/org/test/Obj"), kObj + "',eavesdrop='true"}) {
        auto sub = busProcess({"sub", path, "0"});
        EXPECT_EQ(sub->wait(), 0);
        EXPECT_TRUE(contains(sub->out(), "error 0x30018 ")) << path << sub->out();
    }
    EXPECT_TRUE(traced("Invalid path provided in request [org.test.Svc/org/test/Obj]"));
    EXPECT_TRUE(rules(monitor->out(), "AddMatch").empty());
}

class ForwardNamed : public Forward {
protected:
    void SetUp() override
    {
        BridgeStack::SetUp();
        // The test service takes a com.tevrano name, and the bridge runs with named arguments
        // enabled.
        startService({"com.tevrano.x"});
        startBridge({"-N"});
    }
};

TEST_F(ForwardNamed, NamesTravelToTevranoServicesOnly)
{
    std::string tevrano = "com.tevrano.x/org/test/Obj.org.test.Iface";
    /* Positional bus arguments have empty names. */
    EXPECT_EQ(bus({"call", tevrano, "Echo", "string:a", "string:b"}).out.rfind("return ", 0), 0u);
    // To the com.tevrano service the bridge appends an array of names, one per argument (signature
    // "ssas"); to org.test.Svc it appends nothing.
    EXPECT_TRUE(contains(last(), "   ssas   ['a', 'b', dbus.Array([dbus.String(''), dbus.String('')]")) << last();
    EXPECT_EQ(bus({"call", kObj, "Echo", "string:a", "string:b"}).out.rfind("return ", 0), 0u);
    EXPECT_TRUE(contains(last(), "   ss   ['a', 'b']")) << last();
    EXPECT_EQ(bus({"call", tevrano, "Nothing"}).out, "return unknown null\ndone\n");
    /* No arguments: no names either. */
    EXPECT_TRUE(contains(last(), "      []")) << last();
}

} // namespace
