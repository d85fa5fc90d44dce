// A router restart nobody can block: a router that died leaves its socket
// file (and, in the background, its pid file); another user binds a socket
// at the same path name in a mount namespace of its own, which the kernel's
// system-wide list shows as bound. The new router judges the file it finds
// by connecting to it, replaces it and serves, in the foreground and in the
// background, again and again; its pid file is out of the other user's
// reach, so nobody can hold its lock either.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

const char* const kPidFile = "/var/run/dmbus_sysbus.pid";

// Whether a router answers a get of the root on path.
bool serves(dmbus_t* ctx, llist_t* loop, const std::string& path, const std::string& dir)
{
    RawBus raw;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!raw.connect(path)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(10000);
    }
    request_t* req = request_create_getObject("/", 0, request_attr_slash_separator);
    std::string frame = captureFrame(ctx, loop, req, dir);
    request_destroy(req);
    if (frame.empty() || !raw.send(frame))
        return false;
    for (dmbus_message_t* msg; (msg = raw.next(30000));) {
        bool done = dmbus_message_type(msg) == dmbus_msg_done;
        dmbus_message_destroy(msg);
        if (done)
            return true;
    }
    return false;
}

// Whether the process has gone (or is a zombie), waiting for it.
bool gone(pid_t pid)
{
    for (int i = 0; i < 6000; i++) {
        std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
            return true;
        ::usleep(10000);
    }
    return false;
}

// Whether the socket at path refuses connections, waiting for it. A killed
// process can show as a zombie while its other threads (an emulator's) still
// hold its descriptors, and a router that finds its socket answering rightly
// gives up.
bool refuses(const std::string& path)
{
    RawBus probe;
    for (int i = 0; i < 6000; i++) {
        if (!probe.connect(path) && errno == ECONNREFUSED)
            return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

class RouterRestart : public SysbusTest {};

TEST_F(RouterRestart, ASocketBoundAtItsPathInAnotherMountNamespaceDoesNotKeepTheNextRouterOut)
{
    const std::string asNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (std::system((asNobody + "/usr/bin/unshare -Urm true > /dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no user namespaces for unprivileged users here";

    // The router dies and leaves its socket file behind.
    ::kill(router_.pid, SIGKILL);
    ::waitpid(router_.pid, nullptr, 0);
    router_.pid = -1;

    // Another user binds a socket at the same path in its own namespace.
    Proc squatter = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                           "mount -t tmpfs none \"$1\" && exec python3 -c \"$2\" \"$3\"", "sh", dir_,
                           "import socket, sys, time\n"
                           "s = socket.socket(socket.AF_UNIX)\n"
                           "s.bind(sys.argv[1])\n"
                           "s.listen()\n"
                           "print('BOUND', flush=True)\n"
                           "time.sleep(86400)\n",
                           sock_});
    Child squatterGuard;
    squatterGuard.pid = squatter.pid;
    ASSERT_EQ(waitLine(squatter, "BOUND", 30000), "BOUND");
    ASSERT_NE(fileText("/proc/net/unix").find(" " + sock_ + "\n"), std::string::npos)
        << "the kernel's list does not show the other namespace's socket";

    struct Case {
        const char* name;
        bool background;
    };
    const Case cases[] = {{"foreground", false}, {"background", true}, {"foreground again", false},
                          {"background again", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{bin("dmbus_sysbus"), "--verbose", "400", "-o", "stdout"};
        if (!c.background)
            argv.push_back("-f");
        std::string log = dir_ + "/router-" + std::to_string(&c - cases) + ".log";
        Child started, daemon;
        started.pid = spawn(argv, 0, log).pid;
        ASSERT_TRUE(serves(ctx_, &loop_, sock_, dir_)) << fileText(log);
        pid_t pid = started.pid;
        if (c.background) {
            int status = -1;
            EXPECT_TRUE(started.ended(&status, 30000));  // the parent, once the daemon runs
            EXPECT_EQ(status, 0);
            daemon.pid = pid = std::atoi(fileText(kPidFile).c_str());
            ASSERT_GT(pid, 0);
            struct stat st{};
            ASSERT_EQ(::lstat(kPidFile, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "others could open it, and hold its lock";
            UserChild reader;
            ASSERT_TRUE(reader.start([](int) { return ::open(kPidFile, O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }));
            int rs = -1;
            EXPECT_TRUE(reader.ended(&rs, 30000));
            EXPECT_EQ(rs, 0) << "another user opened the pid file";
        }
        // It dies too, leaving its files for the next one.
        ::kill(pid, SIGKILL);
        if (!c.background) {
            EXPECT_TRUE(started.ended(nullptr, 30000));
        }
        ASSERT_TRUE(gone(pid));
        ASSERT_TRUE(refuses(sock_));
        struct stat st{};
        EXPECT_EQ(::lstat(sock_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
    }
    // The other user's socket was never touched: it is still there for it.
    EXPECT_EQ(::kill(squatter.pid, 0), 0);
    EXPECT_NE(fileText("/proc/net/unix").find(" " + sock_ + "\n"), std::string::npos);
}
