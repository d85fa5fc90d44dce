// Fairness between users who are neither root nor the bus's own user (who
// have no share): one user's flood leaves another user's get behind at most
// its share of the host; one user's connections take turns; a user's
// connections that go give their places back; and the answers one user
// leaves unread at one host are bounded, past which its requests wait.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
constexpr int kConnections = 4;

// Whether a request sent on conn (frame; none when empty) is answered
// (its done comes), else the router closed the connection.
bool answered(RawBus& conn, const std::string& frame)
{
    if (!frame.empty() && !conn.send(frame))
        return false;
    for (dmbus_message_t* msg; (msg = conn.next(60000));) {
        bool done = dmbus_message_type(msg) == dmbus_msg_done;
        dmbus_message_destroy(msg);
        if (done)
            return true;
    }
    return false;
}

}  // namespace

class RouterFairness : public SysbusTest {
protected:
    // No stall limit: a user that never reads keeps its connections, so its
    // unread answers stay charged to it.
    RouterFairness() { routerArgs_ = {"--user-connections", std::to_string(kConnections), "-s", "0"}; }

    // `connections` of the child's user that each send `pipeline` and never
    // read; true once they are sent.
    bool flood(UserChild& child, int connections, const std::string& pipeline)
    {
        bool started = child.start([&](int out) {
            std::vector<int> fds;
            for (int i = 0; i < connections; i++) {
                int fd = connectTo(sock_);
                if (fd < 0 || !sendAll(fd, pipeline))
                    return 1;
                fds.push_back(fd);
            }
            sayLine(out, "READY");
            for (;;)
                ::pause();
        });
        return started && child.readLine(60000) == "READY";
    }
    // The host's REQ lines from line `from` on, as "path uid".
    std::vector<std::string> requests(Proc& host, size_t from)
    {
        std::vector<std::string> out;
        static const std::regex req("^REQ [a-z]+ (\\S+) uid=(\\d+) .*");
        std::smatch m;
        for (size_t i = from; i < host.lines.size(); i++)
            if (std::regex_match(host.lines[i], m, req))
                out.push_back(m[1].str() + " " + m[2].str());
        return out;
    }
};

// Root has no share: the user beside the flooder here is another plain user.
TEST_F(RouterFairness, AnotherPlainUserWaitsOnlyBehindTheFloodersShare)
{
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "1000"});
    std::string tree = frameOf(request_create_getObject("Big", 0xFFFFFFFF, 0));
    std::string small = frameOf(request_create_getObject("Big", 0, 0));
    std::string pipeline;
    for (uint32_t i = 1; i <= 32; i++)
        pipeline += withId(tree, i);
    UserChild flooder(kNobody);
    ASSERT_TRUE(flood(flooder, kConnections, pipeline));
    ASSERT_TRUE(waitLog("waits: uid 65534"));

    // The host is stopped while the other user's get comes: what it has
    // queued by then is what it handles before it.
    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    size_t mark = linesOf(host, 200).size();
    UserChild other(kDaemon);
    ASSERT_TRUE(other.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        sayLine(out, answered(conn, withId(small, 1)) ? "ANSWERED" : "NOT ANSWERED");
        return 0;
    }));
    ASSERT_TRUE(waitLog("of pid " + std::to_string(other.pid) + ": type 1, path \"Big\""));
    ::kill(host.pid, SIGCONT);
    EXPECT_EQ(other.readLine(60000), "ANSWERED");
    EXPECT_NE(waitLine(host, "REQ get Big uid=1 "), "");
    size_t before = 0;
    for (const std::string& r : requests(host, mark)) {
        if (r == "Big 1")
            break;
        before += r == "Big 65534";
    }
    EXPECT_LE(before, 2u) << "the host had more of the flooder's requests queued ahead of the other user's";
}

// A user's requests that wait at one host go in turn, one connection's at a
// time, not one connection drained before the next.
TEST_F(RouterFairness, OneUsersConnectionsTakeTurns)
{
    Proc& host = startServer("app", {"Alpha", "Beta", "Gamma"});
    const char* paths[] = {"Alpha", "Beta", "Gamma"};
    std::string frames[3];
    for (int i = 0; i < 3; i++)
        frames[i] = frameOf(request_create_getObject(paths[i], 0, 0));
    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    size_t mark = linesOf(host, 200).size();

    // Six gets on each of three connections, one path per connection, the
    // first connection's all sent first: two go on, the rest wait.
    constexpr int kEach = 6;
    UserChild user(kNobody);
    ASSERT_TRUE(user.start([&](int out) {
        int fds[3];
        for (int c = 0; c < 3; c++) {
            fds[c] = connectTo(sock_);
            std::string all;
            for (int i = 1; i <= kEach; i++)
                all += withId(frames[c], uint32_t(i));
            if (fds[c] < 0 || !sendAll(fds[c], all))
                return 1;
        }
        sayLine(out, "SENT");
        for (;;)
            ::pause();
    }));
    ASSERT_EQ(user.readLine(60000), "SENT");
    ASSERT_TRUE(waitLog("waits: uid 65534", 3 * kEach - 2));
    ::kill(host.pid, SIGCONT);
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((seen = requests(host, mark)).size() < size_t(3 * kEach) && std::chrono::steady_clock::now() < deadline)
        linesOf(host, 20);
    ASSERT_EQ(seen.size(), size_t(3 * kEach)) << ::testing::PrintToString(seen);
    // The two that went on at once are the first connection's; of the next
    // nine, each connection had three.
    EXPECT_EQ(seen[0], "Alpha 65534");
    EXPECT_EQ(seen[1], "Alpha 65534");
    for (const char* p : paths)
        EXPECT_EQ(std::count(seen.begin() + 2, seen.begin() + 11, std::string(p) + " 65534"), 3)
            << p << " in " << ::testing::PrintToString(seen);
}

// A user at its connection bound that closes them may open as many again,
// round after round; the one past the bound is refused each time.
TEST_F(RouterFairness, ConnectionsClosedGiveTheirPlacesBack)
{
    startServer("app", {"Alpha"});
    std::string get = frameOf(request_create_getObject("Alpha", 0, 0));
    constexpr int kRounds = 3;
    UserChild user(kNobody);
    ASSERT_TRUE(user.start([&](int out) {
        uint32_t id = 1;
        for (int round = 1; round <= kRounds; round++) {
            std::vector<std::unique_ptr<RawBus>> conns;
            // The router may not have seen the last round's closes yet: a
            // connection it refuses is tried again.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (int(conns.size()) < kConnections && std::chrono::steady_clock::now() < deadline) {
                auto conn = std::make_unique<RawBus>();
                if (conn->connect(sock_) && answered(*conn, withId(get, id++)))
                    conns.push_back(std::move(conn));
                else
                    ::usleep(10000);
            }
            RawBus extra;
            // Closed at once, perhaps before the get is even sent.
            bool refused = extra.connect(sock_) && !answered(extra, withId(get, id++));
            sayLine(out, "round " + std::to_string(round) + ": " + std::to_string(conns.size()) + " served, " +
                         (refused ? "the next refused" : "the next served"));
        }
        return 0;
    }));
    for (int round = 1; round <= kRounds; round++)
        EXPECT_EQ(user.readLine(120000), "round " + std::to_string(round) + ": " + std::to_string(kConnections) +
                                             " served, the next refused");
}

// Answers a user leaves unread at its clients count against its share of
// the host: past 4 MiB its further requests there wait, even with none of
// its requests under way, while others' are served.
TEST_F(RouterFairness, AnswersLeftUnreadBoundTheUsersShare)
{
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "2000"});
    std::string tree = frameOf(request_create_getObject("Big", 0xFFFFFFFF, 0));
    std::string probe = frameOf(request_create_getObject("Big.Sub", 0, 0));
    constexpr int kEach = 10;
    std::string pipeline;
    for (uint32_t i = 1; i <= kEach; i++)
        pipeline += withId(tree, i);
    UserChild flooder(kNobody);
    ASSERT_TRUE(flood(flooder, kConnections - 1, pipeline));

    // A probe of the same user on a connection of its own, until one waits
    // with none of the user's requests under way: its unread answers alone
    // hold it back.
    static const std::regex waits(".*waits: uid 65534 has (\\d+) requests and (\\d+) bytes.*");
    std::string held;
    std::unique_ptr<UserChild> holder;  // the probe that waits
    size_t mark = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int attempt = 0; held.empty() && std::chrono::steady_clock::now() < deadline; attempt++) {
        mark = linesOf(host).size();
        auto prober = std::make_unique<UserChild>(kNobody);
        ASSERT_TRUE(prober->start([&](int out) {
            int fd = connectTo(sock_);
            if (fd < 0 || !sendAll(fd, withId(probe, 1)))
                return 1;
            sayLine(out, "SENT");
            for (;;)
                ::pause();
        }));
        ASSERT_EQ(prober->readLine(60000), "SENT");
        std::string tag = "Request 2147483649 of pid " + std::to_string(prober->pid) + " waits";
        std::string forwarded = "REQ get Big.Sub uid=65534";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            std::string log = routerLog();
            size_t at = log.find(tag);
            if (at != std::string::npos) {
                std::smatch m;
                std::string l = log.substr(at, log.find('\n', at) - at);
                if (std::regex_match(l, m, waits) && m[1] == "0" && std::stoull(m[2]) >= (4u << 20))
                    held = l;
                break;
            }
            if (countOf(::testing::PrintToString(linesOf(host, 20)), forwarded) > 0)
                break;
        }
        if (!held.empty())
            holder = std::move(prober);
        // else it is killed here: its request goes with it
    }
    ASSERT_FALSE(held.empty()) << "no request of the user ever waited for its unread answers alone";

    // It stays held: root's get of the same host, sent after it, reaches the
    // host first (it would follow the probe if the probe went on).
    request_t* rootProbe = request_create_getObject("Big.Sub", 0, 0);
    Result r = call(rootProbe);
    request_destroy(rootProbe);
    EXPECT_TRUE(r.done);
    EXPECT_NE(waitLine(host, "REQ get Big.Sub uid=0 "), "");
    // The held probe's own request, by its pid: an earlier probe, killed
    // while its request was on its way, may still reach the host.
    std::string own = "REQ get Big.Sub uid=65534 pid=" + std::to_string(holder->pid);
    EXPECT_EQ(std::count(host.lines.begin() + ptrdiff_t(mark), host.lines.end(), own), 0) << held;
}

// Requests held for the answers their user left unread go on once the user
// reads them: the bytes that leave give the share its room back.
TEST_F(RouterFairness, RequestsHeldForUnreadAnswersGoOnOnceTheyAreRead)
{
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "2000"});
    std::string tree = frameOf(request_create_getObject("Big", 0xFFFFFFFF, 0));
    // As many as fill the share past its 4 MiB, however much the sockets take.
    constexpr int kConns = kConnections - 1;
    constexpr uint32_t kEach = 10;
    std::string pipeline;
    for (uint32_t i = 1; i <= kEach; i++)
        pipeline += withId(tree, i);
    Commands cmd;
    UserChild reader(kNobody);
    ASSERT_TRUE(reader.start([&](int out) {
        RawBus conns[kConns];
        for (RawBus& c : conns)
            if (!c.connect(sock_) || !c.send(pipeline))
                return 1;
        sayLine(out, "SENT");
        cmd.next();
        uint32_t done = 0;
        for (RawBus& c : conns) {
            for (uint32_t own = 0; own < kEach; done++, own++) {
                dmbus_message_t* msg;
                while ((msg = c.next(60000)) && dmbus_message_type(msg) != dmbus_msg_done)
                    dmbus_message_destroy(msg);
                if (!msg)
                    break;
                dmbus_message_destroy(msg);
            }
        }
        sayLine(out, "done " + std::to_string(done));
        return 0;
    }));
    ASSERT_EQ(reader.readLine(60000), "SENT");
    ASSERT_TRUE(waitLog("bytes of answers from big unread: its requests there wait until they are read"))
        << ::testing::PrintToString(linesOf(host, 20));
    // One waits at least: it reaches the host only once the answers are read.
    const std::string forwarded = "REQ get Big uid=65534";
    EXPECT_LT(countOf(::testing::PrintToString(linesOf(host, 20)), forwarded), size_t(kConns * kEach));
    cmd.say("read");
    EXPECT_EQ(reader.readLine(120000), "done " + std::to_string(kConns * kEach));
    EXPECT_EQ(countOf(::testing::PrintToString(linesOf(host, 20)), forwarded), size_t(kConns * kEach));
}

// A user whose requests wait in the router has at most 1 MiB of them
// waiting: past it none of its connections is read until some went on.
TEST_F(RouterFairness, WaitingRequestsOfOneUserAreBounded)
{
    Proc& host = startServer("app", {"Alpha"}, {}, {"--quiet"});
    request_t* set = request_create_setObject("Alpha", 0);
    variant_t v{};
    std::string value(64 * 1024, 'v');
    variant_setChar(&v, value.c_str());
    request_addParameter(set, "P1", &v);
    variant_cleanup(&v);
    std::string big = frameOf(set);
    std::string get = frameOf(request_create_getObject("Alpha", 0, 0));
    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    struct Continued {
        pid_t pid;
        ~Continued() { ::kill(pid, SIGCONT); }
    } continued{host.pid};
    // Forty sets of 64 KiB on one connection (its sending blocks once the
    // router stops reading it).
    UserChild sets(kNobody);
    ASSERT_TRUE(sets.start([&](int out) {
        std::string all;
        for (uint32_t i = 1; i <= 40; i++)
            all += withId(big, i);
        int fd = connectTo(sock_);
        sayLine(out, "SENDING");
        if (fd < 0 || !sendAll(fd, all))
            return 1;
        for (;;)
            ::pause();
    }));
    ASSERT_EQ(sets.readLine(60000), "SENDING");
    // Two go to the stopped host, 1 MiB waits, the rest stay unread.
    ASSERT_TRUE(waitLog("uid 65534 has "));
    ASSERT_TRUE(waitLog("bytes of requests waiting: its connections are not read"));
    // The same user's get on another connection is not read either, while
    // root's request after it is answered.
    UserChild other(kNobody);
    ASSERT_TRUE(other.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_) || !conn.send(withId(get, 100)))
            return 1;
        sayLine(out, "SENT");
        sayLine(out, answered(conn, "") ? "ANSWERED" : "NOT ANSWERED");
        return 0;
    }));
    ASSERT_EQ(other.readLine(60000), "SENT");
    request_t* root = request_create_getObject("/", 0, 0);
    Result res = call(root);
    request_destroy(root);
    EXPECT_TRUE(res.done);
    std::string log = routerLog();
    EXPECT_EQ(countOf(log, "Request 2147483748 of pid " + std::to_string(other.pid)), 0u)
        << "the user's other connection was read";
    EXPECT_LE(countOf(log, "waits: uid 65534"), 17u);
    // The host goes on: so do the user's requests.
    ::kill(host.pid, SIGCONT);
    EXPECT_EQ(other.readLine(120000), "ANSWERED");
}
