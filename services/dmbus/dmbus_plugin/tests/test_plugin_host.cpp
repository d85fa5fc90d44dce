/* The plug-in host as a real process, next to a stand-in system bus in the
 * test process: start-up failures, life cycle, announcements, run-time
 * trace levels, sockets, pid file, process name and nice value. */
#include "daemon_runner.hpp"
#include "fake_sysbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace daemon_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Params = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::vector<std::string> kVerbose{"-v", "-v", "-v", "-v"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return std::to_string(ntohs(sa.sin_port));
}

bool canConnect(const std::string& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

class PluginHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tempDir();
        sys = dir + "/sys.sock";
        ipc = dir + "/p.sock";
    }

    std::unique_ptr<Daemon> start(const std::vector<std::string>& args,
                                  std::map<std::string, std::optional<std::string>> env = {})
    {
        env.emplace("DMBUS_SYS_BUS", std::nullopt);
        env.emplace("DMBUS_SYSTEM", sys);
        env.emplace("DMBUS_PREFIX_PATH", std::nullopt);
        return std::make_unique<Daemon>(concat({binary("dmbus_plugin")}, args), dir, env);
    }

    std::string dir;
    std::string sys;
    std::string ipc;
};

/* ---- start-up failures ---------------------------------------------------- */

TEST_F(PluginHost, NoWayInFails)
{
    // With only -f, no listen option and a DMBUS_SYSTEM path that nothing listens at, the host has
    // no way in at all, so it must refuse to start and exit with 255.
    auto d = start({"-f"}, {{"DMBUS_SYSTEM", dir + "/none"}});
    EXPECT_EQ(255, d->wait());
    EXPECT_EQ("dmbus plugin (dmbus_plugin) failed to initialize\n", d->out());
    /* Why, whatever the trace level: both ways in that are missing. */
    EXPECT_EQ("dmbus_plugin: cannot connect to the system bus at " + dir +
                  "/none: No such file or directory, and no listen socket of its own (-I, -A and -P)"
                  " (not started; add -f -v for the trace)\n",
              d->err());

    // The same failure with the trace on: the messages must come in this order, and the stopping
    // notification and the exit line must be absent because the host never got as far as starting.
    auto v = start(concat({"-f"}, kVerbose), {{"DMBUS_SYSTEM", dir + "/none"}});
    EXPECT_EQ(255, v->wait());
    EXPECT_TRUE(inOrder(messages(v->out()),
                        {"Failed to connect to system bus",
                         "No listen sockets available or no connection to the system bus, stop",
                         "dmbus plugin (dmbus_plugin) failed to initialize", "Cleanup library"}))
        << v->out();
    EXPECT_THAT(messages(v->out()), Not(Contains("Send stopping notification")));
    EXPECT_THAT(messages(v->out()), Not(Contains("Exit dmbus_plugin")));
}

TEST_F(PluginHost, BrokenDefinitionFailsAndLeavesNothing)
{
    // DMBUS_PREFIX_PATH is put in front of the relative definition name with no separator, which
    // gives "/pfxmissing.odl" in the trace, while stderr keeps the name as given; the IPC socket
    // is opened before the definition is loaded.
    auto d = start(concat(concat({"-f"}, kVerbose), {"-n", "tbad", "-I", ipc, "-c", "missing.odl"}),
                   {{"DMBUS_PREFIX_PATH", "/pfx"}});
    EXPECT_EQ(255, d->wait());
    EXPECT_THAT(d->out(), HasSubstr("\ndmbus plugin (tbad) failed to initialize\n"));
    EXPECT_TRUE(inOrder(messages(d->out()), {"Start listening on IPC socket " + ipc,
                                             "Loading object definition file /pfxmissing.odl",
                                             "Failed to load data model definition from file /pfxmissing.odl",
                                             "dmbus plugin (tbad) failed to initialize", "Cleanup library"}))
        << d->out();
    // The IPC socket opened before the failed load must be removed again, and no pid file may be
    // left behind.
    EXPECT_FALSE(exists(ipc));
    EXPECT_FALSE(exists("/var/run/tbad.pid"));
    EXPECT_THAT(d->err(), StartsWith("tbad: cannot load the definition missing.odl: missing.odl"));

    /* In the background too: it fails before it detaches, and says why on
     * stderr although the trace goes to syslog. */
    auto bg = start({"-n", "tbad", "-I", ipc, "-c", dir + "/missing.odl"});
    // Without -f the parent process itself exits with 255, since the definition is loaded before
    // the host detaches.
    EXPECT_EQ(255, bg->wait());
    EXPECT_EQ("dmbus plugin (tbad) failed to initialize\n", bg->out());
    EXPECT_THAT(bg->err(), StartsWith("tbad: cannot load the definition " + dir + "/missing.odl: "));
    std::string err = bg->err();
    // Exactly one newline: stderr holds the single reason line and no trace, because in the
    // background the trace goes elsewhere.
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_FALSE(exists(ipc));
    EXPECT_FALSE(exists("/var/run/tbad.pid"));
}

/* ---- life cycle ----------------------------------------------------------- */

TEST_F(PluginHost, ForegroundLifeCycleInOrder)
{
    // An IPC socket alone is enough to start, even though the system bus is unreachable; "tp" from
    // -n names the event-loop messages.
    auto d = start(concat(concat({"-f"}, kVerbose), {"-n", "tp", "-I", ipc}), {{"DMBUS_SYSTEM", dir + "/none"}});
    ASSERT_TRUE(d->waitForOutput("tp entered event loop")) << d->out();
    EXPECT_TRUE(exists(ipc));
    // SIGTERM leads to a normal shutdown with exit status 0.
    EXPECT_EQ(0, d->stop(SIGTERM));
    auto msgs = messages(d->out());
    std::vector<std::string> order{"Try to connect to " + dir + "/none",
                                   "Failed to connect to system bus",
                                   "Start listening on IPC socket " + ipc,
                                   "dmbus_plugin initialized",
                                   "Started",
                                   "tp entered event loop",
                                   "Signal event handler called",
                                   "tp leaving event loop",
                                   "Stopping",
                                   "Send stopping notification",
                                   "Cleanup dmbus context",
                                   "Cleanup library",
                                   "Exit tp"};
    // The whole life cycle must appear in this order, and "Exit tp" must be the very last message.
    EXPECT_TRUE(inOrder(msgs, order)) << d->out();
    EXPECT_EQ("Exit tp", msgs.back());
    // A foreground start never mentions daemonizing.
    for (const std::string& m : msgs) {
        EXPECT_THAT(m, Not(HasSubstr("daemonize")));
    }
    // A foreground host writes no pid file, and it removes its IPC socket on exit.
    EXPECT_FALSE(exists("/var/run/tp.pid"));
    EXPECT_FALSE(exists(ipc));
    EXPECT_EQ("", d->err());
}

TEST_F(PluginHost, SigintStopsCleanlyToo)
{
    // The fake system bus at sys is the host's only way in here, because no -I is given.
    FakeSysBus bus(sys);
    ASSERT_TRUE(bus.listening());
    auto d = start({"-f", "-o", "syslog", "-v", "-v", "-v", "-v"});
    // pumpUntil drives the fake bus until the host's started notification has arrived, so SIGINT
    // reaches a fully started host.
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; }));
    EXPECT_EQ(0, d->stop(SIGINT));
    /* "-o syslog" after "-f": nothing on stdout. */
    EXPECT_EQ("", d->out());
}

/* ---- announcements ------------------------------------------------------- */

TEST_F(PluginHost, StartedAndStoppingNotificationsReachTheSystemBus)
{
    FakeSysBus bus(sys);
    ASSERT_TRUE(bus.listening());
    // -N passes the namespace that the started notification must carry as its only parameter.
    auto d = start({"-f", "-N", "ns1", "-I", ipc});
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; })) << d->out();
    const Note& started = bus.notes().front();
    EXPECT_EQ(notify_application_started, started.type);
    EXPECT_EQ("dmbus_plugin", started.name);
    EXPECT_EQ((Params{{"Namespace", "ns1"}}), started.params); /* no definition: no Object */

    // SIGTERM is sent directly rather than through stop(), so that the test's fake bus can be
    // pumped to receive the stopping notification before the process is reaped.
    kill(d->pid(), SIGTERM);
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_stopping) == 1; }));
    EXPECT_EQ("dmbus_plugin", bus.notes().back().name);
    EXPECT_EQ(0, d->wait());
    EXPECT_EQ(1u, bus.count(notify_application_stopping));
    EXPECT_EQ("", d->out());
}

TEST_F(PluginHost, StopsCleanlyAfterTheSystemBusWentAway)
{
    // The bus is held in a unique_ptr so that it can be destroyed partway through the test.
    auto bus = std::make_unique<FakeSysBus>(sys);
    auto d = start({"-f", "-o", "stdout", "-v", "-v", "-v", "-v"});
    ASSERT_TRUE(bus->pumpUntil([&] { return bus->count(notify_application_started) == 1; }));
    // Closing the fake bus takes away the host's system bus; the wait below lets the host notice
    // this and become idle before it is stopped.
    bus.reset();
    ASSERT_TRUE(d->waitUntil([&] { return waitsInPoll(d->pid()); }));
    EXPECT_EQ(0, d->stop());
    // Even with the bus gone, the host still goes through its stopping notification and cleanup in
    // order.
    EXPECT_TRUE(inOrder(messages(d->out()), {"Send stopping notification", "Cleanup dmbus context",
                                             "Cleanup library", "Exit dmbus_plugin"}));
    EXPECT_EQ("", d->err());
}

/* No -I, no -A/-P and no -c, with the system bus there: the host starts,
 * serves an empty data model and announces no object. */
TEST_F(PluginHost, WithoutDefinitionOrSocketsServesAnEmptyModel)
{
    FakeSysBus bus(sys);
    ASSERT_TRUE(bus.listening());
    auto d = start({"-f", "-n", "bare"});
    // Without -c, the started notification carries no parameters at all, not even an Object.
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; })) << d->err();
    EXPECT_EQ("bare", bus.notes().front().name);
    EXPECT_EQ(Params{}, bus.notes().front().params);
    std::vector<std::string> paths;
    std::vector<uint32_t> errors;
    // The get goes back over the same peer the notification came from, that is, the host's link to
    // the system bus.
    ASSERT_TRUE(bus.getFrom(bus.notes().front().from, paths, &errors));
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(d->running());
    EXPECT_EQ(0, d->stop());
    EXPECT_EQ("", d->err());
}

TEST_F(PluginHost, EmptyHostServesOnlyTheRoot)
{
    // With no system bus, the IPC socket is the only way to reach the host; the test waits for the
    // socket and for the host to be idle in poll before connecting.
    auto d = start({"-f", "-I", ipc}, {{"DMBUS_SYSTEM", dir + "/none"}});
    ASSERT_TRUE(d->waitUntil([&] { return exists(ipc) && waitsInPoll(d->pid()); }));
    // A FakeSysBus with an empty path is used purely as a client.
    FakeSysBus client("");
    std::vector<std::string> paths;
    std::vector<uint32_t> errors;
    ASSERT_TRUE(client.getAll("dmbus://ipc:{" + ipc + "}", paths, &errors));
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(0, d->stop());
}

/* ---- run-time settings ------------------------------------------------- */

class PluginSettings : public PluginHost {
protected:
    // Every settings test starts a host with its trace on stdout and no -v, and keeps the peer its
    // started notification came from, so that settings are sent as the system bus would send them.
    void SetUp() override
    {
        PluginHost::SetUp();
        bus = std::make_unique<FakeSysBus>(sys);
        ASSERT_TRUE(bus->listening());
        d = start({"-f", "-o", "stdout", "-I", ipc});
        ASSERT_TRUE(bus->pumpUntil([&] { return bus->count(notify_application_started) == 1; }));
        host = bus->notes().front().from;
        ASSERT_NE(nullptr, host);
    }

    // Each pair is a parameter name and its value; a nullptr value sends the parameter with no
    // value.
    void set(const std::vector<std::pair<std::string, const char*>>& params)
    {
        ASSERT_TRUE(bus->send(host, notify_application_change_setting, params));
    }

    bool seen(const std::string& text)
    {
        return d->waitForOutput(text, 20);
    }

    std::unique_ptr<FakeSysBus> bus;
    std::unique_ptr<Daemon> d;
    peer_info_t* host = nullptr;
};

// The "Change TraceLevel" line is filtered by the level in force before the change: the line for
// 400 is hidden by the starting level, while the line for 401 passes because 400 is already set.
TEST_F(PluginSettings, TraceLevelLineFilteredByTheOldLevel)
{
    set({{"TraceLevel", "400"}});
    set({{"TraceLevel", "401"}});
    ASSERT_TRUE(seen("Change TraceLevel to 401"));
    EXPECT_EQ(0, d->stop());
    auto msgs = messages(d->out());
    EXPECT_THAT(msgs, Not(Contains("Change TraceLevel to 400")));
    EXPECT_TRUE(inOrder(msgs, {"Change TraceLevel to 401", "Stopping", "Exit dmbus_plugin"}));
}

// "abc" is read as 0; the change is still logged because the old level, 401, lets the line
// through; after it, level 0 hides "Stopping".
TEST_F(PluginSettings, TextThatIsNoNumberGivesZero)
{
    set({{"TraceLevel", "400"}});
    set({{"TraceLevel", "401"}});
    set({{"TraceLevel", "abc"}});
    ASSERT_TRUE(seen("Change TraceLevel to 0"));
    EXPECT_EQ(0, d->stop());
    EXPECT_THAT(messages(d->out()), Not(Contains("Stopping")));
}

// Parameters with an empty name, with no value, or with an unknown zone are skipped without
// stopping the host, and the TraceLevel that follows them in the same notification is still
// applied.
TEST_F(PluginSettings, ZonesAndParametersWithoutNameOrValue)
{
    set({{"TraceLevel", "400"}});
    set({{"", "300"}, {"novalue", nullptr}, {"myzone", "200"}, {"TraceLevel", "402"}});
    ASSERT_TRUE(seen("Change TraceLevel to 402"));
    EXPECT_TRUE(d->running());
    EXPECT_EQ(0, d->stop());
}

TEST_F(PluginSettings, OnlyTheSystemBusMayChangeSettings)
{
    set({{"TraceLevel", "400"}});
    set({{"TraceLevel", "401"}});
    ASSERT_TRUE(seen("Change TraceLevel to 401"));

    /* A client of the host's own socket: its setting is ignored. The get
     * on the same connection proves the host has read it. */
    FakeSysBus client("");
    // dmbus_client_connect opens a connection to the host's own IPC socket, so this peer is a
    // client of the host and not its system bus.
    peer_info_t* peer = dmbus_client_connect(client.context(), ("dmbus://ipc:{" + ipc + "}").c_str());
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(client.send(peer, notify_application_change_setting, {{"TraceLevel", "0"}}));
    std::vector<std::string> paths;
    ASSERT_TRUE(client.getFrom(peer, paths));

    set({{"TraceLevel", "403"}});
    ASSERT_TRUE(seen("Change TraceLevel to 403"));
    EXPECT_THAT(messages(d->out()), Not(Contains("Change TraceLevel to 0")));
    EXPECT_EQ(0, d->stop());
}

TEST_F(PluginSettings, OtherNotificationTypesChangeNothing)
{
    // A custom notification carrying a TraceLevel must be ignored; its send result is not checked.
    bus->send(host, notify_custom, {{"TraceLevel", "400"}});
    set({{"TraceLevel", "401"}});
    /* Both handled once the get on the same peer is answered. */
    std::vector<std::string> paths;
    ASSERT_TRUE(bus->getFrom(host, paths));
    EXPECT_EQ(0, d->stop());
    /* Had the custom one applied, this line would have passed the filter. */
    EXPECT_THAT(messages(d->out()), Not(Contains("Change TraceLevel to 401")));
    EXPECT_THAT(messages(d->out()), Contains("Exit dmbus_plugin"));
}

/* ---- sockets --------------------------------------------------------- */

TEST_F(PluginHost, TcpNeedsAddressAndPort)
{
    std::string port = freePort();
    // -A and -P together open a TCP listen socket, which is enough to start without a system bus.
    auto d = start(concat(concat({"-f"}, kVerbose), {"-A", "127.0.0.1", "-P", port}),
                   {{"DMBUS_SYSTEM", dir + "/none"}});
    ASSERT_TRUE(d->waitForOutput("entered event loop")) << d->out();
    EXPECT_THAT(messages(d->out()), Contains("Start listening on TCP socket 127.0.0.1:" + port));
    EXPECT_TRUE(canConnect(port));
    EXPECT_EQ(0, d->stop());

    /* Half an address opens nothing: refused before anything starts. */
    FakeSysBus bus(sys);
    // -A without -P is refused during option checking: exit 255, nothing on stdout, and the reason
    // on stderr.
    auto half = start(concat(concat({"-f"}, kVerbose), {"-A", "127.0.0.1"}));
    EXPECT_EQ(255, half->wait());
    EXPECT_EQ("", half->out());
    EXPECT_THAT(half->err(), HasSubstr("-A needs -P"));
}

/* A listen socket the operator asked for and cannot have fails the start,
 * with the system bus there or not, and says which and why. */
TEST_F(PluginHost, FailedListenSocketFailsTheStart)
{
    FakeSysBus bus(sys);
    ASSERT_TRUE(bus.listening());
    /* A port in use: held by a socket of the test. */
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(holder, 1));
    socklen_t len = sizeof(sa);
    getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string taken = std::to_string(ntohs(sa.sin_port));

    struct Case {
        std::vector<std::string> args;
        std::string trace;
        std::string err;
    };
    /* The directory exists (an option check would refuse a missing one);
     * the name is too long for a socket address. */
    std::string longPath = dir + "/" + std::string(120, 'p');
    // Three ways to fail: a socket path longer than a Unix socket address can hold, the path the
    // fake bus already listens on, and a TCP port in use.
    const Case cases[] = {
        {{"-I", longPath}, "Failed to listen on IPC socket " + longPath, "cannot listen on " + longPath + ": "},
        {{"-I", sys}, "Failed to listen on IPC socket " + sys,
         "cannot listen on " + sys + ": Address already in use (not started; add -f -v for the trace)\n"},
        {{"-A", "127.0.0.1", "-P", taken}, "Failed to listen on TCP socket 127.0.0.1:" + taken,
         "cannot listen on TCP 127.0.0.1 port " + taken +
             ": Address already in use (not started; add -f -v for the trace)\n"},
    };
    for (const Case& c : cases) {
        // Each case is run both with the system bus reachable and without it; the failure must be
        // the same either way.
        for (const std::string& bus_path : {sys, dir + "/none"}) {
            auto d = start(concat(concat({"-f"}, kVerbose), concat({"-n", "ls"}, c.args)),
                           {{"DMBUS_SYSTEM", bus_path}});
            // args[1] is the path or address being tried, which identifies the case in a failure
            // message.
            EXPECT_EQ(255, d->wait()) << c.args[1];
            EXPECT_TRUE(inOrder(messages(d->out()), {c.trace, "dmbus plugin (ls) failed to initialize"})) << d->out();
            std::string err = d->err();
            EXPECT_THAT(err, StartsWith("ls: " + c.err)) << c.args[1];
            // Exactly one line on stderr: the reason, followed by the "add -f -v" hint.
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        }
    }
    /* None got as far as announcing itself. */
    bus.pump(0);
    EXPECT_EQ(0u, bus.count(notify_application_started));
    close(holder);
}

TEST_F(PluginHost, EmptySysBusVariableIsTheOnlyRoute)
{
    // DMBUS_SYS_BUS is set to an empty string instead of being left out.
    auto d = start(concat(concat({"-f"}, kVerbose), {"-I", ipc}), {{"DMBUS_SYS_BUS", std::string()}});
    ASSERT_TRUE(d->waitForOutput("entered event loop")) << d->out();
    std::vector<std::string> tries;
    for (const std::string& m : messages(d->out())) {
        // Every connection attempt in the trace is collected, together with any message that names
        // /var/run/dmbus_sys.
        if (m.find("Try to connect to") == 0 || m.find("/var/run/dmbus_sys") != std::string::npos) {
            tries.push_back(m);
        }
    }
    // Only one attempt is expected, to the empty name, so the host tries no other path.
    EXPECT_THAT(tries, ElementsAre("Try to connect to "));
    EXPECT_EQ(0, d->stop());
}

/* ---- process ------------------------------------------------------------- */

TEST_F(PluginHost, BackgroundStartWithPidFile)
{
    FakeSysBus bus(sys);
    // The test's own pid is part of the name, so the pid file in /var/run is unique to this run.
    std::string name = "tpid" + std::to_string(getpid());
    std::string pidfile = "/var/run/" + name + ".pid";
    auto parent = start({"-n", name, "-I", ipc});
    // The parent exits with 0 once it has detached; the child goes on to write the pid file.
    EXPECT_EQ(0, parent->wait());
    std::string content;
    ASSERT_TRUE(bus.pumpUntil([&] {
        content = readFile(pidfile);
        return !content.empty();
    }));
    EXPECT_TRUE(std::regex_match(content, std::regex("[0-9]+"))) << content;
    pid_t pid = std::stoi(content);
    // The detached child has renamed its process to the -n name.
    EXPECT_EQ(name + "\n", readFile("/proc/" + content + "/comm"));
    /* Announced before it detached; the child serves and says goodbye. */
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; }));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    // The child must exit and remove its pid file, and the bus is pumped meanwhile so that its
    // stopping notification arrives.
    ASSERT_TRUE(bus.pumpUntil([&] { return kill(pid, 0) != 0 && !exists(pidfile); }));
    EXPECT_EQ(1u, bus.count(notify_application_stopping));
}

TEST_F(PluginHost, ProcessNameCutToArgv0AndFifteen)
{
    // The last argument sets argv[0] to "dp"; the 20-letter -n name is cut to 15 characters for
    // comm, the kernel's limit, and to argv[0]'s length, 2, in the command line.
    Daemon d({binary("dmbus_plugin"), "-f", "-n", "abcdefghijklmnopqrst", "-I", ipc}, dir,
             {{"DMBUS_SYSTEM", dir + "/none"}}, std::string("dp"));
    ASSERT_TRUE(d.waitUntil([&] { return exists(ipc) && waitsInPoll(d.pid()); }));
    EXPECT_EQ("abcdefghijklmno\n", readFile("/proc/" + std::to_string(d.pid()) + "/comm"));
    std::string cmdline = readFile("/proc/" + std::to_string(d.pid()) + "/cmdline");
    // Under an emulator /proc/PID/exe names the emulator, and another
    // process reads the emulator's command line, not the one the program
    // rewrote in its own memory.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(d.pid()) + "/exe", ec);
    // The process counts as emulated when /proc/PID/exe can be read but is not the host binary.
    bool emulated = !ec && !std::filesystem::equivalent(exe, binary("dmbus_plugin"), ec);
    EXPECT_EQ(0, d.stop());
    if (emulated)
        GTEST_SKIP() << "emulator: /proc/PID/exe names " << exe << " and the command line others read is its own";
    // c_str() stops at the first NUL, so only the rewritten argv[0] is compared: "ab" is the name
    // cut to the two letters of "dp".
    EXPECT_EQ("ab", std::string(cmdline.c_str()));
}

TEST_F(PluginHost, NiceValueSetOnEveryStart)
{
    // The host is started under nice -n 5, but ends up with nice 0 without -p and 7 with -p 7, so
    // it sets the value itself on every start rather than keeping the one it inherited.
    for (auto [extra, expected] : {std::pair<std::vector<std::string>, int>{{}, 0}, {{"-p", "7"}, 7}}) {
        std::vector<std::string> argv =
            concat({"/usr/bin/nice", "-n", "5", binary("dmbus_plugin"), "-f", "-I", ipc}, extra);
        // The Daemon is built directly here and not through start(), so the DMBUS_SYS_BUS entry
        // has to be given by hand.
        Daemon d(argv, dir, {{"DMBUS_SYSTEM", dir + "/none"}, {"DMBUS_SYS_BUS", std::nullopt}});
        ASSERT_TRUE(d.waitUntil([&] { return exists(ipc) && waitsInPoll(d.pid()); }));
        // Field 18 is read as the host's nice value.
        EXPECT_EQ(expected, statField(d.pid(), 18));
        EXPECT_EQ(0, d.stop());
    }
}

} // namespace
