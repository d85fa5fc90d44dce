/* The client host as a real process: modules, connection chain, stop,
 * exported data, pid file. */
#include "daemon_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace daemon_test;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Four -v flags, added by start() after -f, so the binary, -f and these take argv slots 0 to 5.
const std::vector<std::string> kVerbose{"-v", "-v", "-v", "-v"};

// Maps a tag to the path library() gives for clientmod_<tag>.so, e.g. rec to clientmod_rec.so.
std::string module(const std::string& tag)
{
    return library("clientmod_" + tag + ".so");
}

// Counts exact matches, for log lines that may repeat, such as rec cleanup, which must appear
// once.
size_t count(const std::vector<std::string>& v, const std::string& what)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

// Lists each .pid file directly in /var/run; EmptyNameWritesNoPidFile expects none, which relies
// on the run directory being private, as ConnectionChainInOrder notes.
std::vector<std::string> pidFiles()
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run")) {
        if (entry.path().extension() == ".pid") {
            out.push_back(entry.path().string());
        }
    }
    return out;
}

// Returns the pid of the first process in /proc directory order that has arg as one whole
// argument, or 0 when none does.
pid_t findProcessWithArgument(const std::string& arg)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Entries such as self or sys are not processes, so only all-digit names are read.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // cmdline separates arguments with NUL bytes, so splitting on '\0' yields each argv entry
        // and a part of an argument never matches.
        std::string cmdline = readFile(entry.path().string() + "/cmdline");
        std::string item;
        std::istringstream in(cmdline);
        while (std::getline(in, item, '\0')) {
            if (item == arg) {
                return std::stoi(name);
            }
        }
    }
    return 0;
}

// Fixture that gives each test a fresh directory from tempDir(), which holds the module log and
// the none path, and is passed to every Daemon.
class ClientHost : public ::testing::Test {
protected:
    void SetUp() override { dir = tempDir(); }

    /* Foreground, verbose, with the bus down. */
    std::unique_ptr<Daemon> start(std::vector<std::string> args,
                                  std::map<std::string, std::optional<std::string>> env = {})
    {
        // -f keeps the host in the foreground, so the Daemon handle follows the host itself; the
        // background tests build their Daemon without start().
        std::vector<std::string> argv{binary("dmbus_client"), "-f"};
        argv.insert(argv.end(), kVerbose.begin(), kVerbose.end());
        argv.insert(argv.end(), args.begin(), args.end());
        // emplace keeps an entry the caller already gave, so a test's env value for either
        // variable wins over these defaults; nullopt leaves DMBUS_SYS_BUS out, as
        // ConnectionChainInOrder shows with DMBUS_SYSTEM.
        env.emplace("DMBUS_SYS_BUS", std::nullopt);
        // Points DMBUS_SYSTEM at a path nothing listens on, which keeps the bus down; noBus()
        // expects this path in the error.
        env.emplace("DMBUS_SYSTEM", dir + "/none");
        return std::make_unique<Daemon>(argv, dir, env);
    }

    // Reads the file that the modules write to, named by the first pass-on argument after -a.
    std::string log() const { return readFile(dir + "/log"); }

    /* The line of a host started with the bus down. */
    std::string noBus() const
    {
        // Must match the host's stderr line exactly: both the DMBUS_SYSTEM path and the default
        // IPC URI fail with No such file or directory.
        return "dmbus_client: no system bus (" + dir +
               "/none (DMBUS_SYSTEM): No such file or directory, dmbus://ipc:{/var/run/dmbus_sys}: No such file or "
               "directory); it connects once one comes up";
    }

    std::string dir;
};

TEST_F(ClientHost, MixedModulesStartAndStop)
{
    // missing.so does not exist, so the host has to go on to rec; x is a second pass-on argument
    // after the log path.
    auto d = start({"-s", dir + "/missing.so", "-s", module("rec"), "-a", dir + "/log", "x"});
    ASSERT_TRUE(d->waitForOutput("entered event loop"));
    auto msgs = messages(d->out());
    // argv is binary, -f, four -v, -s, missing.so, -s, rec.so, -a, so the log path after -a sits
    // at index 11.
    ASSERT_TRUE(inOrder(msgs, {"Plugin arguments start at index " + std::to_string(11) + " (" + dir + "/log)",
                               "Loading sofile " + dir + "/missing.so"}))
        << d->out();
    // The failure message ends with the loader's reason, so only its prefix is matched.
    auto failed = std::find_if(msgs.begin(), msgs.end(), [&](const std::string& m) {
        return m.rfind("Failed to load sofile " + dir + "/missing.so (", 0) == 0;
    });
    ASSERT_NE(msgs.end(), failed);
    // Searching from the failure onwards shows rec is loaded after missing.so failed, not in its
    // place.
    EXPECT_TRUE(inOrder({failed, msgs.end()},
                        {"Loading sofile " + module("rec"), "sofile loaded", "dmbus_client initialized", "Started"}));
    // rec sees argc 2, only the log path and x, not the host's own options.
    EXPECT_THAT(lines(log()), ElementsAre("rec init argc=2 [" + dir + "/log x]", "rec appconfig.name=dmbus_client",
                                          "rec appconfig.dmbus matches", "rec clients resolves",
                                          "rec sofile_handle resolves", "rec heapuri resolves"));

    // SIGTERM must end the host through its loop with 0, then unload the modules in the order they
    // were given, the missing one included.
    EXPECT_EQ(0, d->stop(SIGTERM));
    msgs = messages(d->out());
    EXPECT_TRUE(inOrder(msgs, {"Signal event handler called", "dmbus_client leaving event loop", "Stopping",
                               "Unloading sofile " + dir + "/missing.so", "Unloading sofile " + module("rec")}));
    EXPECT_THAT(msgs, Not(Contains("Exit dmbus_client")));
    // cleanup is the last line rec writes, so it ran in the unload after the loop ended.
    EXPECT_EQ("rec cleanup", lines(log()).back());
    /* Said whatever the trace level: the module left out with the loader's
     * reason, and the missing bus. */
    EXPECT_THAT(lines(d->err()),
                ElementsAre(noBus(), "dmbus_client: cannot load module " + dir +
                                         "/missing.so: cannot open shared object file: No such file or directory; "
                                         "going on without it"));
}

TEST_F(ClientHost, SecondModuleRefusesStart)
{
    // fail sits between rec and rec2, so the host has one started module to undo and one it must
    // never load.
    auto d = start({"-s", module("rec"), "-s", module("fail"), "-s", module("rec2"), "-a", dir + "/log"});
    // The host ends on its own with 255; no stop is sent.
    EXPECT_EQ(255, d->wait());
    EXPECT_THAT(d->out(), HasSubstr("\ndmbus client (dmbus_client) failed to initialize\n"));
    auto msgs = messages(d->out());
    // Unloading still walks all three -s entries, rec2 included, though rec2 was never loaded.
    EXPECT_TRUE(inOrder(msgs, {"Loading sofile " + module("fail"), "dmbus_client_initialize failed",
                               "dmbus client (dmbus_client) failed to initialize",
                               "Unloading sofile " + module("rec"), "Unloading sofile " + module("fail"),
                               "Unloading sofile " + module("rec2")}));
    EXPECT_THAT(msgs, Not(Contains("Loading sofile " + module("rec2"))));
    /* Only the module that started is stopped; rec2 is never loaded. */
    auto l = lines(log());
    // rec, which had started, is cleaned up once; fail gets no cleanup because its initialize
    // returned false.
    EXPECT_EQ(1u, count(l, "rec cleanup"));
    EXPECT_EQ(0u, count(l, "fail cleanup"));
    EXPECT_EQ(1u, count(l, "fail init refused"));
    EXPECT_THAT(log(), Not(HasSubstr("rec2")));
    EXPECT_EQ("rec cleanup", l.back());
    /* Why, on stderr: the module that refused, and the bus it had not. */
    EXPECT_THAT(lines(d->err()),
                ElementsAre(noBus(), "dmbus_client: module " + module("fail") +
                                         ": dmbus_client_initialize failed; no system bus (" + dir +
                                         "/none (DMBUS_SYSTEM): No such file or directory, dmbus://ipc:{/var/run/"
                                         "dmbus_sys}: No such file or directory) (not started; add -f -v for the "
                                         "trace)"));
}

TEST_F(ClientHost, ModuleWithoutEntries)
{
    // noentry exports only a data symbol, so neither entry point resolves.
    auto d = start({"-s", module("noentry")});
    ASSERT_TRUE(d->waitForOutput("entered event loop"));
    auto msgs = messages(d->out());
    auto warning = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) {
        // The loader's error text follows this prefix in the same message.
        return m.rfind("dmbus_client_initialize could not be resolved ", 0) == 0;
    });
    ASSERT_NE(msgs.end(), warning) << d->out();
    /* The loader's own words follow the message. */
    EXPECT_THAT(*warning, HasSubstr("undefined symbol: dmbus_client_initialize"));
    // A module without entries is still counted as loaded and the host still starts.
    EXPECT_TRUE(inOrder({warning, msgs.end()}, {"sofile loaded", "dmbus_client initialized"}));
    EXPECT_THAT(d->out(), HasSubstr("[!]"));
    // SIGINT must end the host with 0 as well; unloading then warns that cleanup cannot be
    // resolved.
    EXPECT_EQ(0, d->stop(SIGINT));
    msgs = messages(d->out());
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
        return m.rfind("dmbus_client_cleanup could not be resolved ", 0) == 0 &&
               m.find("undefined symbol: dmbus_client_cleanup") != std::string::npos;
    })) << d->out();
}

TEST_F(ClientHost, EmptyModulePathIsSkipped)
{
    // An empty -s value still makes an entry; the host logs No sofile specified for it and goes on
    // to rec.
    auto d = start({"-s", "", "-s", module("rec"), "-a", dir + "/log"});
    ASSERT_TRUE(d->waitForOutput("entered event loop"));
    // The bare "Loading sofile " with nothing after it is the empty entry.
    EXPECT_TRUE(inOrder(messages(d->out()), {"Loading sofile ", "No sofile specified", "Loading sofile " + module("rec"),
                                             "sofile loaded", "dmbus_client initialized"}));
    EXPECT_EQ(0, d->stop());
    // The empty entry is walked at unload too, before rec.
    EXPECT_TRUE(inOrder(messages(d->out()), {"Unloading sofile ", "No sofile specified",
                                             "Unloading sofile " + module("rec")}));
    EXPECT_EQ("rec cleanup", lines(log()).back());
}

TEST_F(ClientHost, ModuleCallingItsOwnCleanupReachesItself)
{
    auto d = start({"-s", module("selfcall"), "-a", dir + "/log"});
    ASSERT_TRUE(d->waitForOutput("entered event loop")) << d->out();
    // The module's call to its own cleanup must not make the host unload it.
    EXPECT_THAT(messages(d->out()), Not(Contains("Unloading sofile " + module("selfcall"))));
    // Two lines right after start show the self-call reached the module's cleanup, not a host
    // routine of that name.
    EXPECT_THAT(lines(log()), ElementsAre("selfcall init", "selfcall module-cleanup"));
    EXPECT_TRUE(d->running());
    EXPECT_EQ(0, d->stop(SIGTERM));
    // The host's own cleanup call at stop adds the second module-cleanup.
    EXPECT_THAT(lines(log()), ElementsAre("selfcall init", "selfcall module-cleanup", "selfcall module-cleanup"));
}

TEST_F(ClientHost, NameReachesModulesThroughAppconfig)
{
    // -n sets the name seen in the trace messages, the process name and appconfig.name.
    auto d = start({"-n", "cx", "-s", module("rec"), "-a", dir + "/log"});
    ASSERT_TRUE(d->waitForOutput("cx entered event loop")) << d->out();
    EXPECT_THAT(lines(log()), Contains("rec appconfig.name=cx"));
    // comm holds the process name followed by a newline.
    EXPECT_EQ("cx\n", readFile("/proc/" + std::to_string(d->pid()) + "/comm"));
    EXPECT_FALSE(exists("/var/run/cx.pid")); /* foreground */
    EXPECT_EQ(0, d->stop());
}

TEST_F(ClientHost, HiddenOptionsAndNiceValue)
{
    // -p 7 must set the nice value; -C and -R each take one argument, and the host must still
    // reach its loop.
    auto d = start({"-p", "7", "-C", "a.pem", "-R", "b.pem"});
    ASSERT_TRUE(d->waitForOutput("entered event loop")) << d->err();
    // statField(pid, 18) must read the nice value set by -p 7.
    EXPECT_EQ(7, statField(d->pid(), 18));
    EXPECT_EQ(0, d->stop());
}

TEST_F(ClientHost, NoModulesBusDown)
{
    // No modules and the bus down, yet the host must reach its loop and stop with 0.
    auto d = start({});
    ASSERT_TRUE(d->waitForOutput("entered event loop"));
    EXPECT_TRUE(inOrder(messages(d->out()), {"Failed to connect to system bus", "dmbus_client initialized",
                                             "Started", "dmbus_client entered event loop"}));
    EXPECT_EQ(0, d->stop());
    EXPECT_TRUE(inOrder(messages(d->out()), {"Signal event handler called", "dmbus_client leaving event loop",
                                             "Stopping"}));
}

TEST_F(ClientHost, ConnectionChainInOrder)
{
    /* No /var/run/dmbus_sys here: the run directory is private. */
    auto d = start({"-u", "dmbus://ipc:{/nonexist}"}, {{"DMBUS_SYSTEM", std::nullopt}});
    ASSERT_TRUE(d->waitForOutput("entered event loop"));
    auto msgs = messages(d->out());
    // Keeps only the connection-chain messages, so the order of the tries can be compared exactly.
    std::vector<std::string> chain;
    for (const std::string& m : msgs) {
        if (m.rfind("Try to connect to ", 0) == 0 || m.rfind("env DMBUS_SYSTEM", 0) == 0 ||
            m == "Failed to connect to system bus" || m == "dmbus_client initialized") {
            chain.push_back(m);
        }
    }
    // Order: the -u URI, then DMBUS_SYSTEM (unset here, so the default socket path), then the IPC
    // URI for that socket as a last resort.
    EXPECT_THAT(chain, ElementsAre("Try to connect to dmbus://ipc:{/nonexist}",
                                   "env DMBUS_SYSTEM not found, using default system bus",
                                   "Try to connect to /var/run/dmbus_sys",
                                   "Try to connect to dmbus://ipc:{/var/run/dmbus_sys}",
                                   "Failed to connect to system bus", "dmbus_client initialized"));
    EXPECT_EQ(0, d->stop());
}

TEST_F(ClientHost, EmptySysBusVariableIsSkipped)
{
    // An empty DMBUS_SYS_BUS wins over the fixture's unset entry, because emplace in start() keeps
    // the caller's value.
    auto d = start({}, {{"DMBUS_SYS_BUS", std::string()}});
    ASSERT_TRUE(d->waitForOutput("entered event loop"));
    std::vector<std::string> tries;
    for (const std::string& m : messages(d->out())) {
        // The prefix has no trailing space, so the empty try, which ends right after "to ", is
        // matched too.
        if (m.rfind("Try to connect to", 0) == 0) {
            tries.push_back(m);
        }
    }
    /* The empty -u default, then the IPC socket and the last-resort URI. */
    EXPECT_THAT(tries, ElementsAre("Try to connect to ", "Try to connect to " + dir + "/none",
                                   "Try to connect to dmbus://ipc:{/var/run/dmbus_sys}"));
    EXPECT_EQ(0, d->stop());
}

TEST_F(ClientHost, BackgroundStartWritesAndRemovesPidFile)
{
    // The test's pid in the name keeps the pid file apart from others in /var/run.
    std::string name = "tc" + std::to_string(getpid());
    std::string pidfile = "/var/run/" + name + ".pid";
    // Without -f the host forks through daemon(), so this handle follows only the parent.
    Daemon parent({binary("dmbus_client"), "-n", name}, dir, {{"DMBUS_SYSTEM", dir + "/none"}});
    EXPECT_EQ(0, parent.wait()); /* the parent of daemon() leaves at once */
    ASSERT_TRUE(parent.waitUntil([&] { return exists(pidfile); }));
    std::string content;
    // The file can exist before its content is written, so the wait ends only once it is
    // non-empty.
    ASSERT_TRUE(parent.waitUntil([&] {
        content = readFile(pidfile);
        return !content.empty();
    }));
    EXPECT_TRUE(std::regex_match(content, std::regex("[0-9]+"))) << content;
    pid_t pid = std::stoi(content);
    EXPECT_EQ(name + "\n", readFile("/proc/" + content + "/comm"));
    // The daemon is not a child of the test, so it is signalled by the pid from its file.
    ASSERT_EQ(0, kill(pid, SIGTERM));
    // kill with signal 0 fails once the process is gone; the pid file has to be gone by then as
    // well.
    EXPECT_TRUE(parent.waitUntil([&] { return kill(pid, 0) != 0 && !exists(pidfile); }));
    EXPECT_FALSE(exists(pidfile));
}

TEST_F(ClientHost, EmptyNameWritesNoPidFile)
{
    /* The unique directory as a pass-on argument finds the detached child. */
    Daemon parent({binary("dmbus_client"), "-n", "", "-a", dir}, dir, {{"DMBUS_SYSTEM", dir + "/none"}});
    EXPECT_EQ(0, parent.wait());
    pid_t child = 0;
    ASSERT_TRUE(parent.waitUntil([&] { return (child = findProcessWithArgument(dir)) > 0; }));
    /* Once it waits in its loop it is past the point of the pid file. */
    EXPECT_TRUE(parent.waitUntil([&] { return waitsInPoll(child); }));
    // An empty name must leave no .pid file at all in /var/run.
    EXPECT_EQ(std::vector<std::string>{}, pidFiles());
    ASSERT_EQ(0, kill(child, SIGTERM));
    // kill with signal 0 fails once the process is gone, which ends the wait.
    EXPECT_TRUE(parent.waitUntil([&] { return kill(child, 0) != 0; }));
}

} // namespace
