// Who a loopback TCP peer is: the owner of its socket as the kernel's socket
// diagnostics name it, on connections the test makes as other users, over
// IPv4, IPv6 and IPv4-mapped addresses; a far socket that is gone names
// nobody (never root, as one waiting out its time would), and a peer on a
// remote address is left to its address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "loopback_owner.h"
#include "loopback_probe.h"

using dmbus::bus::Loopback;
using dmbus::bus::loopbackOwner;

namespace {

constexpr uid_t kNobody = 65534;

// A numeric address and port as a socket address.
bool addressOf(const std::string& text, uint16_t port, sockaddr_storage* ss, socklen_t* len)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool fits = found->ai_addrlen <= sizeof *ss;
    if (fits) {
        std::memcpy(ss, found->ai_addr, found->ai_addrlen);
        *len = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return fits;
}

// A listening socket on `at`, any port; -1 when the address is not there.
int listenOn(const std::string& at, uint16_t* port)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!addressOf(at, 0, &ss, &len))
        return -1;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// A connection to `to`:port from `from`, made in a child process as `uid`
// that holds it until the pipe `release` is closed (or closes it at once
// when `closeFirst`); the child's pid, or -1.
pid_t connectAs(uid_t uid, const std::string& from, const std::string& to, uint16_t port, bool closeFirst,
                const int release[2])
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::close(release[1]);
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0))
        ::_exit(2);
    sockaddr_storage dst{}, src{};
    socklen_t dstLen = 0, srcLen = 0;
    if (!addressOf(to, port, &dst, &dstLen))
        ::_exit(3);
    int fd = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || (!from.empty() && (!addressOf(from, 0, &src, &srcLen) ||
                                     ::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0)))
        ::_exit(4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), dstLen) != 0)
        ::_exit(5);
    if (closeFirst)
        ::_exit(0);
    char c;
    (void) !::read(release[0], &c, 1);
    ::_exit(0);
}

// A non-loopback address of this machine, or "".
std::string remoteAddress()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return "";
    std::string found;
    for (ifaddrs* a = all; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::strncmp(text, "127.", 4) != 0)
            found = text;
    }
    ::freeifaddrs(all);
    return found;
}

struct Case {
    const char* what;
    std::string listen;  // the host's socket
    std::string from;    // the peer's address ("": any)
    std::string to;      // where the peer connects
    uid_t uid;
    bool closeFirst;     // the peer's end is gone before it is asked for
    Loopback want;
};

TEST(LoopbackOwner, NamesTheOwnerOfTheFarSocketAndNobodyForOneGone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making connections as other users needs root";
    if (!loopbackOwnersAreFound())
        GTEST_SKIP() << kNoLoopbackOwners;
    std::string remote = remoteAddress();
    const Case cases[] = {
        {"root from 127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", 0, false, Loopback::owned},
        {"nobody from another 127/8 address", "127.0.0.1", "127.0.0.9", "127.0.0.1", kNobody, false, Loopback::owned},
        {"nobody over IPv6", "::1", "::1", "::1", kNobody, false, Loopback::owned},
        {"nobody's IPv4 socket at a mapped listener", "::ffff:127.0.0.1", "127.0.0.7", "127.0.0.1", kNobody, false,
         Loopback::owned},
        {"nobody's IPv6 socket to a mapped address", "::ffff:127.0.0.1", "", "::ffff:127.0.0.1", kNobody, false,
         Loopback::owned},
        {"a far end already closed", "127.0.0.1", "127.0.0.3", "127.0.0.1", kNobody, true, Loopback::unknown},
        {"a remote address", remote, remote, remote, kNobody, false, Loopback::remote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t port = 0;
        int lfd = c.listen.empty() ? -1 : listenOn(c.listen, &port);
        if (lfd < 0) {
            std::cout << "[ NOTE     ] no " << (c.listen.empty() ? "remote address" : c.listen)
                      << " here: left out: " << c.what << "\n";
            continue;
        }
        int release[2];
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        pid_t child = connectAs(c.uid, c.from, c.to, port, c.closeFirst, release);
        ASSERT_GT(child, 0);
        // It connects, or it ends and says why.
        pollfd p{lfd, POLLIN, 0};
        int status = 0;
        while (::poll(&p, 1, 100) == 0)
            ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the peer ended with " << status;
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.closeFirst) {
            // Its end closed: the host reads the end of the stream.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            char byte;
            EXPECT_EQ(::read(fd, &byte, 1), 0);
        }
        uint32_t uid = 12345;
        EXPECT_EQ(int(loopbackOwner(fd, &uid)), int(c.want));
        if (c.want == Loopback::owned) {
            EXPECT_EQ(uid, c.uid);
        }
        ::close(release[1]);
        ::close(release[0]);
        if (!c.closeFirst) {
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ::close(fd);
        ::close(lfd);
    }
}

}  // namespace
