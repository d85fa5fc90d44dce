// Who acts: the bus judges the D-Bus caller, never the bridge; only root and
// the bridge's own user make the bridge act on D-Bus; and on a system bus
// the policy file lets only root and one group own or call its name.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

constexpr uid_t kStranger = 1; /* daemon: not in the group */

class Identity : public BridgeStack {
protected:
    Result callAs(uid_t uid, const char* member)
    {
        return send("/Test", std::string("com.tevrano.dm.Test.") + member, {}, uid);
    }
};

TEST_F(Identity, TheBusSeesTheDbusCaller)
{
    startBridge();
    EXPECT_TRUE(contains(callAs(0, "who").out, "string \"uid=0\""));
    EXPECT_TRUE(contains(callAs(kNobody, "who").out, "string \"uid=65534\""));
    /* What the bus refuses a user it refuses that user through the bridge. */
    EXPECT_TRUE(contains(callAs(0, "secret").out, "string \"secret\""));
    Result r = callAs(kNobody, "secret");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.Failed: ")) << r.err;
    /* The same connection's uid is asked once, then known. */
    Result twice = python("client.py", {"call", "/Test", "com.tevrano.dm.Test", "who"}, kNobody);
    EXPECT_EQ(twice.out, "return \"uid=65534\"\n") << twice.err;
}

/* The question goes on a connection of the bridge's own: on the one that
 * owns its name, the daemon's answer would queue behind every call sent to
 * the bridge, a flood included, and a new caller would wait for all of it. */
TEST_F(Identity, WhoACallerIsIsAskedOnALineOfItsOwn)
{
    startBridge();
    auto monitor = start({"/usr/bin/dbus-monitor", "--address", busAddress_,
                          "type='method_call',member='GetConnectionUnixUser'"});
    /* Once it monitors, the daemon has taken its name back. */
    ASSERT_TRUE(monitor->waitForOutput("NameLost")) << monitor->out() << monitor->err();
    EXPECT_TRUE(contains(callAs(kNobody, "who").out, "string \"uid=65534\""));
    ASSERT_TRUE(monitor->waitForOutput("member=GetConnectionUnixUser")) << monitor->out();
    std::string asker;
    for (const std::string& line : daemon_test::lines(monitor->out())) {
        size_t at = line.find(" sender=");
        if (contains(line, "member=GetConnectionUnixUser") && at != std::string::npos) {
            asker = line.substr(at + 8, line.find(' ', at + 8) - at - 8);
        }
    }
    ASSERT_EQ(asker.rfind(":1.", 0), 0u) << monitor->out();
    auto daemonSays = [&](const char* method, const std::string& name) {
        return run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", std::string("org.freedesktop.DBus.") + method, "string:" + name})
            .out;
    };
    std::string owner = daemonSays("GetNameOwner", "com.tevrano.dm");
    owner.erase(0, owner.find_first_not_of(" \n"));
    owner.erase(owner.find_last_not_of(" \n") + 1);
    ASSERT_EQ(owner.rfind(":1.", 0), 0u) << owner;
    EXPECT_NE(owner, asker) << "asked on the connection that owns the name";
    EXPECT_TRUE(contains(daemonSays("GetConnectionUnixProcessID", asker), " " + std::to_string(bridge_->pid()) + "\n"))
        << asker << " is not the bridge's";
}

TEST_F(Identity, OnlyRootAndTheBridgesUserUseItsDbusIdentity)
{
    startService();
    startBridge();
    const std::string obj = "org.test.Svc/org/test/Obj.org.test.Iface";
    Result r = bus({"call", obj, "Echo", "string:x"}, kNobody);
    EXPECT_EQ(daemon_test::lines(r.out).front().rfind("error 0x30009 ", 0), 0u) << r.out;
    r = bus({"sub", obj, "0"}, kNobody);
    EXPECT_TRUE(contains(r.out, "\nerror 0x30009 ")) << r.out;
    /* Nothing reached the service. */
    Result last = run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.test.Svc", "/org/test/Obj",
                       "org.test.Iface.GetLast"});
    EXPECT_TRUE(contains(last.out, "      ")) << last.out;
    EXPECT_EQ(bus({"call", obj, "Echo", "string:x"}).out, "return string \"x\"\ndone\n");
}

class Policy : public BridgeStack {
protected:
    Result callAs(uid_t uid)
    {
        return get("/Test", "com.tevrano.dm.Test", "Str", uid);
    }
    Policy()
    {
        std::string in = readFile(sourceDir() + "/../config/com.tevrano.dm.conf.in");
        for (auto [key, value] : {std::pair<std::string, std::string>{"@GW_BRIDGE_DBUS_SERVICE@", "com.tevrano.dm"},
                                  {"@GW_BRIDGE_DBUS_GROUP@", "nogroup"}}) {
            for (size_t at; (at = in.find(key)) != std::string::npos;) {
                in.replace(at, key.size(), value);
            }
        }
        /* The file as a system bus includes it, after the test's defaults. */
        std::string body = in.substr(in.find("<busconfig>") + 11);
        busExtra_ = body.substr(0, body.rfind("</busconfig>"));
    }
};

TEST_F(Policy, OnlyRootOwnsTheNameAndTheGroupCallsIt)
{
    /* nobody's group is nogroup; daemon is in no such group. A member may
     * not take the name either, or it would get the callers' arguments. */
    auto requestName = [&](uid_t uid) {
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.RequestName", "string:com.tevrano.dm", "uint32:4"},
                   uid);
    };
    for (uid_t uid : {kStranger, kNobody}) {
        Result own = requestName(uid);
        EXPECT_TRUE(contains(own.err, "Error org.freedesktop.DBus.Error.AccessDenied")) << uid << own.out << own.err;
    }
    Result own = requestName(0);
    EXPECT_TRUE(contains(own.out, "uint32 1")) << own.out << own.err;

    startBridge();
    EXPECT_EQ(callAs(0).status, 0);
    EXPECT_EQ(callAs(kNobody).status, 0);
    Result r = callAs(kStranger);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.AccessDenied")) << r.err;
}

/* The connection on which the bridge asks who a caller is reads whatever
 * is sent to it: the policy lets nobody send to it, root included. */
TEST_F(Policy, NobodySendsToTheConnectionThatAsksWhoACallerIs)
{
    startBridge();
    ASSERT_TRUE(hasOwner("com.tevrano.dm.Identity")) << bridge_->out();
    for (uid_t uid : {uid_t(0), kStranger, kNobody}) {
        Result r = run({"dbus-send", "--session", "--print-reply", "--dest=com.tevrano.dm.Identity", "/",
                        "org.freedesktop.DBus.Peer.Ping"},
                       uid);
        EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.AccessDenied")) << uid << r.out << r.err;
    }
    /* It still asks: a caller is known. */
    EXPECT_EQ(callAs(kNobody).status, 0);
}

/* Without the policy the connection answers a Ping: the test above sees
 * the policy, not a connection that cannot be reached anyway. */
TEST_F(Identity, TheConnectionThatAsksWhoACallerIsOwnsItsName)
{
    startBridge();
    Result r = run({"dbus-send", "--session", "--print-reply", "--dest=com.tevrano.dm.Identity", "/",
                    "org.freedesktop.DBus.Peer.Ping"},
                   kNobody);
    EXPECT_EQ(r.status, 0) << r.err;
}

/* The bridge asks on behalf of its D-Bus callers: each caller's uid has
 * its share of a host as any user of the bus has, and no more. */
class Shares : public BridgeStack {
protected:
    Shares() { routerArgs_ = {"--verbose", "400"}; }

    /* dbus-send of Test.member as uid, left running. */
    std::unique_ptr<Daemon> callingAs(uid_t uid, const std::string& member)
    {
        std::vector<std::string> argv = {"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=120000",
                                         "--dest=com.tevrano.dm", "/Test", "com.tevrano.dm.Test." + member};
        const std::string id = std::to_string(uid);
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        return start(argv);
    }
    /* nobody's requests that reached the router (the bridge's own trace
     * says "Sending dmbus request" already before it knows the caller). */
    size_t routed() { return routerTraced("made for uid 65534"); }
    bool routerSaid(const std::string& text)
    {
        return contains(sysbus_->out(), text) || contains(sysbus_->err(), text);
    }
};

TEST_F(Shares, ACallersUserPastItsShareWaitsInTheRouterWhileOthersAreAnswered)
{
    startBridge();
    /* At the share: two calls of nobody's that the host never answers are
     * both forwarded to it. */
    auto first = callingAs(kNobody, "hang");
    ASSERT_TRUE(waitFor([&] { return routed() >= 1; })) << sysbus_->out();
    auto second = callingAs(kNobody, "hang");
    ASSERT_TRUE(waitFor([&] { return routed() >= 2; })) << sysbus_->out();
    /* Past it: nobody's next call waits in the router, not at the host. */
    auto third = callingAs(kNobody, "who");
    ASSERT_TRUE(waitFor([&] { return routerSaid("waits: uid 65534 has 2 requests and 0 bytes of answers under way at"); }))
        << sysbus_->out() << sysbus_->err();
    /* Root and another plain user are answered meanwhile, through the
     * same bridge connection. */
    Result root = send("/Test", "com.tevrano.dm.Test.who", {}, 0);
    EXPECT_TRUE(contains(root.out, "string \"uid=0\"")) << root.out << root.err;
    Result stranger = send("/Test", "com.tevrano.dm.Test.who", {}, kStranger);
    EXPECT_TRUE(contains(stranger.out, "string \"uid=1\"")) << stranger.out << stranger.err;
    /* Still waiting: the host holds nobody's two. */
    EXPECT_TRUE(third->running()) << third->out();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
}

} // namespace
