// The router as a process: command line, socket file, signals, background.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

// The process whose environment holds this exact entry (no pid file to read).
pid_t findByEnvironment(const std::string& entry)
{
    // When /proc cannot be opened the loop never runs and -1 is returned; a name that is not a
    // number, such as "self", gives 0 and is skipped, as is the test's own process.
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (dirent* d = proc ? ::readdir(proc) : nullptr) {
        pid_t pid = pid_t(std::atoi(d->d_name));
        if (pid <= 0 || pid == ::getpid())
            continue;
        std::ifstream in(std::string("/proc/") + d->d_name + "/environ");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string env = ss.str();
        // /proc/<pid>/environ holds the entries each ended by a NUL, so the entry is searched with
        // its NUL after it, anywhere or at the very start.
        if (env.find(std::string("\0") + entry + '\0') != std::string::npos || env.rfind(entry + '\0', 0) == 0) {
            std::ifstream comm(std::string("/proc/") + d->d_name + "/comm");
            std::string name;
            comm >> name;
            // Only a process named dmbus_sysbus counts, so the starter's other children that share
            // the variable are passed over.
            if (name == "dmbus_sysbus") {
                found = pid;
                break;
            }
        }
    }
    if (proc)
        ::closedir(proc);
    return found;
}

// kill with signal 0 only checks the pid, failing once it no longer exists; polled every 10 ms up
// to 1000 times, about 10 s in all.
bool gone(pid_t pid)
{
    for (int i = 0; i < 1000; i++) {
        if (::kill(pid, 0) < 0)
            return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

class RouterProcess : public SysbusTest {};

TEST_F(RouterProcess, HelpAndBadOptions)
{
    // Help, an unknown option, -o with no value and a stray operand: each must print the usage
    // line and exit with 255.
    for (std::vector<std::string> argv : {std::vector<std::string>{"-h"}, {"--bogus"}, {"-o"}, {"extra"}}) {
        argv.insert(argv.begin(), bin("dmbus_sysbus"));
        Proc p = spawn(argv);
        EXPECT_EQ(waitLine(p, "Usage: "), "Usage: " + argv[0] + " [OPTION]...") << argv[1];
        int status = 0;
        ::waitpid(p.pid, &status, 0);
        p.pid = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 255) << argv[1];
        stop(p);
    }
}

TEST_F(RouterProcess, ReplacesAStaleSocketButNeverALiveOne)
{
    // A socket file whose process is gone.
    std::string stale = dir_ + "/stale";
    // Binding creates the socket file; closing the descriptor leaves the file with no listener
    // behind it, the stale state.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, stale.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);

    ::setenv(DMBUS_ENV_SYSTEM, stale.c_str(), 1);
    // The second router takes over the stale path, while the third is pointed at the live router's
    // socket and must exit with 255.
    Proc second = spawn({bin("dmbus_sysbus"), "-f"}, 0, dir_ + "/second.log");
    // The live router's socket is left alone: this one gives up.
    ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
    Proc third = spawn({bin("dmbus_sysbus"), "-f"}, 0, dir_ + "/third.log");
    int status = 0;
    ASSERT_EQ(::waitpid(third.pid, &status, 0), third.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);

    // The second one serves on the old path and stops cleanly on SIGINT.
    // The socket is listening before it is opened to every user: wait for both.
    RawBus probe;
    struct stat st {};
    auto open = [&] { return ::stat(stale.c_str(), &st) == 0 && (st.st_mode & 0777) == 0666; };
    // Both a connect and mode 0666 are awaited, up to about 10 s, since the socket listens before
    // its mode is opened.
    for (int i = 0; i < 1000 && !(probe.connect(stale) && open()); i++)
        ::usleep(10000);
    EXPECT_EQ(::stat(stale.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ::kill(second.pid, SIGINT);
    ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(::stat(stale.c_str(), &st), 0) << "the socket file is removed at exit";

    // The first router never noticed.
    startServer("appA", {"Alpha"});
    // Only Alpha under the root shows that the fixture's router kept its socket and peers through
    // the others' starts and stops.
    EXPECT_EQ(rootNames(), std::vector<std::string>{"Alpha"});
}

TEST_F(RouterProcess, DefaultSocketPath)
{
    ::unsetenv(DMBUS_ENV_SYSTEM);
    Proc other = spawn({bin("dmbus_sysbus"), "-f"}, 0, dir_ + "/default.log");
    ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
    RawBus probe;
    bool up = false;
    // up is set inside the condition, so the loop ends at the first connect that succeeds.
    for (int i = 0; i < 500 && !(up = probe.connect(DMBUS_DEFAULT_SYSTEM_PATH)); i++)
        ::usleep(10000);
    EXPECT_TRUE(up);
    ::kill(other.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    EXPECT_NE(::stat(DMBUS_DEFAULT_SYSTEM_PATH, &st), 0);
}

TEST_F(RouterProcess, RunsInTheBackgroundWithoutForeground)
{
    std::string path = dir_ + "/background";
    ::setenv(DMBUS_ENV_SYSTEM, path.c_str(), 1);
    Proc starter = spawn({bin("dmbus_sysbus")}, 0, dir_ + "/background.log");
    ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
    // The starting process returns once the socket is there.
    int status = 0;
    ASSERT_EQ(::waitpid(starter.pid, &status, 0), starter.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RawBus probe;
    EXPECT_TRUE(probe.connect(path));
    // The starter has exited and there is no pid file, so the daemon is found by the socket path
    // in its environment.
    pid_t daemon = findByEnvironment(std::string(DMBUS_ENV_SYSTEM) + "=" + path);
    ASSERT_GT(daemon, 0);
    // A pid other than the starter's shows the router went on in a process of its own.
    EXPECT_NE(daemon, starter.pid);
    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(gone(daemon));
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(RouterProcess, VerboseAndOutputOptionsSetTheTrace)
{
    struct Case {
        std::vector<std::string> args;
        bool infoOnStdout;
    };
    // The info line appears at a verbosity of 400 but not 300; -o syslog after the verbosity takes
    // it out of the log, before -f it does not, and an unknown output keeps it.
    const Case cases[] = {
        {{"-f"}, false},
        {{"-f", "-v", "-v", "-v"}, false},  // 300: notices only
        {{"-f", "-v", "-v", "-v", "-v"}, true},
        {{"-f", "--verbose=400"}, true},
        {{"-f", "--verbose", "350", "-v"}, true},
        {{"-f", "--verbose=400", "-o", "syslog"}, false},
        {{"-o", "syslog", "-f", "--verbose=400"}, true},
        {{"-f", "--verbose=400", "-o", "elsewhere"}, true},
    };
    // k is advanced when the log name is built, so path and log share an index and the failure
    // message shows the next one.
    int k = 0;
    for (const Case& c : cases) {
        std::string path = dir_ + "/opt" + std::to_string(k);
        std::string log = dir_ + "/opt" + std::to_string(k++) + ".log";
        std::vector<std::string> argv{bin("dmbus_sysbus")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ::setenv(DMBUS_ENV_SYSTEM, path.c_str(), 1);
        Proc p = spawn(argv, 0, log);
        ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
        RawBus probe;
        bool up = false;
        for (int i = 0; i < 500 && !(up = probe.connect(path)); i++)
            ::usleep(10000);
        EXPECT_TRUE(up) << argv[1];
        ::kill(p.pid, SIGTERM);
        ::waitpid(p.pid, nullptr, 0);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find("Listening on " + path) != std::string::npos, c.infoOnStdout) << k;
    }
}
