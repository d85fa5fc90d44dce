// Start-up, shutdown and the failures on the way: the bridge between a real
// dbus-daemon and the real router.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

// Start-up and shutdown tests run real processes; `watch` gives a bus client that prints the
// standalone notifications it receives.
class Start : public BridgeStack {
protected:
    /* A bus client that prints the standalone notifications it gets. */
    std::unique_ptr<Daemon> watch()
    {
        auto w = busProcess({"watch"});
        // Waiting for "ready" means the watcher is subscribed before the bridge starts, so the
        // first announcement cannot be missed.
        EXPECT_TRUE(w->waitForOutput("ready"));
        return w;
    }
};

TEST_F(Start, AnnouncesServesAndStopsInOrder)
{
    auto notes = watch();
    startBridge();
    ASSERT_TRUE(hasOwner("com.tevrano.dm"));
    // The type=10 announcement must appear exactly once: linesWith returns every matching line, so
    // a repeated announcement would fail the comparison.
    ASSERT_TRUE(notes->waitForOutput("note type=10"));
    EXPECT_EQ(linesWith(notes->out(), "note type=10"),
              std::vector<std::string>{"note type=10 name=brtest Object=\"org\" Object=\"com\" Object=\"net\""});

    EXPECT_EQ(bridge_->stop(SIGTERM), 0);
    // The trace must show the shutdown steps in this order: leave the loop, send the stopping
    // notification, then release the context and the library.
    EXPECT_TRUE(daemon_test::inOrder(trace(), {"Signal event handler called", "brtest leaving event loop",
                                               "Stopping", "Send stopping notification", "Cleanup dmbus context",
                                               "Cleanup library", "Exit brtest"}));
    EXPECT_TRUE(notes->waitForOutput("note type=11 name=brtest"));
    // After exit the bridge no longer owns the D-Bus name.
    EXPECT_FALSE(hasOwner("com.tevrano.dm"));
}

// At level 400 each loop pass traces "Wait for events" and "Handle events"; at 300 neither
// appears. The ordered list requires at least two passes between entering and leaving the loop.
TEST_F(Start, EachPassIsTracedAtInfo)
{
    for (const char* level : {"400", "300"}) {
        // bridge_ is replaced each round; the previous process was stopped at the end of the round
        // before.
        bridge_ = start({daemon_test::binary("dmbus_bridge"), "-f", "-o", "stdout", "--verbose", level, "-n", "brtest"});
        ASSERT_TRUE(waitFor([&] { return traced("brtest entered event loop"); })) << bridge_->out();
        ASSERT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "hello"));
        EXPECT_EQ(bridge_->stop(SIGTERM), 0);
        // `info` is true only for level 400 and is both the expected result of inOrder and the
        // expected presence of the per-pass traces.
        bool info = std::string(level) == "400";
        EXPECT_EQ(daemon_test::inOrder(trace(), {"brtest entered event loop", "Wait for events", "Handle events",
                                                 "Wait for events", "Handle events", "brtest leaving event loop"}),
                  info)
            << level;
        EXPECT_EQ(traced("Wait for events") || traced("Handle events"), info) << level;
    }
}

TEST_F(Start, DaemonWritesAndRemovesItsPidFile)
{
    /* Without -f: the parent returns at once, the daemon goes on. */
    bridge_ = start({daemon_test::binary("dmbus_bridge"), "-n", "brtest"});
    // Without -f the started process returns 0 at once while the daemon keeps running, so
    // ownership and the pid file are awaited by polling.
    EXPECT_EQ(bridge_->wait(), 0);
    ASSERT_TRUE(waitFor([&] { return hasOwner("com.tevrano.dm"); }));
    std::string pidText;
    ASSERT_TRUE(waitFor([&] { return !(pidText = readFile("/var/run/brtest.pid")).empty(); }));
    // The pid file holds the bare number with no trailing newline, and the process's comm name
    // matches the -n value.
    EXPECT_EQ(pidText.find('\n'), std::string::npos);
    pid_t pid = pid_t(std::stoi(pidText));
    EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"), "brtest\n");
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !daemon_test::exists("/proc/" + std::to_string(pid)); }));
    // SIGTERM to the daemon removes its pid file on exit.
    EXPECT_FALSE(daemon_test::exists("/var/run/brtest.pid"));
}

TEST_F(Start, EmptyNameWritesNoPidFile)
{
    bridge_ = start({daemon_test::binary("dmbus_bridge"), "-n", ""});
    EXPECT_EQ(bridge_->wait(), 0);
    ASSERT_TRUE(waitFor([&] { return hasOwner("com.tevrano.dm"); }));
    // grep -c prints the number of .pid files in /var/run; it must be "0".
    Result ls = run({"/bin/sh", "-c", "ls /var/run | grep -c '\\.pid$'"});
    EXPECT_EQ(ls.out, "0\n");
    /* Named after argv[0], which is all its command line shows. */
    pid_t pid = daemonPid(daemon_test::binary("dmbus_bridge"));
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !hasOwner("com.tevrano.dm"); }));
}

// One way of starting without a system bus: extra arguments, environment overrides for `start`,
// and the trace messages expected in order.
struct NoBusCase {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> traces;
};

// Each case must exit with 255, trace its attempt and failure in order, never own the D-Bus name,
// and explain itself on stderr.
TEST_F(Start, WithoutSystemBusItDoesNotStart)
{
    std::string sys = dir_ + "/dmbus_sys";
    const NoBusCase cases[] = {
        {"no socket", {}, {{"DMBUS_SYSTEM", "/nonexistent"}},
         {"Try to connect to /nonexistent", "Failed to connect to system bus",
          "No listen sockets available or no connection to the system bus, stop",
          "Failed to connect or create listen sockets"}},
        {"empty -u", {"-u", ""}, {}, {"Try to connect to ", "Failed to connect to system bus"}},
        {"empty DMBUS_SYS_BUS", {}, {{"DMBUS_SYS_BUS", ""}}, {"Try to connect to ", "Failed to connect to system bus"}},
    };
    for (const NoBusCase& c : cases) {
        std::vector<std::string> argv = {daemon_test::binary("dmbus_bridge"), "-f", "-o", "stdout", "--verbose",
                                         "500", "-n", "brtest"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::optional<std::string>> env = c.env;
        auto b = start(argv, env);
        EXPECT_EQ(b->wait(), 255) << c.name;
        std::vector<std::string> msgs = daemon_test::messages(b->out());
        EXPECT_TRUE(daemon_test::inOrder(msgs, c.traces)) << c.name << "\n" << b->out();
        /* One route only: never the IPC socket after an empty URI. */
        EXPECT_TRUE(std::count(msgs.begin(), msgs.end(), "Try to connect to " + sys) == 0) << c.name;
        EXPECT_FALSE(hasOwner("com.tevrano.dm")) << c.name;
        /* Why, on stderr, whatever the trace. */
        std::string err = b->err();
        // rfind(prefix, 0) == 0 is a prefix test: the stderr text must begin with this sentence.
        EXPECT_EQ(err.rfind("brtest: cannot connect to the system bus at ", 0), 0u) << c.name << ": " << err;
        EXPECT_TRUE(contains(err, "(not started; add -f -v for the trace)\n")) << err;
    }
}

TEST_F(Start, WithoutDbusItDoesNotStart)
{
    // The session bus address points at a socket path that is never created, so the D-Bus
    // connection fails.
    auto b = start({daemon_test::binary("dmbus_bridge"), "-f", "-o", "stdout", "--verbose", "500", "-n", "brtest"},
                   {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/none"}});
    EXPECT_EQ(b->wait(), 255);
    std::vector<std::string> msgs = daemon_test::messages(b->out());
    ASSERT_FALSE(msgs.empty());
    bool connectionError = std::any_of(msgs.begin(), msgs.end(),
                                       [](const std::string& m) { return m.rfind("Connection Error (", 0) == 0; });
    EXPECT_TRUE(connectionError) << b->out();
    EXPECT_TRUE(daemon_test::inOrder(msgs, {"Connection Null", "Failed to initialize dbus", "Exit brtest"}));
    EXPECT_EQ(b->err().rfind("brtest: cannot connect to the D-Bus session bus: ", 0), 0u) << b->err();
}

// A second bridge with a different -n still claims com.tevrano.dm, gets "Not Primary Owner (2)",
// exits with 255, and leaves the first bridge serving.
TEST_F(Start, SecondBridgeOfTheSameNameGivesUp)
{
    startBridge();
    auto second = start({daemon_test::binary("dmbus_bridge"), "-f", "-o", "stdout", "--verbose", "500", "-n",
                         "second"});
    EXPECT_EQ(second->wait(), 255);
    EXPECT_TRUE(daemon_test::inOrder(daemon_test::messages(second->out()), {"Not Primary Owner (2)"}))
        << second->out();
    EXPECT_EQ(second->err(), "second: the D-Bus name com.tevrano.dm is owned by another connection (not started; "
                             "add -f -v for the trace)\n");
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""));
}

TEST_F(Start, LostDbusStopsTheBridgeCleanly)
{
    auto notes = watch();
    startBridge();
    ASSERT_TRUE(notes->waitForOutput("note type=10"));
    // Killing the dbus-daemon makes the bridge stop by itself with 255, yet it still sends its
    // stopping notification to the router.
    others_.front()->stop(SIGKILL); /* the dbus-daemon */
    EXPECT_EQ(bridge_->wait(), 255);
    EXPECT_TRUE(daemon_test::inOrder(trace(), {"Lost the connection to D-Bus, stop", "brtest leaving event loop",
                                               "Send stopping notification", "Exit brtest"}))
        << bridge_->out();
    EXPECT_TRUE(notes->waitForOutput("note type=11 name=brtest"));
}

// -t selects the bus from DBUS_SYSTEM_BUS_ADDRESS only for the exact lowercase word "system";
// "SYSTEM" and "foo" both leave the bridge on the session bus.
TEST_F(Start, DbusTypeSystemOnlyForTheExactWord)
{
    std::string other = "unix:path=" + dir_ + "/system.sock";
    startDbus(other, "system");
    std::map<std::string, std::optional<std::string>> env = {{"DBUS_SYSTEM_BUS_ADDRESS", other}};

    bridge_ = start({daemon_test::binary("dmbus_bridge"), "-f", "-v", "-v", "-v", "-t", "system"}, env);
    EXPECT_TRUE(bridge_->waitForOutput("entered event loop"));
    EXPECT_TRUE(hasOwnerOn(other, "com.tevrano.dm"));
    EXPECT_FALSE(hasOwner("com.tevrano.dm"));
    EXPECT_EQ(bridge_->stop(), 0);

    for (const char* word : {"SYSTEM", "foo"}) {
        startBridge({"-t", word}, env);
        EXPECT_TRUE(hasOwner("com.tevrano.dm")) << word;
        EXPECT_EQ(bridge_->stop(), 0);
    }
}

} // namespace
