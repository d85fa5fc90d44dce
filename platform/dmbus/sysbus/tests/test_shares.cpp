// Totals divided by user: past the buffer budget the peers of the user most
// over its share go, and root's subscriber and another user's reader stay;
// near the descriptor limit the user holding the most connections gives way
// to root and to a user below its share; a request made on behalf of a user
// counts in full to that user, and past its bound it is refused by name.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kReader = 60001;
constexpr uid_t kOther = 60002;
constexpr size_t KiB = 1024;

// What came for the requests of one connection until a done for `last`:
// each request's error items and whether its done came.
struct Answers {
    std::map<uint32_t, std::vector<std::string>> errors;  // id: "code info"
    std::set<uint32_t> done;
    std::set<uint32_t> cancelled;
    bool closed = false;
};

uint32_t idOf(uint32_t n)
{
    return 0x80000000u | n;
}

// Reads conn until the done (or cancel) of request n (withId numbering),
// or the connection's end.
Answers readUntilDone(RawBus& conn, uint32_t n, Answers out = {}, int timeoutMs = 120000)
{
    while (!out.done.count(idOf(n)) && !out.cancelled.count(idOf(n))) {
        dmbus_message_t* msg = conn.next(timeoutMs);
        if (!msg) {
            out.closed = conn.closed();
            return out;
        }
        uint32_t id = dmbus_message_id(msg);
        if (dmbus_message_type(msg) == dmbus_msg_done) {
            out.done.insert(id);
        } else if (dmbus_message_type(msg) == dmbus_msg_cancel) {
            out.cancelled.insert(id);
        } else if (dmbus_message_type(msg) == dmbus_msg_reply) {
            for (reply_item_t* it = reply_firstItem(dmbus_message_reply(msg)); it; it = reply_nextItem(it)) {
                if (reply_item_type(it) != reply_type_error)
                    continue;
                const char* info = reply_item_errorInfo(it);
                out.errors[id].push_back(std::to_string(reply_item_error(it)) + " " + (info ? info : ""));
            }
        }
        dmbus_message_destroy(msg);
    }
    return out;
}

// Whether the connection is still open: nothing to read, no end.
bool open(int fd)
{
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

class RouterShares : public SysbusTest {
protected:
    // Whether a small get of name from the test's own connection is answered.
    bool served(const char* name)
    {
        request_t* req = request_create_getObject(name, 0, 0);
        Result res = call(req, 60000);
        request_destroy(req);
        return res.done && res.errors.empty();
    }
};

// The budget divided by user: one user's many connections, each holding a
// frame it never finishes (opened again if it is closed), are read only as
// far as the user's share: what it sends past that waits in the kernel.
struct Flood {
    const char* name;
    uint32_t announced;  // the body its frame head announces
    size_t sent;         // the bytes of it that come
    int connections;
};

void PrintTo(const Flood& f, std::ostream* os)
{
    *os << f.name;
}

class RouterUserBudget : public RouterShares, public testing::WithParamInterface<Flood> {
protected:
    // 8 MiB; no frame clock, so that only the budget closes a frame under way.
    RouterUserBudget() { routerArgs_ = {"--buffer-budget", "8", "--frame-timeout", "0"}; }
};

// Root's subscriber holds more than any one of the flooder's connections,
// and the other user's held frame more still: only the flooder is held
// back, at its share, and the others stay and are served.
TEST_P(RouterUserBudget, TheUserOverItsSharePaysAndRootsSubscriberAndAnotherUsersReaderStay)
{
    const Flood& flood = GetParam();
    startServer("big", {"Big"}, {}, {"--instances", "1000", "--quiet"});

    // Root's subscriber: 3,000 subscriptions, about 600 KB in the router.
    RawBus subscriber;
    ASSERT_TRUE(subscriber.connect(sock_));
    std::string sub = frameOf(request_create_getObject("Big", 0, request_notify_value_changed | request_notify_only));
    constexpr uint32_t kSubscriptions = 3000;
    std::string all;
    for (uint32_t i = 1; i <= kSubscriptions; i++)
        all += withId(sub, i);
    ASSERT_TRUE(subscriber.send(all));
    Answers subscribed = readUntilDone(subscriber, kSubscriptions);
    ASSERT_EQ(subscribed.done.size(), kSubscriptions);
    ASSERT_TRUE(subscribed.errors.empty());

    // Another user: a frame of 800 KB under way on one connection, and
    // whole-tree gets read to their end on another.
    std::string tree = frameOf(request_create_getObject("Big", 0xFFFFFFFF, 0));
    std::string root = frameOf(request_create_getObject("/", 0, request_attr_slash_separator));
    Commands readerCmd;
    UserChild reader(kReader);
    ASSERT_TRUE(reader.start([&](int out) {
        int held = connectTo(sock_);
        if (held < 0 || !sendAll(held, requestHead(800 * KiB) + std::string(700 * KiB, 'r')))
            return 1;
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        int gets = 0;
        for (uint32_t id = 1;; id++) {
            if (!conn.send(withId(tree, id)))
                break;
            Answers a = readUntilDone(conn, id);
            if (a.closed || !a.done.count(idOf(id)))
                break;
            if (++gets == 1)
                sayLine(out, "READING");
            pollfd p{readerCmd.fds[0], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                sayLine(out, "READ " + std::string(gets > 0 ? "some" : "none") + " held " +
                                 (open(held) ? "open" : "closed"));
                return 0;
            }
        }
        sayLine(out, "CLOSED after " + std::to_string(gets));
        return 0;
    }));
    ASSERT_EQ(reader.readLine(120000), "READING");

    // The flood, counting the connections the router closed.
    Commands floodCmd;
    UserChild flooder(kNobody);
    ASSERT_TRUE(flooder.start([&](int out) {
        std::string frame = requestHead(flood.announced) + std::string(flood.sent, 'n');
        std::vector<pollfd> fds(size_t(flood.connections) + 1);
        fds[0] = {floodCmd.fds[0], POLLIN, 0};
        auto openOne = [&](pollfd& p) {
            p = {connectTo(sock_), POLLIN, 0};
            if (p.fd >= 0)
                sendAll(p.fd, frame);  // it may be closed on the way
        };
        for (size_t i = 1; i < fds.size(); i++)
            openOne(fds[i]);
        size_t closed = 0, said = 0;
        for (;;) {
            if (::poll(fds.data(), fds.size(), 1000) < 0)
                return 1;
            if (fds[0].revents)
                break;
            for (size_t i = 1; i < fds.size(); i++) {
                if (!fds[i].revents || open(fds[i].fd))
                    continue;
                ::close(fds[i].fd);
                closed++;
                openOne(fds[i]);
            }
            if (closed >= said + 50) {
                said = closed;
                sayLine(out, "CLOSED");
            }
        }
        return 0;
    }));
    // Its connections are no longer read once its share is full.
    ASSERT_TRUE(waitLog("is not read: its uid 65534 holds"));
    // Root's small get is answered meanwhile.
    EXPECT_TRUE(served("Big"));
    floodCmd.say("STOP");
    readerCmd.say("STOP");
    EXPECT_EQ(reader.readLine(120000), "READ some held open");

    // Root's subscriber is still connected and served, its subscriptions open.
    EXPECT_FALSE(subscriber.closed());
    ASSERT_TRUE(subscriber.send(withId(root, kSubscriptions + 1)));
    Answers after = readUntilDone(subscriber, kSubscriptions + 1);
    EXPECT_TRUE(after.done.count(idOf(kSubscriptions + 1)));
    EXPECT_FALSE(after.closed);

    std::string log = routerLog();
    EXPECT_EQ(countOf(log, "past its share of"), 0u) << "the flood was read past the flooder's share";
    EXPECT_EQ(countOf(log, "as its uid 0 (reserved)"), 0u);
    EXPECT_EQ(countOf(log, "as its uid 60001"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RouterUserBudget,
    testing::Values(
        // Frames read as they come: 200 connections of 50 KB each.
        Flood{"small", 60 * KiB, 50 * KiB, 200},
        // Frames the router makes room for at once where the budget has it.
        Flood{"large", 1024 * KiB, 300 * KiB, 64}),
    [](const testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// The descriptor reserve: with few descriptors, one user takes all it can
// get; root and a user below its share still get in, each time one of that
// user's connections giving way, and the user itself gets no more.
class RouterDescriptorReserve : public RouterShares {
protected:
    RouterDescriptorReserve() { routerWrap_ = {"/usr/bin/prlimit", "--nofile=64:64"}; }
};

TEST_F(RouterDescriptorReserve, RootAndAUserBelowItsShareGetInAndTheUserHoldingTheMostGivesWay)
{
    std::string root = frameOf(request_create_getObject("/", 0, request_attr_slash_separator));
    ASSERT_FALSE(root.empty());
    // Served: its get answered; refused: closed by the router at once.
    auto answered = [&](RawBus& conn) {
        if (!conn.connect(sock_) || !conn.send(withId(root, 1)))
            return false;
        Answers a = readUntilDone(conn, 1);
        return a.done.count(idOf(1)) == 1;
    };

    Commands cmd;
    UserChild holder(kNobody);
    ASSERT_TRUE(holder.start([&](int out) {
        std::vector<std::unique_ptr<RawBus>> conns;
        for (int i = 0; i < 200; i++) {
            auto conn = std::make_unique<RawBus>();
            if (!answered(*conn))
                break;
            conns.push_back(std::move(conn));
        }
        sayLine(out, "HELD " + std::to_string(conns.size()));
        for (std::string word; (word = cmd.next()) == "COUNT" || word == "MORE";) {
            if (word == "MORE") {
                auto conn = std::make_unique<RawBus>();
                sayLine(out, answered(*conn) ? "SERVED" : "REFUSED");
                continue;
            }
            size_t left = 0;
            for (auto& c : conns)
                left += c->next(0) == nullptr && !c->closed();
            sayLine(out, "OPEN " + std::to_string(left));
        }
        return 0;
    }));
    std::string line = holder.readLine(120000);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("HELD ([0-9]+)"))) << line;
    size_t held = std::stoul(m[1]);
    EXPECT_GT(held, 16u);
    EXPECT_TRUE(waitLog("uid 65534 refused: "));

    struct Row {
        const char* who;
        uid_t uid;
        int connections;
        const char* expect;  // what each gets
        size_t gaveWay;      // the holder's connections closed for it
    };
    const Row rows[] = {
        {"root", 0, 3, "SERVED", 3},
        {"a user below its share", kReader, 3, "SERVED", 3},
        {"the user holding the most", kNobody, 1, "REFUSED", 0},
    };
    std::vector<std::unique_ptr<RawBus>> kept;
    std::vector<std::unique_ptr<UserChild>> others;
    std::vector<std::unique_ptr<Commands>> otherCmds;
    size_t gone = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.who);
        for (int i = 0; i < r.connections; i++) {
            if (r.uid == 0) {
                kept.push_back(std::make_unique<RawBus>());
                EXPECT_EQ(answered(*kept.back()) ? "SERVED" : "REFUSED", std::string(r.expect));
            } else if (r.uid == kNobody) {
                cmd.say("MORE");
                EXPECT_EQ(holder.readLine(60000), r.expect);
            } else {
                // A process of that user that keeps its connection.
                otherCmds.push_back(std::make_unique<Commands>());
                others.push_back(std::make_unique<UserChild>(r.uid));
                Commands& c = *otherCmds.back();
                ASSERT_TRUE(others.back()->start([&](int out) {
                    RawBus conn;
                    sayLine(out, answered(conn) ? "SERVED" : "REFUSED");
                    c.next();
                    return 0;
                }));
                EXPECT_EQ(others.back()->readLine(60000), r.expect);
            }
        }
        gone += r.gaveWay;
        cmd.say("COUNT");
        EXPECT_EQ(holder.readLine(60000), "OPEN " + std::to_string(held - gone));
    }
    EXPECT_GE(countOf(routerLog(), "uid 65534 closed: "), 1u);
    EXPECT_NE(routerLog().find("descriptors are in use, and its user has"), std::string::npos);
    EXPECT_TRUE(served("/"));
    for (auto& c : otherCmds)
        c->say("END");
    cmd.say("END");
}

// A request made on behalf of a user (as the D-Bus bridge makes them)
// counts in full to that user: parked, its bytes are that user's, and past
// the user's bound the request is refused with an error naming the user and
// the bound, while the same sender's requests for another user go on.
class RouterOnBehalf : public RouterShares {};

TEST_F(RouterOnBehalf, ParkedBytesAreTheUsersAndPastItsBoundTheRequestIsRefusedByName)
{
    Proc& host = startServer("big", {"Big"}, {}, {"--quiet"});
    auto behalf = [&](const std::string& path, uint32_t depth, uid_t uid) {
        request_t* req = request_create_getObject(path.c_str(), depth, 0);
        request_setOnBehalfOf(req, uid);
        return frameOf(req);
    };
    // About 60 KB each: 17 of them are past the 1 MiB a user may park.
    std::string large = behalf("Big." + std::string(60 * KiB, 'x'), 0, kReader);
    std::string fan = behalf("/", 1, kReader);
    std::string other = behalf("Big", 0, kOther);
    ASSERT_FALSE(large.empty());
    ASSERT_FALSE(fan.empty());

    // The host does not answer: two of the user's requests are under way
    // there, the next ones wait in the router.
    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{host.pid};
    RawBus bridge;
    ASSERT_TRUE(bridge.connect(sock_));
    constexpr uint32_t kLarge = 24;
    std::string burst;
    for (uint32_t i = 1; i <= kLarge; i++)
        burst += withId(large, i);
    ASSERT_TRUE(bridge.send(burst));
    // The last is refused: the user's bound was passed before it (what
    // waits for the host would never end while it is stopped).
    Answers a = readUntilDone(bridge, kLarge, {}, 30000);
    ASSERT_TRUE(a.done.count(idOf(kLarge)));

    struct Row {
        const char* what;
        std::string frame;
        uint32_t id;
        const char* info;  // the refusal's text ("" for none: it waits)
    };
    const Row rows[] = {
        {"a request for one host", withId(large, 0), kLarge, "has "},
        {"a request for every host", fan, kLarge + 1, "; not sent to big"},
        {"another user's request", other, kLarge + 2, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.id > kLarge) {
            ASSERT_TRUE(bridge.send(withId(r.frame, r.id)));
            if (*r.info)
                a = readUntilDone(bridge, r.id, a);
        }
        auto it = a.errors.find(idOf(r.id));
        if (!*r.info) {
            EXPECT_EQ(it, a.errors.end());
            continue;
        }
        ASSERT_NE(it, a.errors.end());
        ASSERT_EQ(it->second.size(), 1u);
        const std::string& e = it->second[0];
        EXPECT_EQ(e.rfind(std::to_string(dmbus_error_out_of_range) + " uid 60001 has ", 0), 0u) << e;
        EXPECT_NE(e.find(" bytes of requests waiting in the router, the most one user may have (1048576, fixed)"),
                  std::string::npos)
            << e;
        EXPECT_NE(e.find(r.info), std::string::npos) << e;
    }

    // What was parked for the user when it was refused: its bound, no more
    // than one request past it.
    std::smatch m;
    std::string log = routerLog();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("made for uid 60001 refused: uid 60001 has ([0-9]+) bytes")));
    size_t parked = std::stoul(m[1]);
    EXPECT_GE(parked, size_t(1) << 20);
    EXPECT_LT(parked, (size_t(1) << 20) + 128 * KiB);
    size_t refused = 0;
    for (uint32_t i = 1; i <= kLarge; i++)
        refused += a.errors.count(idOf(i));
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, kLarge - 2 - 15) << "fewer waited than the bound holds";

    // The user's own connection is not read while its parked bytes are past
    // the bound; once the host answers, everything that waited is answered.
    std::string own = frameOf(request_create_getObject("Big", 0, 0));
    UserChild user(kReader);
    ASSERT_TRUE(user.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_) || !conn.send(withId(own, 1)))
            return 1;
        Answers got = readUntilDone(conn, 1);
        sayLine(out, got.done.count(idOf(1)) && got.errors.empty() ? "ANSWERED" : "NOT ANSWERED");
        return 0;
    }));
    EXPECT_TRUE(waitLog("uid 60001 has "));
    EXPECT_TRUE(waitLog("its connections are not read"));
    ::kill(host.pid, SIGCONT);
    EXPECT_EQ(user.readLine(120000), "ANSWERED");
    for (uint32_t i = 1; i <= kLarge + 2; i++) {
        a = readUntilDone(bridge, i, a);
        EXPECT_TRUE(a.done.count(idOf(i))) << "request " << i << " never ended";
    }
    EXPECT_EQ(a.errors.count(idOf(kLarge + 2)), 0u);
}

// A host's own budget divided the same way: its link to the router is
// reserved, so that a user filling the host's budget through the host's
// listen socket loses its own connections, never the host's router link
// (nor the subscriptions the router holds there).
class HostBudget : public RouterShares {
protected:
    void SetUp() override
    {
        RouterShares::SetUp();
        if (HasFatalFailure())
            return;
        if (::access(bin("dmbus_plugin").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no plug-in host in this build";
        std::string odl = dir_ + "/hosted.odl";
        std::ofstream(odl) << "object Hosted\n  grant everybody read value\n  param uint32 Count = 0\nend\n";
        hostSock_ = dir_ + "/host.sock";
        servers_.push_back(spawn({bin("dmbus_plugin"), "-f", "--verbose=400", "-c", odl, "-I", hostSock_}, 0,
                                 dir_ + "/plugin.log"));
        ASSERT_TRUE(waitNames({"Hosted"}, true)) << "the plug-in host did not announce Hosted";
        ::chmod(hostSock_.c_str(), 0666);
    }
    std::string hostSock_;
};

TEST_F(HostBudget, AListenerPeersBytesNeverCloseTheRouterLink)
{
    // Root's subscriptions through the router, distinct (one depth each) so
    // that the host keeps each: its router link holds about 2 MB for them.
    RawBus subscriber;
    ASSERT_TRUE(subscriber.connect(sock_));
    constexpr uint32_t kSubscriptions = 4000;
    std::string all;
    for (uint32_t i = 1; i <= kSubscriptions; i++)
        all += withId(frameOf(request_create_getObject("Hosted", i, request_notify_value_changed | request_notify_only)), i);
    ASSERT_TRUE(subscriber.send(all));
    Answers subscribed = readUntilDone(subscriber, kSubscriptions);
    for (uint32_t i = 1; i <= kSubscriptions; i++)
        ASSERT_TRUE(subscribed.done.count(idOf(i))) << i;
    ASSERT_TRUE(subscribed.errors.empty());

    // A user's connections to the host's own socket, each holding a frame of
    // 1 MiB it never finishes, opened again when closed: 64 of them are the
    // host's whole budget.
    Commands cmd;
    UserChild flooder(kNobody);
    ASSERT_TRUE(flooder.start([&](int out) {
        std::string frame = requestHead(1024 * KiB) + std::string(1024 * KiB - 64, 'n');
        std::vector<pollfd> fds(65);
        fds[0] = {cmd.fds[0], POLLIN, 0};
        auto openOne = [&](pollfd& p) {
            p = {connectTo(hostSock_), POLLIN, 0};
            if (p.fd >= 0)
                sendAll(p.fd, frame);
        };
        for (size_t i = 1; i < fds.size(); i++)
            openOne(fds[i]);
        sayLine(out, "OPEN");
        for (;;) {
            if (::poll(fds.data(), fds.size(), 1000) < 0)
                return 1;
            if (fds[0].revents)
                return 0;
            for (size_t i = 1; i < fds.size(); i++) {
                if (fds[i].revents && !open(fds[i].fd)) {
                    ::close(fds[i].fd);
                    openOne(fds[i]);
                }
            }
        }
    }));
    ASSERT_EQ(flooder.readLine(120000), "OPEN");
    std::string plugin = dir_ + "/plugin.log";
    auto closings = [&] { return countOf(fileText(plugin), "past the buffer budget"); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (closings() == 0 && std::chrono::steady_clock::now() < deadline)
        pump(20);
    cmd.say("STOP");
    std::string hostLog = fileText(plugin);
    EXPECT_GE(countOf(hostLog, "as its uid 65534 holds"), 1u) << "the host's budget did not take from the flooder";

    // The router link stayed: the host's name never left the router, root's
    // subscriptions are open (no cancel came), and the host is served.
    EXPECT_EQ(countOf(hostLog, "(reserved) holds"), 0u) << "the host's budget took from a reserved principal";
    EXPECT_EQ(countOf(routerLog(), "Object Hosted unregistered"), 0u);
    EXPECT_TRUE(served("Hosted"));
    EXPECT_EQ(subscriber.next(0), nullptr);
    EXPECT_FALSE(subscriber.closed());
}
