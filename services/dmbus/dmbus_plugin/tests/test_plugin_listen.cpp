// A plug-in host's own listen sockets, bounded per user (local socket, and
// TCP from a loopback address: the owner of the peer's socket) and per
// address (TCP from elsewhere; an IPv6 client's /64) and in total: the real
// router, the plug-in host with the example plug-in, and clients of other
// users that hold connections in processes of their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "loopback_probe.h"
#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;
constexpr uid_t kThird = 65532;
constexpr uid_t kHostUser = 1001;

// Where connections go: a local socket, or a TCP port on the loopback.
struct Target {
    std::string path;
    std::string host;
    uint16_t port = 0;
};

Target local(const std::string& path)
{
    Target t;
    t.path = path;
    return t;
}

bool sockaddrOf(const std::string& text, uint16_t port, sockaddr_storage* ss, socklen_t* len)
{
    *ss = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (::inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        *len = sizeof *in4;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        *len = sizeof *in6;
        return true;
    }
    return false;
}

// A blocking connection to the target (from the source address `from`
// over TCP); -1 when it fails.
int connectTo(const Target& t, const std::string& from)
{
    if (!t.path.empty())
        return sysbus_test::connectTo(t.path);
    sockaddr_storage to{}, src{};
    socklen_t toLen = 0, srcLen = 0;
    if (!sockaddrOf(t.host, t.port, &to, &toLen))
        return -1;
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!from.empty() && (!sockaddrOf(from, 0, &src, &srcLen) ||
                          ::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0)) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Answer { served, closed, silent };

// Sends the get on fd and reads until its done, or the end of the
// connection.
Answer askOnce(int fd, const std::string& get)
{
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != ssize_t(get.size()))
        return Answer::closed;
    std::string in;
    char chunk[4096];
    for (;;) {
        dmbus_message_t* msg = nullptr;
        long used = dmbus_message_parse(in.data(), in.size(), &msg);
        if (used < 0)
            return Answer::closed;
        if (used > 0) {
            int type = dmbus_message_type(msg);
            dmbus_message_destroy(msg);
            in.erase(0, size_t(used));
            if (type == dmbus_msg_done)
                return Answer::served;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            return Answer::silent;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return Answer::closed;
        in.append(chunk, size_t(n));
    }
}

// Connections of one user, held in a process of that user's and opened,
// asked and closed on command.
class Holder {
public:
    Holder(uid_t uid, Target target, std::string get) : child_(uid), target_(std::move(target)), get_(std::move(get))
    {
        started_ = child_.start([this](int out) { return run(out); });
    }
    ~Holder()
    {
        cmds_.say("quit");
        int status = 0;
        child_.ended(&status, 5000);
    }
    bool started() const { return started_; }

    // Opens n more (from the source address `from` over TCP); how many
    // connected.
    int open(int n, const std::string& from = "-")
    {
        cmds_.say("open " + std::to_string(n) + " " + from);
        return std::atoi(child_.readLine(60000).c_str());
    }
    // Each connection asks for a get: how many were answered; those that
    // the host closed are counted in *closed and dropped.
    int ask(int* closed = nullptr)
    {
        cmds_.say("ask");
        std::istringstream in(child_.readLine(120000));
        int served = -1, gone = -1, silent = -1;
        in >> served >> gone >> silent;
        if (closed)
            *closed = gone;
        return silent == 0 ? served : -1;
    }
    // Once some of this user's or another's connections were closed: opens
    // connections until n more are served, as the host sees the others go
    // (for at most 10 s); how many more are served.
    int regain(int n, const std::string& from = "-")
    {
        int before = ask();
        int now = before;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (now >= 0 && now - before < n && Clock::now() < deadline) {
            open(n - (now - before), from);
            now = ask();
        }
        return now - before;
    }
    void close(int n)
    {
        cmds_.say("close " + std::to_string(n));
        child_.readLine(60000);
    }

private:
    int run(int out)
    {
        ::signal(SIGPIPE, SIG_IGN);
        std::vector<int> fds;
        for (;;) {
            std::istringstream line(cmds_.next());
            std::string verb;
            line >> verb;
            if (verb == "open") {
                int n = 0;
                std::string from;
                line >> n >> from;
                int made = 0;
                for (; made < n; made++) {
                    int fd = connectTo(target_, from == "-" ? "" : from);
                    if (fd < 0)
                        break;
                    fds.push_back(fd);
                }
                sayLine(out, std::to_string(made));
            } else if (verb == "ask") {
                int counts[3] = {};
                std::vector<int> kept;
                for (int fd : fds) {
                    Answer a = askOnce(fd, get_);
                    counts[int(a)]++;
                    if (a == Answer::closed)
                        ::close(fd);
                    else
                        kept.push_back(fd);
                }
                fds.swap(kept);
                sayLine(out, std::to_string(counts[0]) + " " + std::to_string(counts[1]) + " " +
                                 std::to_string(counts[2]));
            } else if (verb == "close") {
                int n = 0;
                line >> n;
                for (; n > 0 && !fds.empty(); n--) {
                    ::close(fds.back());
                    fds.pop_back();
                }
                sayLine(out, "closed");
            } else {
                return 0;
            }
        }
    }

    UserChild child_;
    Commands cmds_;
    Target target_;
    std::string get_;
    bool started_ = false;
};

bool accepts(const std::string& path)
{
    int fd = sysbus_test::connectTo(path);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

bool acceptsTcp(const Target& t)
{
    int fd = connectTo(t, "");
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// A port nobody listens on now.
uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The soft and hard limits of open files of a process, as /proc shows them.
std::pair<std::string, std::string> fileLimits(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::min(line.size(), std::string("Max open files").size())));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
}

// Whether a socket can take the address now.
bool bindable(const char* address)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    int fd = sockaddrOf(address, 0, &ss, &len) ? ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Moves the test into a network namespace of its own with its loopback up
// and the given addresses of other networks on it (IPv4 ones /24, IPv6
// ones /64): "" when all of them, ::1 included, are there, else what is
// missing.
std::string ownNetwork(const std::vector<const char*>& v4, const std::vector<const char*>& v6)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return "a network namespace";
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return "a socket";
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    int alias = 0;
    for (const char* a : v4) {
        ifr = {};
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", ++alias);
        auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, a, &in->sin_addr);
        ::ioctl(s, SIOCSIFADDR, &ifr);
    }
    ::close(s);
    // struct in6_ifreq of the kernel's.
    struct {
        in6_addr addr;
        uint32_t prefixlen;
        int ifindex;
    } req{};
    int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const char* a : v6) {
        req = {};
        ::inet_pton(AF_INET6, a, &req.addr);
        req.prefixlen = 64;
        req.ifindex = int(if_nametoindex("lo"));
        if (s6 >= 0)
            ::ioctl(s6, SIOCSIFADDR, &req);
    }
    if (s6 >= 0)
        ::close(s6);
    // Whatever the ioctls did (an emulator may not pass them on), the
    // addresses are there when a socket can take each.
    if (!up)
        return "the loopback up";
    for (const auto* list : {&v4, &v6})
        for (const char* a : *list)
            if (!bindable(a))
                return a;
    return bindable("::1") && bindable("127.0.0.1") ? "" : "::1";
}

class HostListen : public SysbusTest {
protected:
    void SetUp() override
    {
        SysbusTest::SetUp();
        if (HasFatalFailure())
            return;
        const char* src = std::getenv("GW_SOURCE_DIR");
        odl_ = std::string(src ? src : ".") + "/examples/example.odl";
        request_t* req = request_create_getObject("Example", 0, request_get_parameters);
        get_ = captureFrame(ctx_, &loop_, req, dir_);
        request_destroy(req);
        ASSERT_FALSE(get_.empty());
    }

    // The example host with `extra` options (wrapped in `wrap`), served
    // through the router once it is up; its log is host.log.
    void startHost(const std::vector<std::string>& extra, const std::vector<std::string>& wrap = {})
    {
        std::vector<std::string> argv = wrap;
        argv.insert(argv.end(), {bin("dmbus_plugin"), "-f", "--verbose=300", "-c", odl_});
        argv.insert(argv.end(), extra.begin(), extra.end());
        servers_.push_back(spawn(argv, 0, dir_ + "/host.log"));
        host_ = servers_.back().pid;
        ASSERT_TRUE(waitNames({"Example"}, true)) << hostLog();
    }
    // A local socket of the host's opened to every user, as an operator
    // would for one meant for them.
    void openToAll(const std::string& path)
    {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!accepts(path) && Clock::now() < deadline)
            pump(10);
        ASSERT_TRUE(accepts(path)) << hostLog();
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
    // The host's TCP socket, once it listens (it opens it after its local one).
    void openedTcp(const Target& t)
    {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!acceptsTcp(t) && Clock::now() < deadline)
            pump(10);
        ASSERT_TRUE(acceptsTcp(t)) << hostLog();
    }
    std::string hostLog() { return fileText(dir_ + "/host.log"); }
    // Whether the host's log comes to hold `text` (it writes as it goes).
    bool logged(const std::string& text)
    {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (hostLog().find(text) == std::string::npos && Clock::now() < deadline)
            pump(10);
        return hostLog().find(text) != std::string::npos;
    }
    // Stops the host (SIGTERM), so that its counted warnings are said.
    void stopHost()
    {
        for (Proc& p : servers_)
            if (p.pid == host_)
                stop(p);
    }

    std::string odl_, get_;
    pid_t host_ = -1;
};

// One user holds its bound at the local socket and no more, while another
// user, root and the host's own user connect and are served; a user that
// closes connections gets their places back.
TEST_F(HostListen, EachUserHoldsItsBoundAtTheLocalSocket)
{
    const std::string sock = dir_ + "/host.sock";
    ASSERT_NO_FATAL_FAILURE(startHost({"-I", sock, "-U", "4"}));
    ASSERT_NO_FATAL_FAILURE(openToAll(sock));
    Target target = local(sock);

    struct Case {
        uid_t uid;
        int opens;
        int served;  // of them
    };
    const Case cases[] = {
        {kNobody, 6, 4},   // past its bound: the last two closed
        {kOther, 4, 4},    // another user at the first one's bound
        {0, 6, 6},         // root is not counted
        {kNobody, 1, 0},   // still at its bound
    };
    std::vector<std::unique_ptr<Holder>> holders;
    Holder* nobody = nullptr;
    for (const Case& c : cases) {
        Holder* h = nullptr;
        if (c.uid == kNobody && nobody) {
            h = nobody;
        } else {
            holders.push_back(std::make_unique<Holder>(c.uid, target, get_));
            h = holders.back().get();
            ASSERT_TRUE(h->started());
            if (c.uid == kNobody)
                nobody = h;
        }
        int before = h->ask();
        ASSERT_EQ(h->open(c.opens), c.opens) << "uid " << c.uid;
        int closed = 0;
        EXPECT_EQ(h->ask(&closed), before + c.served) << "uid " << c.uid << "\n" << hostLog();
        EXPECT_EQ(closed, c.opens - c.served) << "uid " << c.uid;
    }
    EXPECT_TRUE(logged("Connection of uid 65534 refused: it has 4 connections at the listen sockets, the most one "
                       "user may have (-U)"))
        << hostLog();

    // Closed connections give their places back.
    nobody->close(2);
    EXPECT_EQ(nobody->ask(), 2);
    EXPECT_EQ(nobody->regain(2), 2);
    EXPECT_EQ(nobody->open(1), 1);
    int closed = 0;
    EXPECT_EQ(nobody->ask(&closed), 4);
    EXPECT_EQ(closed, 1);
    // The router is still served by the host all along.
    EXPECT_TRUE(waitNames({"Example"}, true));

    // The refusals said in one line and those counted, as the host stops.
    stopHost();
    EXPECT_NE(hostLog().find("more connections refused at the listen sockets: their user or address had the most it "
                             "may have in the last 10 s (-U)"),
              std::string::npos)
        << hostLog();
}

// A host that runs as a user of its own does not count that user's
// connections, nor root's, at its local socket and from the loopback.
TEST_F(HostListen, TheHostsOwnUserAndRootAreNotCounted)
{
    const std::string own = dir_ + "/own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), kHostUser, kHostUser), 0);
    const std::string sock = own + "/host.sock";
    const std::string def = dir_ + "/own.odl";
    std::ofstream(def) << "object Own\n  grant everybody read value\n  param string Label = \"own\"\nend\n";
    // No system bus: the router takes no objects from this user.
    ::setenv(DMBUS_ENV_SYSTEM, (dir_ + "/none").c_str(), 1);
    Target tcp;
    tcp.host = "127.0.0.1";
    tcp.port = freePort();
    ASSERT_NE(tcp.port, 0);
    servers_.push_back(spawn({bin("dmbus_plugin"), "-f", "--verbose=300", "-c", def, "-I", sock, "-A", tcp.host, "-P",
                              std::to_string(tcp.port), "-U", "2"},
                             kHostUser, dir_ + "/host.log"));
    ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(openToAll(sock));
    ASSERT_NO_FATAL_FAILURE(openedTcp(tcp));
    request_t* req = request_create_getObject("Own", 0, request_get_parameters);
    std::string get = captureFrame(ctx_, &loop_, req, dir_);
    request_destroy(req);

    // At the local socket, and over TCP from a loopback address alike.
    struct Case {
        uid_t uid;
        int served;  // of 5
    };
    std::vector<Target> ats{local(sock)};
    if (loopbackOwnersAreFound())
        ats.push_back(tcp);
    else
        std::cout << "[ NOTE     ] over TCP left out: " << kNoLoopbackOwners << "\n";
    for (const Target& at : ats) {
        for (const Case& c : {Case{kHostUser, 5}, Case{0, 5}, Case{kNobody, 2}}) {
            Holder h(c.uid, at, get);
            ASSERT_TRUE(h.started());
            ASSERT_EQ(h.open(5), 5);
            EXPECT_EQ(h.ask(), c.served) << "uid " << c.uid << (at.path.empty() ? " over TCP" : "") << "\n"
                                         << hostLog();
        }
    }
}

// Over TCP from another network the principal is the address, an IPv6
// client's /64 as a whole. The test runs in a network namespace of its own,
// with addresses of another IPv4 network and of two /64s on its loopback.
TEST_F(HostListen, EachAddressHoldsItsBoundAtTheTcpSocket)
{
    std::string missing = ownNetwork({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, {"fd00:1::1", "fd00:1::2", "fd00:2::2"});
    if (!missing.empty())
        GTEST_SKIP() << "a network namespace of its own with addresses of other networks: no " << missing;
    Target target;
    target.host = "fd00:1::1";
    target.port = freePort();
    ASSERT_NE(target.port, 0);
    ASSERT_NO_FATAL_FAILURE(startHost({"-A", "::", "-P", std::to_string(target.port), "-U", "4"}));
    ASSERT_NO_FATAL_FAILURE(openedTcp(target));
    Target v4 = target;
    v4.host = "192.0.2.1";  // the IPv4 rows reach a dual-stack socket as mapped addresses

    struct Case {
        uid_t uid;
        const char* from;
        bool six;
        int opens;
        int served;  // of them
        const char* says;  // the refusal said in full (the first one)
    };
    const Case cases[] = {
        {kNobody, "fd00:1::1", true, 3, 3, nullptr},
        {kOther, "fd00:1::2", true, 3, 1, "Connection of addresses fd00:1::/64 refused: it has 4 connections"},
        {kNobody, "fd00:2::2", true, 4, 4, nullptr},  // another /64
        {kNobody, "192.0.2.2", false, 6, 4, "Connection of address 192.0.2.2 refused: it has 4 connections"},
        {kOther, "192.0.2.3", false, 4, 4, nullptr},  // another address, at the first one's bound
        {0, "192.0.2.2", false, 1, 0, nullptr},       // root counts for nothing from afar: the address does
    };
    std::vector<std::unique_ptr<Holder>> holders;
    bool said = false;
    for (const Case& c : cases) {
        holders.push_back(std::make_unique<Holder>(c.uid, c.six ? target : v4, get_));
        Holder& h = *holders.back();
        ASSERT_TRUE(h.started());
        ASSERT_EQ(h.open(c.opens, c.from), c.opens) << c.from;
        int closed = 0;
        EXPECT_EQ(h.ask(&closed), c.served) << c.from << "\n" << hostLog();
        EXPECT_EQ(closed, c.opens - c.served) << c.from;
        if (c.says && !said) {
            EXPECT_TRUE(logged(std::string(c.says) + " at the listen sockets, the most one address may have (-U)"))
                << hostLog();
            said = true;
        }
    }

    // Closed connections give their places back to their address.
    Holder& first = *holders[3];
    first.close(3);
    EXPECT_EQ(first.regain(3, "192.0.2.2"), 3);
    EXPECT_EQ(first.open(1, "192.0.2.2"), 1);
    int closed = 0;
    EXPECT_EQ(first.ask(&closed), 4);
    EXPECT_EQ(closed, 1);
}

// Over TCP from a loopback address the principal is the user that owns the
// peer's socket, as at the local socket: one user's connections from
// 127.0.0.1, from other 127/8 addresses, from ::1 and at the local socket
// hold its bound together, while another user and root get in from
// 127.0.0.1 (root not counted). The host listens on 127.0.0.1, and on a
// dual-stack socket (IPv4 peers as mapped addresses, ::1) in a network
// namespace of its own.
class HostListenLoopback : public HostListen, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostListenLoopback, LoopbackPeersAreChargedAsTheirUser)
{
    const std::string listen = GetParam();
    if (!loopbackOwnersAreFound())
        GTEST_SKIP() << kNoLoopbackOwners;
    bool dual = listen == "::";
    std::string missing = dual ? ownNetwork({}, {}) : "";
    if (!missing.empty())
        GTEST_SKIP() << "a network namespace of its own with ::1: no " << missing;
    const std::string sock = dir_ + "/host.sock";
    Target tcp;
    tcp.host = "127.0.0.1";
    tcp.port = freePort();
    ASSERT_NE(tcp.port, 0);
    ASSERT_NO_FATAL_FAILURE(startHost({"-I", sock, "-A", listen, "-P", std::to_string(tcp.port), "-U", "4"}));
    ASSERT_NO_FATAL_FAILURE(openToAll(sock));
    ASSERT_NO_FATAL_FAILURE(openedTcp(tcp));
    Target six = tcp;
    six.host = "::1";

    enum To { toV4, toV6, toLocal };
    struct Case {
        uid_t uid;
        To to;
        const char* from;
        int opens;
        int served;  // of them
    };
    const Case cases[] = {
        {kNobody, toV4, "127.0.0.1", 6, 4},  // past its bound: the last two closed
        {kNobody, toV4, "127.0.0.2", 2, 0},  // another address is the same user
        {kNobody, toV6, "::1", 1, 0},
        {kNobody, toLocal, "-", 1, 0},       // and so is its local socket
        {kOther, toV4, "127.0.0.1", 4, 4},   // another user from the first one's address
        {kOther, toV4, "127.0.0.5", 1, 0},
        {0, toV4, "127.0.0.1", 6, 6},        // root is not counted
        {kThird, toV6, "::1", 4, 4},
    };
    std::map<std::pair<uid_t, To>, std::unique_ptr<Holder>> holders;
    for (const Case& c : cases) {
        if (c.to == toV6 && !dual)
            continue;
        auto& h = holders[{c.uid, c.to}];
        if (!h) {
            h = std::make_unique<Holder>(c.uid, c.to == toLocal ? local(sock) : c.to == toV6 ? six : tcp, get_);
            ASSERT_TRUE(h->started());
        }
        int before = h->ask();
        ASSERT_EQ(h->open(c.opens, c.from), c.opens) << "uid " << c.uid << " from " << c.from;
        int closed = 0;
        EXPECT_EQ(h->ask(&closed), before + c.served) << "uid " << c.uid << " from " << c.from << "\n" << hostLog();
        EXPECT_EQ(closed, c.opens - c.served) << "uid " << c.uid << " from " << c.from;
    }
    EXPECT_TRUE(logged("Connection of uid 65534 refused: it has 4 connections at the listen sockets, the most one "
                       "user may have (-U)"))
        << hostLog();
    EXPECT_EQ(hostLog().find("Connection of address 127."), std::string::npos) << hostLog();

    // Places it gives back are its own to take again, from any address.
    Holder& nobody = *holders[{kNobody, toV4}];
    nobody.close(2);
    EXPECT_EQ(nobody.regain(2, "127.0.0.3"), 2);
    EXPECT_EQ(nobody.open(1, "127.0.0.4"), 1);
    int closed = 0;
    EXPECT_EQ(nobody.ask(&closed), 4);
    EXPECT_EQ(closed, 1);
}

INSTANTIATE_TEST_SUITE_P(ListenAddress, HostListenLoopback, ::testing::Values("127.0.0.1", "::"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "::" ? "DualStack" : "Ipv4";
                         });

// The host raises its descriptor limit; past its total, the user holding
// most gives way to a user below its share, and to root, never the other
// way round, and its system bus always finds a descriptor: a router restart
// while one user holds every place it can finds the host served again.
class HostListenTotal : public HostListen {};

TEST_F(HostListenTotal, OneUserFillsTheTotalTheHostComesBackAndOthersGetTheirShare)
{
    const std::string sock = dir_ + "/host.sock";
    ASSERT_NO_FATAL_FAILURE(startHost({"-I", sock, "-U", "0"}, {"/usr/bin/prlimit", "--nofile=32:64"}));
    ASSERT_NO_FATAL_FAILURE(openToAll(sock));
    EXPECT_EQ(fileLimits(host_), std::make_pair(std::string("64"), std::string("64")));
    Target target = local(sock);

    // Every place it can get: the total (the limit less a reserve of 16)
    // and what the host's own descriptors leave of it.
    Holder nobody(kNobody, target, get_);
    ASSERT_TRUE(nobody.started());
    ASSERT_EQ(nobody.open(64), 64);
    int refused = 0;
    int held = nobody.ask(&refused);
    EXPECT_GT(held, 16);
    EXPECT_LE(held, 64 - 16);
    EXPECT_EQ(held + refused, 64);
    EXPECT_TRUE(logged("Connection of uid 65534 refused: the listen sockets hold")) << hostLog();

    // The router restarts while it holds them, and it asks for more: the
    // host gets its system bus back and is served again. (The descriptor
    // its lost link gave back goes to one of them; the new link's comes
    // from the reserve.)
    EXPECT_EQ(stopRouter(), 0);
    ASSERT_TRUE(logged("Lost the system bus")) << hostLog();
    EXPECT_EQ(nobody.open(8), 8);
    ASSERT_NO_FATAL_FAILURE(startRouter("router2.log"));
    bus_ = connection_connectToIPC(dmbus_connection(ctx_), sock_.c_str());
    ASSERT_NE(bus_, nullptr);
    EXPECT_TRUE(waitNames({"Example"}, true)) << hostLog();
    EXPECT_EQ(nobody.ask(&refused), held + 1);
    EXPECT_EQ(refused, 7);
    held++;
    EXPECT_EQ(nobody.open(1), 1);  // and none past it now
    EXPECT_EQ(nobody.ask(&refused), held);
    EXPECT_EQ(refused, 1);

    // Below their share, another user and root take places from it, one
    // connection each.
    struct Case {
        uid_t uid;
        int opens;
    };
    std::vector<std::unique_ptr<Holder>> others;
    for (const Case& c : {Case{kOther, 4}, Case{0, 2}}) {
        others.push_back(std::make_unique<Holder>(c.uid, target, get_));
        ASSERT_TRUE(others.back()->started());
        ASSERT_EQ(others.back()->open(c.opens), c.opens);
        EXPECT_EQ(others.back()->ask(), c.opens) << "uid " << c.uid << "\n" << hostLog();
        held -= c.opens;
        EXPECT_EQ(nobody.ask(&refused), held) << "uid " << c.uid;
        EXPECT_EQ(refused, c.opens);
    }
    EXPECT_TRUE(logged("Connection of uid 65534 closed to make room at the listen sockets: it holds")) << hostLog();
    // Past its share, it takes nobody's place.
    EXPECT_EQ(nobody.open(1), 1);
    EXPECT_EQ(nobody.ask(&refused), held);
    EXPECT_EQ(refused, 1);

    // Places given back are taken again, but for the one that makes the
    // reserve whole again.
    others.front()->close(4);
    EXPECT_EQ(others.front()->ask(), 0);
    EXPECT_EQ(nobody.regain(3), 3);
    EXPECT_EQ(nobody.open(1), 1);
    EXPECT_EQ(nobody.ask(&refused), held + 3);
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(waitNames({"Example"}, true));
}

// At the total, a newcomer exactly at its share takes nobody's place, one
// below it does: of a total of 8, one user holds all, a second takes 4 (its
// share of two), and a third, its share of three being 2, gets 2 and no
// more, though the others hold 3 each.
TEST_F(HostListenTotal, ANewcomerAtItsShareTakesNobodysPlace)
{
    const std::string sock = dir_ + "/host.sock";
    ASSERT_NO_FATAL_FAILURE(startHost({"-I", sock, "-U", "0", "-T", "8"}));
    ASSERT_NO_FATAL_FAILURE(openToAll(sock));

    struct Case {
        uid_t uid;
        int opens;
        int served;  // of them
        int othersLose;  // connections closed to make room
    };
    const Case cases[] = {
        {kNobody, 8, 8, 0},
        {kOther, 5, 4, 4},
        {kThird, 3, 2, 2},
    };
    std::vector<std::unique_ptr<Holder>> holders;
    int others = 0;  // what the users before hold together
    for (const Case& c : cases) {
        holders.push_back(std::make_unique<Holder>(c.uid, local(sock), get_));
        Holder& h = *holders.back();
        ASSERT_TRUE(h.started());
        ASSERT_EQ(h.open(c.opens), c.opens);
        int closed = 0;
        EXPECT_EQ(h.ask(&closed), c.served) << "uid " << c.uid << "\n" << hostLog();
        EXPECT_EQ(closed, c.opens - c.served) << "uid " << c.uid;
        int held = 0;
        for (size_t i = 0; i + 1 < holders.size(); i++)
            held += holders[i]->ask();
        EXPECT_EQ(held, others - c.othersLose) << "uid " << c.uid << "\n" << hostLog();
        others = held + c.served;
    }
    EXPECT_EQ(others, 8);
    // The first refusal is said in full, the next counted.
    EXPECT_TRUE(logged("Connection of uid 65533 refused: the listen sockets hold 8 connections, their total (-T), "
                       "and it holds 4, its share being 4"))
        << hostLog();
}

}  // namespace
