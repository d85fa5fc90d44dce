// The router under peers that hoard memory, stall in a frame or take every
// descriptor: those peers go (or wait), the others are served.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr size_t KiB = 1024;
constexpr uid_t kNobody = 65534;

}  // namespace

class RouterLimits : public SysbusTest {
protected:
    // Whether the router still answers the test's own context.
    bool served()
    {
        request_t* req = request_create_getObject("/", 0, request_attr_slash_separator);
        Result res = call(req);
        request_destroy(req);
        return res.done && res.errors.empty();
    }
    // Whether a raw peer is answered: the root get, by hand.
    bool served(RawBus& raw)
    {
        request_t* req = request_create_getObject("/", 0, request_attr_slash_separator);
        std::string frame = captureFrame(ctx_, &loop_, req, dir_);
        request_destroy(req);
        if (frame.empty() || !raw.send(frame))
            return false;
        dmbus_message_t* msg = raw.next(10000);
        dmbus_message_destroy(msg);
        return msg != nullptr;
    }
};

class RouterBudget : public RouterLimits {
protected:
    RouterBudget() { routerArgs_ = {"--buffer-budget", "1"}; }
};

TEST_F(RouterBudget, TheBiggestHolderGoesAndTheOthersAreServed)
{
    startServer("appA", {"Alpha"});
    // Frames that never end, held in the router's input buffers.
    RawBus big, small;
    ASSERT_TRUE(big.connect(sock_));
    ASSERT_TRUE(small.connect(sock_));
    ASSERT_TRUE(big.send(requestHead(8u << 20) + std::string(600 * KiB, 'x')));
    ASSERT_TRUE(small.send(requestHead(8u << 20) + std::string(300 * KiB, 'x')));
    EXPECT_TRUE(served());
    EXPECT_EQ(countOf(routerLog(), "past the buffer budget"), 0u);

    // Past 1 MiB together: the one holding the most goes.
    ASSERT_TRUE(small.send(std::string(200 * KiB, 'x')));
    EXPECT_EQ(big.next(10000), nullptr);
    EXPECT_TRUE(big.closed());
    EXPECT_EQ(small.next(300), nullptr);
    EXPECT_FALSE(small.closed());
    EXPECT_EQ(countOf(routerLog(), "past the buffer budget"), 1u);

    request_t* req = request_create_getObject("Alpha", 0, 0);
    Result res = call(req);
    request_destroy(req);
    EXPECT_TRUE(res.done);
    EXPECT_EQ(res.objects, std::vector<std::string>{"Alpha"});
}

// Root's bytes are reserved: they come off the budget before the users
// share it, so a user past what root leaves pays, and root's connection,
// holding more than half the budget, stays. The user comes back after each
// closing: one line in 10 s names it, the rest are counted.
TEST_F(RouterBudget, RootsBytesAreReservedAndTheUserPastWhatTheyLeavePays)
{
    int mine = connectTo(sock_);
    ASSERT_GE(mine, 0);
    ASSERT_TRUE(sendAll(mine, requestHead(8u << 20) + std::string(700 * KiB, 'r')));

    // Nobody's frame: 400 KiB, past the 324 KiB that root's leave it; were
    // root's bytes a user's, root's would be the most over a share of 512.
    constexpr size_t kRounds = 20;
    auto start = std::chrono::steady_clock::now();
    UserChild user(kNobody);
    ASSERT_TRUE(user.start([&](int out) {
        for (size_t i = 0; i < kRounds; i++) {
            int fd = connectTo(sock_);
            if (fd < 0)
                return 1;
            sendAll(fd, requestHead(8u << 20) + std::string(400 * KiB, 'n'));  // it may be closed on the way
            char c;
            bool read = ::read(fd, &c, 1) > 0;
            ::close(fd);
            sayLine(out, read ? "READ" : "CLOSED");
        }
        return 0;
    }));
    ASSERT_TRUE(waitLog("past the buffer budget"));
    std::string log = routerLog();
    ASSERT_EQ(countOf(log, "as its uid 0"), 0u) << log;
    ASSERT_EQ(countOf(log, "as its uid 65534 holds"), 1u) << log;
    for (size_t i = 0; i < kRounds; i++)
        ASSERT_EQ(user.readLine(60000), "CLOSED") << "round " << i;
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

    // The walk is over: root's connection is open, its frame still held.
    char c;
    ssize_t n = ::recv(mine, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "root's connection was closed";
    ::close(mine);
    EXPECT_TRUE(served());

    // One line in each 10 s however loaded the machine; the rest said in
    // one line as the interval ends, at the latest as the router stops.
    EXPECT_EQ(stopRouter(), 0);
    log = routerLog();
    size_t full = countOf(log, "as its uid 65534 holds");
    EXPECT_LE(full, size_t(1 + seconds / 10)) << log;
    size_t counted = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("uid 65534: ");
        if (at != std::string::npos && line.find(" more peers closed past the buffer budget") != std::string::npos)
            counted += std::stoul(line.substr(at + 11));
    }
    EXPECT_EQ(full + counted, kRounds) << log;
}

class RouterFrameTimeout : public RouterLimits {
protected:
    RouterFrameTimeout() { routerArgs_ = {"--frame-timeout", "300"}; }
};

TEST_F(RouterFrameTimeout, AStalledFrameEndsItsPeerAndIdlePeersStay)
{
    RawBus idle, stalled;
    ASSERT_TRUE(idle.connect(sock_));
    ASSERT_TRUE(stalled.connect(sock_));
    ASSERT_TRUE(stalled.send(requestHead(100).substr(0, 10)));
    EXPECT_EQ(stalled.next(10000), nullptr);
    EXPECT_TRUE(stalled.closed());
    EXPECT_EQ(countOf(routerLog(), "did not complete a frame"), 1u);

    // Twice the timeout later the idle peer is still connected and served.
    EXPECT_EQ(idle.next(600), nullptr);
    EXPECT_FALSE(idle.closed());
    EXPECT_TRUE(served(idle));
    EXPECT_TRUE(served());
}

class RouterDescriptors : public RouterLimits {
protected:
    // A soft limit below the hard one, both small.
    RouterDescriptors() { routerWrap_ = {"/usr/bin/prlimit", "--nofile=32:64"}; }
};

TEST_F(RouterDescriptors, RaisesItsLimitWarnsOnceWhenOutAndAcceptsAgain)
{
    std::ifstream limits("/proc/" + std::to_string(router_.pid) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "64");
    EXPECT_EQ(hard, "64");

    // The paths taken while it is out of descriptors run once before: the
    // sanitizers' first look at a type needs a descriptor of its own.
    EXPECT_TRUE(served());
    {
        RawBus once;
        ASSERT_TRUE(once.connect(sock_));
    }

    // More clients than descriptors: the last ones wait in the backlog.
    std::vector<std::unique_ptr<RawBus>> crowd;
    for (int i = 0; i < 80; i++) {
        crowd.push_back(std::make_unique<RawBus>());
        ASSERT_TRUE(crowd.back()->connect(sock_)) << i;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countOf(routerLog(), "Out of descriptors") == 0 && std::chrono::steady_clock::now() < deadline)
        pump(20);
    EXPECT_TRUE(served());  // the peers it has are served meanwhile
    EXPECT_EQ(countOf(routerLog(), "Out of descriptors"), 1u);

    crowd.clear();
    RawBus late;
    ASSERT_TRUE(late.connect(sock_));
    EXPECT_TRUE(served(late));
    EXPECT_TRUE(served());
}
