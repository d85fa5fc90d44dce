// Limits per user, not per connection: many connections of one user share
// one window at a host, so another user's gets are answered meanwhile; a
// user past its connections is refused, named; a flood of changes from one
// user is merged for another user's subscriber that lags, which ends with
// the host's last values; near the descriptor limit a user gets in up to
// its share of what is left, and no further.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kNobody = 65534;

// A subscriber of root's own, in a second context whose connection the test
// reads only when it pumps it: until then its notifications wait.
struct Subscriber {
    struct Note {
        std::string newValue;
        uint32_t merged = 1;
    };
    dmbus_t* ctx = nullptr;
    llist_t loop{};
    peer_info_t* bus = nullptr;
    request_t* req = nullptr;
    bool done = false;
    bool cancelled = false;
    std::vector<Note> notes;

    ~Subscriber()
    {
        if (req)
            request_destroy(req);
        if (ctx) {
            llist_cleanup(&loop);
            dmbus_destroy(ctx);
        }
    }
    static bool onReply(request_t* r, dmbus_t*, peer_info_t*, void* data)
    {
        auto* self = static_cast<Subscriber*>(data);
        for (reply_item_t* it = reply_firstItem(request_reply(r)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) != reply_type_notification)
                continue;
            notification_t* n = reply_item_notification(it);
            Note note;
            if (notification_parameter_t* p = notification_getParameter(n, "newValue")) {
                char* text = notification_parameter_value(p);
                note.newValue = text ? text : "";
                std::free(text);
            }
            if (notification_parameter_t* p = notification_getParameter(n, "merged"))
                note.merged = variant_uint32(notification_parameter_variant(p));
            self->notes.push_back(note);
        }
        return true;
    }
    static bool onDone(request_t*, dmbus_t*, peer_info_t*, void* data)
    {
        static_cast<Subscriber*>(data)->done = true;
        return true;
    }
    static void onCancel(request_t*, void* data) { static_cast<Subscriber*>(data)->cancelled = true; }

    bool subscribe(const std::string& sock, const char* path)
    {
        ctx = dmbus_create("subscriber", 0, nullptr);
        if (!ctx)
            return false;
        llist_initialize(&loop);
        llist_append(&loop, connection_getIterator(dmbus_connection(ctx)));
        bus = connection_connectToIPC(dmbus_connection(ctx), sock.c_str());
        req = request_create_getObject(path, 0, request_notify_value_changed | request_notify_only);
        request_setData(req, this);
        request_setReplyHandler(req, onReply);
        request_setDoneHandler(req, onDone);
        request_setCancelHandler(req, onCancel);
        return bus && dmbus_sendRequest(ctx, bus, req) && pumpUntil([this] { return done; });
    }
    // Reads what came; true once cond holds (a safety bound of a minute).
    template <typename Cond>
    bool pumpUntil(Cond cond)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond() && !cancelled && std::chrono::steady_clock::now() < deadline)
            if (connection_waitForEvents_r(&loop, 20, nullptr, nullptr) >= 0)
                connection_handleEvents_r(&loop, nullptr, nullptr);
        return cond();
    }
    // Reads what comes within ms.
    void pumpOnce(int ms)
    {
        if (connection_waitForEvents_r(&loop, ms, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&loop, nullptr, nullptr);
    }
};

}  // namespace

class RouterUsers : public SysbusTest {
protected:
    static constexpr int kConnections = 200;
    RouterUsers() { routerArgs_ = {"--user-connections", std::to_string(kConnections)}; }
};

TEST_F(RouterUsers, OneUsersConnectionsShareAWindowAtTheHostAndAnotherUserIsAnswered)
{
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "1000"});
    std::string frame = frameOf(request_create_getObject("Big", 0xFFFFFFFF, 0));
    ASSERT_FALSE(frame.empty());
    std::string pipeline;
    for (uint32_t i = 1; i <= 32; i++)
        pipeline += withId(frame, i);

    // One connection more than a user may have, each pipelining 32 gets of
    // the whole tree (about 100 KB each) and never reading.
    UserChild attacker;
    ASSERT_TRUE(attacker.start([&](int out) {
        std::vector<int> fds;
        for (int i = 0; i <= kConnections; i++) {
            int fd = connectTo(sock_);
            if (fd < 0)
                return 1;
            fds.push_back(fd);
            sendAll(fd, pipeline);  // the refused one may be closed already
        }
        if (::write(out, "READY\n", 6) != 6)
            return 1;
        for (;;)
            ::pause();
    }));
    ASSERT_EQ(attacker.readLine(60000), "READY");
    std::string who = "pid " + std::to_string(attacker.pid) + " uid " + std::to_string(kNobody);
    ASSERT_TRUE(waitLog("Client " + who + " refused: its user has " + std::to_string(kConnections) + " connections"));
    ASSERT_TRUE(waitLog("Peer connected: uid 65534", kConnections + 1));
    // Its requests wait in the router once its share of the host is full.
    ASSERT_TRUE(waitLog("waits: uid 65534"));

    // Root's small get of the same host goes to the host at once, behind only
    // the requests of the other user's share (2) there. The host is stopped
    // while it is sent, so that what it has queued by then is what it
    // handles before it.
    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    size_t mark = linesOf(host, 200).size();
    request_t* small = request_create_getObject("Big", 0, 0);
    Result res;
    ASSERT_TRUE(start(small, &res));
    // The router has it, and forwards it in the same pass.
    EXPECT_TRUE(waitLog("of pid " + std::to_string(::getpid()) + ": type 1, path \"Big\""));
    ::kill(host.pid, SIGCONT);
    EXPECT_TRUE(pumpUntil(res.done, 60000));
    request_destroy(small);
    EXPECT_EQ(res.objects, std::vector<std::string>{"Big"});
    EXPECT_NE(waitLine(host, "REQ get Big uid=0 "), "");
    const std::vector<std::string>& lines = host.lines;
    size_t before = 0;
    bool reached = false;
    for (size_t i = mark; i < lines.size(); i++) {
        if (lines[i].rfind("REQ get Big uid=0 ", 0) == 0) {
            reached = true;
            break;
        }
        before += lines[i].find(" uid=65534 ") != std::string::npos;
    }
    EXPECT_TRUE(reached);
    EXPECT_LE(before, 2u) << "the host had more of the other user's requests queued ahead of root's";

    // An honest whole-tree get is answered in full meanwhile.
    request_t* tree = request_create_getObject("Big", 0xFFFFFFFF, 0);
    res = call(tree, 60000);
    request_destroy(tree);
    EXPECT_TRUE(res.done);
    EXPECT_GT(res.objects.size(), 1000u);
}

// A subscriber that reads nothing while the flood lasts, and one that reads
// all along.
class RouterFlood : public RouterUsers, public testing::WithParamInterface<bool> {};

TEST_P(RouterFlood, AnotherUsersFloodOfChangesLeavesASubscriberThatEndsWithTheLastValue)
{
    const bool lags = GetParam();
    startServer("flood", {"Flood"}, {}, {"--quiet"});
    Subscriber sub;
    ASSERT_TRUE(sub.subscribe(sock_, "Flood"));

    // Sets of P1 to v00001 ... v04000 from another user, pipelined.
    constexpr int kSets = 4000;
    request_t* set = request_create_setObject("Flood", 0);
    variant_t v{};
    variant_setChar(&v, "v00000");
    request_addParameter(set, "P1", &v);
    variant_cleanup(&v);
    std::string frame = frameOf(set);
    size_t at = frame.find("v00000");
    ASSERT_NE(at, std::string::npos);
    std::string flood;
    for (int i = 1; i <= kSets; i++) {
        char value[8];
        std::snprintf(value, sizeof value, "v%05d", i);
        std::string f = withId(frame, uint32_t(i));
        f.replace(at, 6, value);
        flood += f;
    }
    UserChild flooder;
    ASSERT_TRUE(flooder.start([&](int) {
        int fd = connectTo(sock_);
        if (fd < 0 || !sendAll(fd, flood))
            return 1;
        // Until every set is done.
        std::string in;
        int dones = 0;
        char chunk[65536];
        while (dones < kSets) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return 2;
            in.append(chunk, size_t(n));
            for (;;) {
                dmbus_message_t* msg = nullptr;
                long used = dmbus_message_parse(in.data(), in.size(), &msg);
                if (used <= 0)
                    break;
                dones += dmbus_message_type(msg) == dmbus_msg_done;
                dmbus_message_destroy(msg);
                in.erase(0, size_t(used));
            }
        }
        return 0;
    }));
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!flooder.ended(&status, 0) && std::chrono::steady_clock::now() < deadline) {
        pump(lags ? 20 : 1);
        if (!lags)
            sub.pumpOnce(20);
    }
    ASSERT_EQ(status, 0) << "the flood was not answered";
    if (lags) {
        EXPECT_TRUE(waitLog("Client pid " + std::to_string(::getpid()) + " uid 0 lags behind its notifications"));
    }

    // It reads (on): it is still subscribed, and ends with the last value.
    EXPECT_TRUE(sub.pumpUntil([&] { return !sub.notes.empty() && sub.notes.back().newValue == "v04000"; }))
        << (sub.notes.empty() ? std::string("no notification") : sub.notes.back().newValue);
    EXPECT_FALSE(sub.cancelled);
    uint32_t stoodFor = 0, mergedOnes = 0;
    for (const auto& n : sub.notes) {
        stoodFor += n.merged;
        mergedOnes += n.merged > 1;
    }
    if (lags) {
        EXPECT_LT(sub.notes.size(), size_t(kSets));
        EXPECT_GT(mergedOnes, 0u);
    }
    EXPECT_EQ(stoodFor, uint32_t(kSets)) << "every change is counted in what arrived";
}

INSTANTIATE_TEST_SUITE_P(Subscribers, RouterFlood, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "lagging" : "reading"; });

// The descriptor reserve divides what is left among the users: a user below
// its share gets in (one of the user holding the most giving way) up to its
// share exactly, and is refused at it.
class RouterDescriptorShare : public SysbusTest {
protected:
    RouterDescriptorShare() { routerWrap_ = {"/usr/bin/prlimit", "--nofile=64:64"}; }
};

TEST_F(RouterDescriptorShare, AUserGetsInUpToItsShareAndIsRefusedAtIt)
{
    constexpr uid_t kOther = 60002;
    std::string get = frameOf(request_create_getObject("/", 0, request_attr_slash_separator));
    ASSERT_FALSE(get.empty());
    // Each user's process opens connections, each answered, until one is
    // refused, says how many it holds and keeps them until told.
    auto filler = [&](Commands& cmd) {
        return [&](int out) {
            std::vector<std::unique_ptr<RawBus>> conns;
            for (int i = 0; i < 200; i++) {
                auto conn = std::make_unique<RawBus>();
                dmbus_message_t* msg = nullptr;
                if (!conn->connect(sock_) || !conn->send(get) || !(msg = conn->next(60000)))
                    break;
                dmbus_message_destroy(msg);
                conns.push_back(std::move(conn));
            }
            sayLine(out, "HELD " + std::to_string(conns.size()));
            cmd.next();
            return 0;
        };
    };
    Commands holderCmd, otherCmd;
    UserChild holder(kNobody), other(kOther);
    ASSERT_TRUE(holder.start(filler(holderCmd)));
    std::string line = holder.readLine(120000);
    ASSERT_EQ(line.rfind("HELD ", 0), 0u) << line;
    ASSERT_GT(std::stoul(line.substr(5)), 16u);

    ASSERT_TRUE(other.start(filler(otherCmd)));
    line = other.readLine(120000);
    ASSERT_EQ(line.rfind("HELD ", 0), 0u) << line;
    size_t got = std::stoul(line.substr(5));
    std::smatch m;
    std::string log = routerLog();
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("uid 60002 refused: [0-9]+ of the router's [0-9]+ descriptors are in use, "
                                             "and its user has ([0-9]+) connections, its share being ([0-9]+)")))
        << log;
    EXPECT_EQ(m[1], m[2]) << "refused other than at its share";
    EXPECT_EQ(std::to_string(got), m[1].str());
    EXPECT_GE(got, 2u);
    EXPECT_GE(countOf(log, "uid 65534 closed: "), 1u);
    holderCmd.say("END");
    otherCmd.say("END");
}
