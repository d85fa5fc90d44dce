/* The client host connects again to a TCP router without holding its loop
 * up: while its connect to an address that does not answer is under way,
 * what its loop serves is answered. */
#include "daemon_runner.hpp"
#include "fake_sysbus.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

using namespace daemon_test;

namespace {

/* Socket inodes of /proc/net/tcp in state `st` (hex, "02": SYN_SENT)
 * whose far end is 127.0.0.1:port; local ports too when asked. */
std::set<unsigned long> tcpSockets(unsigned port, const std::string& st, std::set<unsigned>* localPorts = nullptr)
{
    std::set<unsigned long> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, rem, state, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        if (!(f >> sl >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) {
            continue;
        }
        if (rem == remote && state == st) {
            inodes.insert(inode);
            if (localPorts) {
                localPorts->insert(unsigned(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
            }
        }
    }
    return inodes;
}

/* Socket inodes among the descriptors of process pid. */
std::set<unsigned long> socketsOf(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return inodes;
    }
    while (dirent* e = readdir(d)) {
        char target[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) {
                inodes.insert(inode);
            }
        }
    }
    closedir(d);
    return inodes;
}

/* The host's connect to the port that is under way (its socket's inode),
 * 0 while there is none. */
unsigned long pendingConnect(pid_t host, unsigned port)
{
    std::set<unsigned long> mine = socketsOf(host);
    for (unsigned long inode : tcpSockets(port, "02")) {
        if (mine.count(inode)) {
            return inode;
        }
    }
    return 0;
}

TEST(ClientReconnect, ItsLoopServesWhileAConnectToATcpRouterIsUnderWay)
{
    const std::string dir = tempDir();
    /* A port whose backlog is full: the SYN of a further connect goes
     * unanswered, and the connect stays under way. */
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(lfd, 0));
    ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len));
    const unsigned port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    std::set<unsigned> ours;
    for (int i = 0; i < 64 && ours.empty(); i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        ASSERT_TRUE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS);
        tcpSockets(port, "02", &ours);
    }
    ASSERT_FALSE(ours.empty()) << "no connect to a full backlog stays under way";

    const std::string hostSock = dir + "/host.sock";
    const std::string uri = "dmbus://127.0.0.1:" + std::to_string(port);
    Daemon host({binary("dmbus_client"), "-f", "--verbose=300", "-s", library("clientmod_listen.so"), "-a",
                 dir + "/log", hostSock},
                dir, {{"DMBUS_SYS_BUS", uri}, {"DMBUS_SYSTEM", dir + "/sys.sock"}});
    ASSERT_TRUE(host.waitForOutput("entered event loop")) << host.err();
    EXPECT_EQ(lines(readFile(dir + "/log")), std::vector<std::string>{"listen listening"});

    /* Each try: a connect of the host under way, a get on its own socket
     * answered, and the same connect still under way after the answer. A
     * connect that held the loop up would have ended before the answer
     * came. A try on a machine too slow to answer within one connect's
     * time shows nothing either way, so a few are made. */
    FakeSysBus client("");
    ASSERT_TRUE(client.ok());
    int served = 0, whilePending = 0;
    for (int tries = 0; tries < 20 && whilePending == 0; tries++) {
        unsigned long inode = 0;
        ASSERT_TRUE(host.waitUntil([&] { return (inode = pendingConnect(host.pid(), port)) != 0; }))
            << "the host does not connect to " << uri << " again\n"
            << host.out();
        std::vector<std::string> paths;
        if (client.getAll("dmbus://ipc:{" + hostSock + "}", paths)) {
            served++;
            whilePending += socketsOf(host.pid()).count(inode) && tcpSockets(port, "02").count(inode);
        }
    }
    EXPECT_GT(served, 0) << host.out();
    EXPECT_EQ(1, whilePending) << "every answer came only once the connect had ended\n" << host.out();
    EXPECT_TRUE(host.running());
    EXPECT_EQ(0, host.stop());
    for (int fd : fillers) {
        close(fd);
    }
    close(lfd);
}

} // namespace
