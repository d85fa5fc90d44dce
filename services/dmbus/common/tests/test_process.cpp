/*
 * Checks the daemon library's effects on the process itself: the process name in the argv[0]
 * buffer and in /proc/self/comm, the nice value, the pid file under /var/run, and the start and
 * run wrappers around a host's own loop and stop steps. The helpers read /proc and test whether
 * paths exist. The run tests install a trace capture handler that appends each logged line to
 * run_lines, in order. Globals record whether the pid file existed while a callback ran. The pid
 * file tests write to /var/run, so they need write access there.
 */
#include <dmbus_daemon/daemon.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole file in one go; a path that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The kernel ends comm with a newline; dropping it lets a plain name be compared directly.
std::string comm()
{
    std::string c = readFile("/proc/self/comm");
    if (!c.empty() && c.back() == '\n') {
        c.pop_back();
    }
    return c;
}

TEST(ProcessName, ShorterNamePaddedWithNuls)
{
    // Nine bytes including the terminator. After the call, all nine must be "xy" followed by seven
    // NULs, so no trace of the old name is left.
    char argv0[] = "abcdefgh";
    daemon_setProcessName(argv0, "xy");
    EXPECT_EQ(0, std::memcmp(argv0, "xy\0\0\0\0\0\0\0", sizeof(argv0)));
    EXPECT_EQ("xy", comm());
}

TEST(ProcessName, LongNameCutToFifteenAndToArgv0)
{
    // A three-byte buffer cannot take the new name, so it keeps only what fits. comm holds at most
    // 15 characters, and the 20-character name is cut to "abcdefghijklmno".
    char argv0[] = "ab";
    daemon_setProcessName(argv0, "abcdefghijklmnopqrst");
    EXPECT_STREQ("ab", argv0);
    EXPECT_EQ("abcdefghijklmno", comm());
}

TEST(ProcessName, EmptyNameChangesNothing)
{
    // Taken before the call, so the test can show that an empty name leaves comm untouched as well
    // as argv0.
    std::string before = comm();
    char argv0[] = "prog";
    daemon_setProcessName(argv0, "");
    EXPECT_STREQ("prog", argv0);
    EXPECT_EQ(before, comm());
}

TEST(Nice, SetEvenWhenZeroAndReturnsPid)
{
    // daemon_setNice returns the pid and applies the value at once.
    EXPECT_EQ(getpid(), daemon_setNice(7));
    EXPECT_EQ(7, getpriority(PRIO_PROCESS, 0));
    // Going back down to 0 needs privilege, so the result is checked only when running as root.
    daemon_setNice(0);
    if (geteuid() == 0) {
        EXPECT_EQ(0, getpriority(PRIO_PROCESS, 0));
    }
}

TEST(Pidfile, WrittenWithoutLineEndAndRemoved)
{
    // The path is /var/run/<name>.pid, and the content is the bare pid, "4321", with no newline.
    daemon_pidfile_t pf{};
    daemon_pidfileCreate(&pf, "tp_daemon", 4321);
    EXPECT_STREQ("/var/run/tp_daemon.pid", string_buffer(&pf.path));
    EXPECT_EQ("4321", readFile("/var/run/tp_daemon.pid"));
    daemon_pidfileRemove(&pf);
    EXPECT_FALSE(exists("/var/run/tp_daemon.pid"));
}

TEST(Pidfile, NotRemovedWhenThisProcessDidNotWriteIt)
{
    /* Another instance's file: our open failed (here: a directory of the
     * same name cannot be opened), so the path must be left alone. */
    ASSERT_EQ(0, mkdir("/var/run/busy.pid", 0755));
    // A directory already at the path makes the open fail, so writer stays 0 and remove must leave
    // the path in place.
    daemon_pidfile_t pf{};
    daemon_pidfileCreate(&pf, "busy", 1);
    EXPECT_EQ(0, pf.writer);
    daemon_pidfileRemove(&pf);
    EXPECT_TRUE(exists("/var/run/busy.pid"));
    rmdir("/var/run/busy.pid");
}

TEST(Pidfile, ForkedChildDoesNotRemoveIt)
{
    // The parent writes the file, and the forked child calls remove with its copy of pf; the file
    // must survive the child.
    daemon_pidfile_t pf{};
    daemon_pidfileCreate(&pf, "tp_child", getpid());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        daemon_pidfileRemove(&pf);
        // _exit keeps the child from running the test framework's exit handlers.
        _exit(0);
    }
    int status = 0;
    // The parent waits, so the check below runs only after the child's remove has happened.
    waitpid(child, &status, 0);
    EXPECT_TRUE(exists("/var/run/tp_child.pid"));
    daemon_pidfileRemove(&pf);
    EXPECT_FALSE(exists("/var/run/tp_child.pid"));
}

/* ---- the host's start and run around its own steps ---- */

struct BeginCase {
    const char* name;
    bool foreground;
    bool createPid;
    std::string finalName;
};

class Begin : public ::testing::TestWithParam<BeginCase> {};

TEST_P(Begin, PidFileOnlyForANamedBackgroundDaemon)
{
    const BeginCase& c = GetParam();
    char argv0[] = "/usr/bin/prog";
    const char* name = c.name;
    // daemon_begin returns whether a pid file should be created, and it may replace the name
    // through the pointer.
    EXPECT_EQ(c.createPid, daemon_begin(&name, TRACE_TYPE_STDOUT, 0, c.foreground, argv0));
    EXPECT_EQ(c.finalName, name);
    // Closes the trace that daemon_begin opened, so the next table row starts fresh.
    tvrTraceClose();
}

// Only a named daemon in the background gets a pid file. An empty name is replaced by argv0
// exactly as passed.
INSTANTIATE_TEST_SUITE_P(Table, Begin,
                         ::testing::Values(BeginCase{"tb", false, true, "tb"},
                                           BeginCase{"tb", true, false, "tb"},
                                           /* unnamed: called after the untouched program path */
                                           BeginCase{"", false, false, "/usr/bin/prog"},
                                           BeginCase{"", true, false, "/usr/bin/prog"}));

// The trace lines captured during one daemon_run, in the order they were logged.
std::vector<std::string> run_lines;
bool pidfile_during_loop = false;

void capture_run(int, const char*, const char* line, void*)
{
    run_lines.emplace_back(line);
}

// Records whether the pid file exists while the loop runs. It returns 5, which daemon_run must
// pass back unchanged.
int loop_seeing_pidfile(void)
{
    pidfile_during_loop = exists("/var/run/trun.pid");
    TRACE_INFO("looping");
    return 5;
}

TEST(Run, PidFileLivesAsLongAsTheLoop)
{
    for (bool createPid : {true, false}) {
        int nice = getpriority(PRIO_PROCESS, 0) + 1; /* raising needs no privilege */
        run_lines.clear();
        pidfile_during_loop = false;
        tvrTraceSetLevel(TRACE_LEVEL_INFO);
        // Level INFO plus capture means exactly three lines are expected: Started, the loop's
        // line, and Stopping.
        tvrTraceSetCaptureHandler(capture_run, nullptr);
        EXPECT_EQ(5, daemon_run("trun", nice, createPid, loop_seeing_pidfile));
        // Removed before the assertions, so nothing logged later lands in run_lines.
        tvrTraceSetCaptureHandler(nullptr, nullptr);

        EXPECT_EQ(createPid, pidfile_during_loop);
        EXPECT_FALSE(exists("/var/run/trun.pid"));
        EXPECT_EQ(nice, getpriority(PRIO_PROCESS, 0));
        ASSERT_EQ(3u, run_lines.size());
        EXPECT_NE(std::string::npos, run_lines[0].find("Started"));
        EXPECT_NE(std::string::npos, run_lines[1].find("looping"));
        EXPECT_NE(std::string::npos, run_lines[2].find("Stopping"));
    }
}

bool pidfile_during_stop = false;

// Runs as the stop step. It sees the pid file only if daemon_runStop calls it before removing the
// file.
void stop_seeing_pidfile(void)
{
    pidfile_during_stop = exists("/var/run/trun.pid");
    TRACE_INFO("stop");
}

TEST(Run, StopRunsAfterStoppingWhileThePidFileIsThere)
{
    run_lines.clear();
    pidfile_during_stop = false;
    tvrTraceSetLevel(TRACE_LEVEL_INFO);
    tvrTraceSetCaptureHandler(capture_run, nullptr);
    // The current priority is passed in, so the nice value stays as it is.
    EXPECT_EQ(5, daemon_runStop("trun", getpriority(PRIO_PROCESS, 0), true, loop_seeing_pidfile, stop_seeing_pidfile));
    tvrTraceSetCaptureHandler(nullptr, nullptr);

    EXPECT_TRUE(pidfile_during_stop);
    EXPECT_FALSE(exists("/var/run/trun.pid"));
    // The stop step's line comes fourth, after Stopping, so stop runs once the loop has ended.
    ASSERT_EQ(4u, run_lines.size());
    EXPECT_NE(std::string::npos, run_lines[2].find("Stopping"));
    EXPECT_NE(std::string::npos, run_lines[3].find("stop"));
}

} // namespace
