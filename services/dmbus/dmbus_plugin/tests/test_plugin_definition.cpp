/* The plug-in host with a definition and the plug-in it names: what the
 * host announces and serves, the plug-in's arguments and what it sees of
 * the host. */
#include "daemon_runner.hpp"
#include "fake_sysbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using namespace daemon_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Params = std::vector<std::pair<std::string, std::string>>;

namespace {

// %PLUGIN% is replaced with the test plug-in's path in SetUp. Beta's Inner is not a top-level
// object, so it is served but never announced.
const char* kDefinition = R"(# Three top-level objects, in this order.
plugin "%PLUGIN%"
object Alpha
  grant everybody read value
  param string Label = "first"
end
object Beta
  grant everybody read value
  param uint32 Count = 7
  object Inner
  end
end
object Gamma
  grant everybody read value
end
)";

class PluginDefinition : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tempDir();
        sys = dir + "/sys.sock";
        ipc = dir + "/p.sock";
        odl = dir + "/test.odl";
        log = dir + "/plugin.log";
        std::string text = kDefinition;
        // 8 is the length of "%PLUGIN%".
        text.replace(text.find("%PLUGIN%"), 8, library("plugin_testplugin.so"));
        std::ofstream(odl) << text;
    }

    std::unique_ptr<Daemon> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), binary("dmbus_plugin"));
        // DMBUS_SYS_BUS is given no value, DMBUS_SYSTEM names the fake bus's socket, and
        // TESTPLUGIN_LOG is the file the plug-in writes to when it gets no pass-on argument.
        return std::make_unique<Daemon>(args, dir,
                                        std::map<std::string, std::optional<std::string>>{
                                            {"DMBUS_SYS_BUS", std::nullopt},
                                            {"DMBUS_SYSTEM", sys},
                                            {"TESTPLUGIN_LOG", log}});
    }

    std::string dir, sys, ipc, odl, log;
};

TEST_F(PluginDefinition, AnnouncesNamespaceThenEveryTopLevelObject)
{
    FakeSysBus bus(sys);
    ASSERT_TRUE(bus.listening());
    auto d = start({"-f", "-N", "ns1", "-c", odl, "-I", ipc});
    // The expected order is the namespace first, then the top-level objects in definition order,
    // as dmbus_plugin_announce adds them.
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; })) << d->out();
    EXPECT_EQ((Params{{"Namespace", "ns1"}, {"Object", "Alpha"}, {"Object", "Beta"}, {"Object", "Gamma"}}),
              bus.notes().front().params);
    EXPECT_EQ("dmbus_plugin", bus.notes().front().name);

    /* What it serves, over its own socket. */
    FakeSysBus client("");
    std::vector<std::string> paths;
    ASSERT_TRUE(client.getAll("dmbus://ipc:{" + ipc + "}", paths));
    // Beta.Inner shows that nested objects are served over the host's own socket even though the
    // announcement lists only top-level ones.
    EXPECT_THAT(paths, ElementsAre("Alpha", "Beta", "Beta.Inner", "Gamma"));

    // SIGTERM sets the host's exit flag; the stopping notification and exit status 0 show the
    // normal shutdown path.
    kill(d->pid(), SIGTERM);
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_stopping) == 1; }));
    EXPECT_EQ(0, d->wait());
    /* The plug-in was started with the host's name and stopped at the end. */
    EXPECT_THAT(lines(readFile(log)), ElementsAre("init argc=0 []", "appconfig.name=dmbus_plugin", "entry is own",
                                                  "cleanup"));
}

TEST_F(PluginDefinition, WithoutNamespaceOnlyObjects)
{
    FakeSysBus bus(sys);
    // Without -N the notification carries no Namespace parameter; -n changes both the announced
    // name and appconfig.name.
    auto d = start({"-f", "-n", "named", "-c", odl});
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; })) << d->out();
    EXPECT_EQ("named", bus.notes().front().name);
    EXPECT_EQ((Params{{"Object", "Alpha"}, {"Object", "Beta"}, {"Object", "Gamma"}}), bus.notes().front().params);
    EXPECT_EQ(0, d->stop());
    EXPECT_THAT(lines(readFile(log)), Contains("appconfig.name=named"));
}

// args are appended after "-c ODL"; in all three strings, $LOG stands for the log file's path.
struct PassOnCase {
    std::vector<std::string> args;
    std::string logged;    /* the plug-in's first line */
    std::string traced;    /* "" when nothing is traced */
};

// Lets gtest print a row by its arguments when that row fails.
void PrintTo(const PassOnCase& c, std::ostream* os)
{
    for (const std::string& a : c.args) {
        *os << a << ' ';
    }
}

class PassOn : public PluginDefinition, public ::testing::WithParamInterface<PassOnCase> {};

TEST_P(PassOn, ArgumentsAfterTheMarkerReachThePlugin)
{
    const PassOnCase& c = GetParam();
    FakeSysBus bus(sys);
    // The four -v options raise the trace level, so the pass-on trace can appear in the output
    // that is checked.
    std::vector<std::string> args{"-v", "-v", "-v", "-v", "-c", odl};
    for (std::string a : c.args) {
        if (a == "$LOG") {
            a = log;
        }
        args.push_back(a);
    }
    /* "-f" goes first unless the row has its own (-fa). */
    if (std::find(c.args.begin(), c.args.end(), "-fa") == c.args.end()) {
        args.insert(args.begin(), "-f");
    }
    auto d = start(args);
    ASSERT_TRUE(bus.pumpUntil([&] { return bus.count(notify_application_started) == 1; })) << d->out();
    // Rows with no pass-on argument still write a log, because the plug-in then falls back to
    // TESTPLUGIN_LOG.
    std::string first = lines(readFile(log)).at(0);
    std::string expected = c.logged;
    size_t at = expected.find("$LOG");
    if (at != std::string::npos) {
        expected.replace(at, 4, log);
    }
    EXPECT_EQ(expected, first);
    std::vector<std::string> traced;
    for (const std::string& m : messages(d->out())) {
        // rfind with position 0 matches only when the message starts with the prefix.
        if (m.rfind("Plugin arguments start at index", 0) == 0) {
            traced.push_back(m);
        }
    }
    std::string want = c.traced;
    at = want.find("$LOG");
    if (at != std::string::npos) {
        want.replace(at, 4, log);
    }
    if (want.empty()) {
        EXPECT_TRUE(traced.empty());
    } else {
        EXPECT_THAT(traced, ElementsAre(want));
    }
    EXPECT_EQ(0, d->stop());
}

// Counting argv as binary 0, -f 1, four -v 2 to 5, -c 6 and ODL 7, the marker sits at 8 and the
// first pass-on argument at 9. Neither the bundled "-fa" nor the abbreviated "--ar" passes
// anything on, while a second -a after --args reaches the plug-in as a plain argument.
INSTANTIATE_TEST_SUITE_P(
    Table, PassOn,
    ::testing::Values(
        /* argv: dmbus_plugin -f -v -v -v -v -c ODL ... : the marker is at 8 */
        PassOnCase{{"-a", "$LOG", "two"}, "init argc=2 [$LOG two]", "Plugin arguments start at index 9 ($LOG)"},
        PassOnCase{{"-a"}, "init argc=0 []", "Plugin arguments start at index 9 ()"},
        PassOnCase{{"-fa", "$LOG"}, "init argc=0 []", ""},
        PassOnCase{{"--args", "$LOG", "-a", "y"}, "init argc=3 [$LOG -a y]",
                   "Plugin arguments start at index 9 ($LOG)"},
        PassOnCase{{"--ar", "$LOG"}, "init argc=0 []", ""}));

TEST_F(PluginDefinition, PluginThatRefusesFailsStartUp)
{
    // The definition's second plugin line, "twice", names no plug-in from the first line; the test
    // expects the load to fail.
    std::ofstream(dir + "/bad.odl") << "plugin \"" << library("plugin_testplugin.so") << "\"\nobject X\nend\n"
                                    << "plugin \"twice\"\n";
    auto d = start({"-f", "-v", "-I", ipc, "-c", dir + "/bad.odl"});
    // 255 is main's -1 after the failed start.
    EXPECT_EQ(255, d->wait());
    EXPECT_THAT(messages(d->out()), Contains("dmbus plugin (dmbus_plugin) failed to initialize"));
    // The IPC socket file is gone after the failed start.
    EXPECT_FALSE(exists(ipc));
}

} // namespace
