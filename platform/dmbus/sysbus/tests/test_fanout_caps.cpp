// The caps of the merged subscriptions' logs, in a router of this process:
// the test is the host, and hands the router its notifications between two
// passes of the loop, so that nothing of a log goes out in slices before
// the test looks. A pass sends at most 512 notifications however much its
// routes are owed, users with routes owed taking turns; a route that falls
// behind ends with the last value. One log past 256 KiB goes out at once, counting the
// entry just made or grown; past 8 MiB over all logs, the logs of the user
// holding the most go out at once, whoever's entry passed the total, and
// another user's log waits for its slices. While a host's logs are past
// 64 KiB, users' changes to it wait; gets and root's changes go on, root's
// changes other than sets only while all logs are within 6 MiB.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dmbus/dm/frame.h>
#include <dmbus/dm/message.h>
#include <dmbus/sl/connection.h>
#include <dmbus/utils/variant.h>

#include "body.h"
#include "router.h"

namespace wire = dmbus::wire;

namespace {

constexpr size_t kLogCap = size_t(256) << 10;
constexpr size_t kTotalCap = size_t(8) << 20;
constexpr uint32_t kValueChanged = 0x40;  // a subscription's notification bit
constexpr uint32_t kPlainDepth = 7777;    // the plain requests the host records
constexpr uint32_t kSet = 2;               // request types that change the model
constexpr uint32_t kAdd = 3;
constexpr uint32_t kNotifyOnly = 0x400;   // no initial objects

std::string frameOf(wire::Writer& w, int type, uint32_t id, uint32_t flags = 0, uint32_t uid = 0)
{
    wire::Header h;
    h.type = uint8_t(type);
    h.id = id;
    h.flags = uint16_t(flags);
    h.uid = uid;
    h.pid = uint32_t(::getpid());
    return std::string(w.finish(h));
}

void putString(wire::Writer& w, const std::string& text)
{
    variant_t v{};
    variant_setChar(&v, text.c_str());
    w.variant(&v);
    variant_cleanup(&v);
}

// The host's announcement of Fan.
std::string announcement()
{
    wire::Writer w;
    w.arr(4);
    w.u(wire::kNotifyApplicationStarted);
    w.s("fanhost");
    w.s("");
    w.arr(1);
    w.arr(2);
    w.s("Object");
    putString(w, "Fan");
    return frameOf(w, dmbus_msg_notification, 0);
}

// A subscription to Fan's value changes made for uid; depth tells
// distinct ones apart. With no attributes, a plain request of that type.
std::string subscription(uint32_t id, uint32_t uid, uint32_t depth, uint32_t attrs = kValueChanged | kNotifyOnly,
                         uint32_t type = wire::kRequestGet)
{
    wire::Writer w;
    w.arr(10);
    w.u(type);
    w.s("Fan");
    w.u(depth);
    w.u(attrs);
    w.s("");
    w.s("");
    w.u(0);
    w.s("");
    w.s("");
    w.arr(0);
    return frameOf(w, dmbus_msg_request, 0x80000000u | id, uid ? DMBUS_WIRE_FLAG_ON_BEHALF : 0, uid);
}

// The host's notification, under the id of the subscription at the host,
// that Fan.<param> changed from old to value.
std::string valueChange(uint32_t id, const std::string& param, const std::string& value, const std::string& old = "")
{
    wire::Writer w;
    w.u(0);
    w.arr(2);
    w.u(wire::kItemNotification);
    w.arr(4);
    w.u(1);
    w.s(param);
    w.s("Fan");
    w.arr(2);
    w.arr(2);
    w.s("newValue");
    putString(w, value);
    w.arr(2);
    w.s("oldValue");
    putString(w, old);
    return frameOf(w, dmbus_msg_reply, id);
}

// A value change as a route heard it.
struct Heard final : wire::Sink {
    std::string param, value, old;
    uint32_t merged = 1;
    bool values() const override { return true; }
    bool notification(uint32_t, std::string_view name, std::string_view) override
    {
        param = name;
        return true;
    }
    bool notificationParameter(std::string_view name, variant_t* v) override
    {
        char* text = v ? variant_char(v) : nullptr;
        std::string got = text ? text : "";
        std::free(text);
        if (name == "newValue")
            value = got;
        else if (name == "oldValue")
            old = got;
        else if (name == "merged")
            merged = uint32_t(std::strtoul(got.c_str(), nullptr, 10));
        return true;
    }
};

// What one route heard of the parameter Value, whose changes count up by
// one: the last value, and the first notification that does not follow
// on from the one before (its old value) or stands for another count of
// changes than it spans.
struct Counted {
    std::string last = "0";
    std::string fault;
    void take(const Heard& h)
    {
        if (h.param != "Value")
            return;
        unsigned long from = std::strtoul(h.old.c_str(), nullptr, 10);
        unsigned long to = std::strtoul(h.value.c_str(), nullptr, 10);
        if (fault.empty() && (h.old != last || to - from != h.merged))
            fault = "heard " + h.old + " -> " + h.value + " merged " + std::to_string(h.merged) + " after " + last;
        last = h.value;
    }
};

std::string doneFrame(uint32_t id)
{
    wire::Writer w;
    return frameOf(w, dmbus_msg_done, id);
}

// A socket to the router, read without blocking.
struct Peer {
    int fd = -1;
    std::string in;
    bool held = false;  // pass() leaves it unread
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    explicit Peer(const std::string& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Peer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const std::string& frame) const { return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size()); }
    // The messages that came (the caller destroys them).
    std::vector<dmbus_message_t*> take()
    {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            in.append(chunk, size_t(n));
        std::vector<dmbus_message_t*> out;
        size_t at = 0;
        for (;;) {
            dmbus_message_t* m = nullptr;
            long used = dmbus_message_parse(in.data() + at, in.size() - at, &m);
            if (used <= 0)
                break;
            out.push_back(m);
            at += size_t(used);
        }
        in.erase(0, at);
        return out;
    }
};

class FanOutCaps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(connection_initLibrary());
        char tmpl[] = "/tmp/fanout-caps-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/sys";
        con_ = connection_create();
        ASSERT_NE(con_, nullptr);
        llist_initialize(&list_);
        llist_append(&list_, connection_getIterator(con_));
        router_ = std::make_unique<sysbus::Router>(con_);
        ASSERT_TRUE(router_->attach());
        ASSERT_NE(router_->listen(path_.c_str()), nullptr);
        host_ = std::make_unique<Peer>(path_);
        ASSERT_GE(host_->fd, 0);
        ASSERT_TRUE(host_->send(announcement()));
        ASSERT_TRUE(until([&] { return router_->registry().find("Fan") != nullptr; }));
    }
    void TearDown() override
    {
        clients_.clear();
        host_.reset();
        router_.reset();
        if (con_)
            connection_destroy(con_);
        llist_cleanup(&list_);
        connection_exitLibrary();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // One pass of the router; the host answers every request it was
    // forwarded with a done, and records the subscriptions' ids.
    void pass()
    {
        connection_waitForEvents_r(&list_, 10, nullptr, nullptr);
        connection_handleEvents_r(&list_, nullptr, nullptr);
        for (dmbus_message_t* m : host_->take()) {
            wire::RequestHead head;
            if (dmbus_message_type(m) == dmbus_msg_request && wire::requestHead(m, head)) {
                if (head.attrs & wire::kNotifyAll)
                    legs_[{dmbus_message_uid(m), head.depth}] = dmbus_message_id(m);
                else if (head.depth == kPlainDepth)
                    plain_.push_back({head.type, dmbus_message_uid(m)});
                host_->send(doneFrame(dmbus_message_id(m)));
            }
            dmbus_message_destroy(m);
        }
        for (auto& c : clients_)
            for (dmbus_message_t* m : c->held ? std::vector<dmbus_message_t*>{} : c->take()) {
                if (dmbus_message_type(m) == dmbus_msg_done) {
                    dones_++;
                } else if (dmbus_message_type(m) == dmbus_msg_reply) {
                    notes_[dmbus_message_id(m)]++;
                    heardAll_++;
                    wire::Reader r = wire::bodyReader(m);
                    Heard h;
                    uint32_t code = 0;
                    if (r.u32(code) && wire::readItems(r, h))
                        counted_[dmbus_message_id(m)].take(h);
                }
                dmbus_message_destroy(m);
            }
    }
    template <typename Cond>
    bool until(Cond cond)
    {
        for (int k = 0; k < 3000 && !cond(); k++)
            pass();
        return cond();
    }
    // Passes until the logs are empty and the clients read nothing more:
    // every route had what it is owed.
    void settle()
    {
        ASSERT_TRUE(until([&] { return router_->fanoutBytes() == 0; }));
        for (int quiet = 0; quiet < 3;) {
            size_t before = heardAll_;
            pass();
            quiet = heardAll_ == before ? quiet + 1 : 0;
        }
    }

    // `groups` distinct subscriptions of uid with `routes` identical
    // subscribers each, on `conns` connections of their own; the ids of
    // the routes of each group, when all are answered.
    std::vector<std::vector<uint32_t>> subscribe(uint32_t uid, uint32_t firstDepth, int groups, int routes, int conns)
    {
        std::vector<Peer*> mine;
        for (int c = 0; c < conns; c++) {
            clients_.push_back(std::make_unique<Peer>(path_));
            mine.push_back(clients_.back().get());
        }
        std::vector<std::vector<uint32_t>> ids(static_cast<size_t>(groups));
        size_t want = dones_;
        for (int g = 0; g < groups; g++)
            for (int r = 0; r < routes; r++) {
                uint32_t id = ++nextId_;
                ids[size_t(g)].push_back(0x80000000u | id);
                mine[size_t(g * routes + r) % mine.size()]->send(subscription(id, uid, firstDepth + uint32_t(g)));
                want++;
                // Each connection has at most 32 requests under way.
                if (want % 16 == 0) {
                    EXPECT_TRUE(until([&] { return dones_ >= want; }));
                }
            }
        EXPECT_TRUE(until([&] { return dones_ >= want; }));
        return ids;
    }
    // The host's notification for the group of uid's subscription at
    // depth, handed to the router as it came, without a pass.
    void notify(uint32_t uid, uint32_t depth, const std::string& param, size_t bytes, char fill = 'v')
    {
        notifyValue(uid, depth, param, std::string(bytes, fill));
    }
    void notifyValue(uint32_t uid, uint32_t depth, const std::string& param, const std::string& value,
                     const std::string& old = "")
    {
        auto leg = legs_.find({uid, depth});
        ASSERT_NE(leg, legs_.end());
        std::string frame = valueChange(leg->second, param, value, old);
        dmbus_message_t* m = nullptr;
        ASSERT_GT(dmbus_message_parse(frame.data(), frame.size(), &m), 0);
        sysbus::PeerState* host = router_->registry().find("Fan");
        ASSERT_NE(host, nullptr);
        router_->message(host->peer, m);
        dmbus_message_destroy(m);
    }
    // Notifications that reached the routes given.
    size_t heard(const std::vector<uint32_t>& ids)
    {
        size_t n = 0;
        for (uint32_t id : ids)
            n += notes_[id];
        return n;
    }

    std::string dir_, path_;
    connection_info_t* con_ = nullptr;
    llist_t list_;
    std::unique_ptr<sysbus::Router> router_;
    std::unique_ptr<Peer> host_;
    std::vector<std::unique_ptr<Peer>> clients_;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> legs_;  // (uid, depth) -> id at the host
    std::map<uint32_t, size_t> notes_;
    size_t heardAll_ = 0;
    std::map<uint32_t, Counted> counted_;  // by route
    std::vector<std::pair<uint32_t, uint32_t>> plain_;  // type and user of the plain requests the host was sent
    size_t dones_ = 0;
    uint32_t nextId_ = 0;
};

constexpr uint32_t kUserA = 3001, kUserB = 3002;
// Five identical subscribers: more than the router sends to at once.
constexpr int kRoutes = 5;

}  // namespace

// Entries of distinct parameters fill one log up to its cap and wait for
// their slices; the entry that takes it past goes out with the others at
// once, to every route.
TEST_F(FanOutCaps, OneLogGoesOutAtOncePastItsCap)
{
    auto ids = subscribe(kUserA, 0, 1, kRoutes, 1);
    size_t held = 0;
    int params = 0;
    // 60 KiB entries, then one sized to take the log within two pages of
    // its cap (a frame's block is whole pages).
    for (bool last = false; !last;) {
        size_t room = kLogCap - held;
        last = room <= 70000;
        notify(kUserA, 0, "P" + std::to_string(params++), last ? room - 6000 : 60000);
        size_t now = router_->fanoutBytesOf(kUserA);
        ASSERT_GT(now, held) << "entry " << params << " went out below the cap";
        ASSERT_LE(now, kLogCap);
        held = now;
    }
    EXPECT_GE(held, kLogCap - 8192) << "not at the cap";
    EXPECT_EQ(heard(ids[0]), 0u);
    // One more byte than room: past the cap, sent at once with the rest.
    notify(kUserA, 0, "P" + std::to_string(params++), kLogCap - held + 1);
    EXPECT_EQ(router_->fanoutBytesOf(kUserA), 0u);
    EXPECT_EQ(router_->fanoutBytes(), 0u);
    EXPECT_TRUE(until([&] { return heard(ids[0]) == size_t(kRoutes * params); }));
}

// A value change sent to no route yet is replaced by the next one of its
// parameter; a larger value so merged counts against the cap as a new
// entry does.
TEST_F(FanOutCaps, AMergedValueCountsAgainstTheCap)
{
    auto ids = subscribe(kUserA, 0, 1, kRoutes, 1);
    notify(kUserA, 0, "Text", 60000, 'a');
    size_t small = router_->fanoutBytesOf(kUserA);
    ASSERT_GT(small, 60000u);
    notify(kUserA, 0, "Text", 100000, 'b');
    EXPECT_GT(router_->fanoutBytesOf(kUserA), small + 39000) << "merged in place";
    notify(kUserA, 0, "Text", kLogCap, 'c');
    EXPECT_EQ(router_->fanoutBytesOf(kUserA), 0u) << "a merged entry past the cap was kept";
    // Each route heard the one value, standing for the three changes.
    EXPECT_TRUE(until([&] { return heard(ids[0]) == size_t(kRoutes); }));
    for (int k = 0; k < 5; k++)
        pass();
    EXPECT_EQ(heard(ids[0]), size_t(kRoutes));
}

// Past the total, the user holding the most pays: all its logs go out at
// once, whether its own entry or another user's passed the total; the
// other user, within its share, keeps its log for the slices, and its
// routes get it then.
TEST_F(FanOutCaps, PastTheTotalTheUserHoldingTheMostPays)
{
    constexpr int kGroupsA = 41;
    constexpr size_t kEntry = 200 << 10;
    struct Case {
        const char* name;
        bool otherFirst;  // B's entry before A's: A's own entry passes the total
    };
    for (const Case& c : {Case{"another's entry passes the total", false}, Case{"its own entry does", true}}) {
        SCOPED_TRACE(c.name);
        uint32_t base = c.otherFirst ? 100 : 0;
        auto a = subscribe(kUserA, base, kGroupsA, kRoutes, 8);
        auto b = subscribe(kUserB, base, 1, kRoutes, 1);
        size_t heardA = 0, heardB = heard(b[0]);
        for (const auto& g : a)
            heardA += heard(g);
        if (c.otherFirst)
            notify(kUserB, base, "Text", kEntry);
        size_t held = router_->fanoutBytesOf(kUserB);
        int sent = 0;
        for (int g = 0; g < kGroupsA && router_->fanoutBytesOf(kUserA) + held + kEntry < kTotalCap; g++, sent++)
            notify(kUserA, base + uint32_t(g), "Text", kEntry);
        ASSERT_GT(router_->fanoutBytesOf(kUserA), router_->fanoutBytesOf(kUserB));
        ASSERT_LE(router_->fanoutBytes(), kTotalCap) << "past the total before the test passed it";
        // The entry that passes the total.
        if (c.otherFirst)
            notify(kUserA, base + uint32_t(sent++), "Text", kEntry);
        else
            notify(kUserB, base, "Text", kEntry);
        EXPECT_EQ(router_->fanoutBytesOf(kUserA), 0u) << "the user holding the most kept its logs";
        EXPECT_GT(router_->fanoutBytesOf(kUserB), kEntry) << "the user within its share lost its slices";
        EXPECT_EQ(router_->fanoutBytes(), router_->fanoutBytesOf(kUserB));
        // Every route hears its notification: A's sent, B's in slices.
        EXPECT_TRUE(until([&] {
            size_t n = 0;
            for (const auto& g : a)
                n += heard(g);
            return n == heardA + size_t(sent * kRoutes) && heard(b[0]) == heardB + size_t(kRoutes);
        }));
        EXPECT_EQ(router_->fanoutBytes(), 0u);
    }
}

// A host whose logs hold more than a round of changes has its users'
// changes wait until its fan-out caught up: the user that floods changes
// waits for what they cost the subscribers. Gets add nothing to the
// fan-out and go on, another user's as root's, and so do root's changes
// while all logs are short of their total.
TEST_F(FanOutCaps, UsersChangesWaitWhileTheirHostIsBehindItsFanOut)
{
    // More routes than one pass sends to: the round takes passes.
    constexpr int kMany = 500;
    auto a = subscribe(kUserA, 0, 1, kMany, 20);
    constexpr uint32_t kUserC = 3003;
    uint32_t rootUid = uint32_t(::geteuid());
    struct Case {
        const char* name;
        uint32_t uid;  // made for it (root: the connection's own)
        uint32_t type;
        bool waits;
    };
    const Case cases[] = {
        {"a user's set", kUserB, kSet, true},
        {"another user's get", kUserC, wire::kRequestGet, false},
        {"root's set", 0, kSet, false},
        {"root's addition", 0, kAdd, false},
        {"root's get", 0, wire::kRequestGet, false},
    };
    std::vector<std::unique_ptr<Peer>> peers;
    // Twenty entries for each of them: several passes' worth of sends.
    constexpr int kEntries = 20;
    for (int k = 0; k < kEntries; k++)
        notify(kUserA, 0, "P" + std::to_string(k), 4000);
    ASSERT_GT(router_->fanoutBytes(), size_t(64) << 10);
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<Peer>(path_));
        ASSERT_GE(peers.back()->fd, 0);
        ASSERT_TRUE(peers.back()->send(subscription(1, c.uid, kPlainDepth, 0, c.type)));
    }
    auto got = [&](const Case& c) {
        std::pair<uint32_t, uint32_t> want{c.type, c.uid ? c.uid : rootUid};
        return std::find(plain_.begin(), plain_.end(), want) != plain_.end();
    };
    size_t going = 0;
    for (const Case& c : cases)
        going += c.waits ? 0 : 1;
    ASSERT_TRUE(until([&] { return plain_.size() >= going; }));
    EXPECT_GT(router_->fanoutBytes(), size_t(64) << 10) << "the fan-out caught up before the test looked";
    for (const Case& c : cases)
        EXPECT_EQ(got(c), !c.waits) << c.name;
    // Once the routes had them, the user's change goes on.
    ASSERT_TRUE(until([&] { return plain_.size() == std::size(cases); }));
    EXPECT_LE(router_->fanoutBytes(), size_t(64) << 10) << "a change went on before the fan-out caught up";
    for (const Case& c : cases)
        EXPECT_TRUE(got(c)) << c.name;
    EXPECT_TRUE(until([&] { return heard(a[0]) == size_t(kEntries * kMany); }));
}

// Near the total, root's changes to a host behind wait too, so that what
// requests cause cannot take the logs to the total, where a user's logs
// would go out at once: its additions past three quarters of the total,
// its sets (which merge in the logs) past seven eighths; its gets go on.
// Once the logs are back within the mark, the change goes on, and every
// route had its notifications.
TEST_F(FanOutCaps, NearTheTotalRootsChangesWaitToo)
{
    // Sixteen users of two groups each, whose logs hold as many entries as
    // the case says: with users in turn, a group's round takes passes, and
    // the logs shrink only then.
    constexpr int kUsers = 16, kGroups = 2;
    constexpr size_t kEntry = 16 << 10;
    constexpr size_t kAddMark = kTotalCap / 4 * 3, kSetMark = kTotalCap / 8 * 7;
    struct Case {
        int entries;
        bool setWaits;
    };
    uint32_t rootUid = uint32_t(::geteuid());
    uint32_t firstUser = kUserA + 10, id = 0;
    for (const Case& c : {Case{13, false}, Case{15, true}}) {
        SCOPED_TRACE(c.entries);
        plain_.clear();
        std::vector<std::vector<uint32_t>> a;
        for (int u = 0; u < kUsers; u++)
            for (auto& ids : subscribe(firstUser + uint32_t(u), 0, kGroups, kRoutes, 1))
                a.push_back(std::move(ids));
        size_t heardBefore = 0;
        for (const auto& g : a)
            heardBefore += heard(g);
        int sent = 0;
        for (int k = 0; k < c.entries; k++)
            for (int u = 0; u < kUsers; u++)
                for (int g = 0; g < kGroups; g++, sent++)
                    notify(firstUser + uint32_t(u), uint32_t(g), "P" + std::to_string(k), kEntry);
        firstUser += kUsers;
        ASSERT_GT(router_->fanoutBytes(), c.setWaits ? kSetMark : kAddMark);
        ASSERT_LE(router_->fanoutBytes(), kTotalCap) << "the logs went out at once";
        const std::pair<uint32_t, uint32_t> rootAdd{kAdd, rootUid}, rootSet{kSet, rootUid},
            rootGet{wire::kRequestGet, rootUid};
        Peer root(path_);
        ASSERT_TRUE(root.send(subscription(++id, 0, kPlainDepth, 0, kAdd)));
        ASSERT_TRUE(root.send(subscription(++id, 0, kPlainDepth, 0, kSet)));
        ASSERT_TRUE(root.send(subscription(++id, 0, kPlainDepth, 0, wire::kRequestGet)));
        auto got = [&](const std::pair<uint32_t, uint32_t>& r) {
            return std::find(plain_.begin(), plain_.end(), r) != plain_.end();
        };
        ASSERT_TRUE(until([&] { return got(rootGet) && (c.setWaits || got(rootSet)); }));
        EXPECT_FALSE(got(rootAdd)) << "root's addition went on past the mark";
        EXPECT_EQ(got(rootSet), !c.setWaits);
        EXPECT_GT(router_->fanoutBytes(), c.setWaits ? kSetMark : kAddMark)
            << "the fan-out caught up before the test looked";
        // The logs only shrink now: each change goes on once they are
        // within its mark.
        ASSERT_TRUE(until([&] { return got(rootSet); }));
        EXPECT_LE(router_->fanoutBytes(), kSetMark) << "root's set went on while the logs were past the mark";
        ASSERT_TRUE(until([&] { return got(rootAdd); }));
        EXPECT_LE(router_->fanoutBytes(), kAddMark) << "root's addition went on while the logs were past the mark";
        EXPECT_TRUE(until([&] {
            size_t n = 0;
            for (const auto& g : a)
                n += heard(g);
            return n == heardBefore + size_t(sent * kRoutes);
        }));
    }
}

// Routes owed many entries each: a pass sends at most its 512, counting
// what goes to each route, and the routes get the rest in the passes
// after.
TEST_F(FanOutCaps, APassSendsAtMostItsSliceWhateverItsRoutesAreOwed)
{
    constexpr int kMany = 20, kParams = 200;
    auto ids = subscribe(kUserA, 0, 1, kMany, 2);
    for (int k = 0; k < kParams; k++)
        notify(kUserA, 0, "P" + std::to_string(k), 8);
    ASSERT_GT(router_->fanoutBytesOf(kUserA), 0u) << "the log went out at once";
    pass();
    EXPECT_LE(router_->fanoutPassMost(), 512u);
    EXPECT_LE(heard(ids[0]), 512u);
    EXPECT_TRUE(until([&] { return heard(ids[0]) == size_t(kMany * kParams); }));
    EXPECT_LE(router_->fanoutPassMost(), 512u);
    // The slice is used: the passes were full.
    EXPECT_EQ(router_->fanoutPassMost(), 512u);
}

// Two users whose routes are owed as much take turns within each pass:
// neither waits for the other's whole fan-out.
TEST_F(FanOutCaps, TwoUsersWithRoutesOwedTakeTurns)
{
    constexpr int kMany = 20, kParams = 150;
    constexpr size_t kOwed = size_t(kMany) * kParams;
    auto a = subscribe(kUserA, 0, 1, kMany, 2);
    auto b = subscribe(kUserB, 0, 1, kMany, 2);
    for (int k = 0; k < kParams; k++) {
        notify(kUserA, 0, "P" + std::to_string(k), 8);
        notify(kUserB, 0, "P" + std::to_string(k), 8);
    }
    ASSERT_GT(router_->fanoutBytesOf(kUserA), 0u);
    ASSERT_GT(router_->fanoutBytesOf(kUserB), 0u);
    // The first pass that sends anything sends to both, a turn of 32 each
    // in turn.
    ASSERT_TRUE(until([&] { return heard(a[0]) + heard(b[0]) > 0; }));
    EXPECT_GT(heard(a[0]), 0u) << "uid " << kUserA << " waited for " << kUserB;
    EXPECT_GT(heard(b[0]), 0u) << "uid " << kUserB << " waited for " << kUserA;
    EXPECT_LE(std::max(heard(a[0]), heard(b[0])) - std::min(heard(a[0]), heard(b[0])), 32u);
    ASSERT_TRUE(until([&] { return heard(a[0]) == kOwed || heard(b[0]) == kOwed; }));
    EXPECT_GT(std::min(heard(a[0]), heard(b[0])), kOwed - 2 * 512u) << "one user's routes were served first";
    EXPECT_TRUE(until([&] { return heard(a[0]) == kOwed && heard(b[0]) == kOwed; }));
}

// Routes that fall behind, owed several entries of one parameter among
// more than a turn of others: each ends with the last value, every
// notification following on from the one before and standing for the
// changes it spans (newest value, oldest old value, their count), however
// the turns cut its walk of the log.
TEST_F(FanOutCaps, ARouteThatFallsBehindEndsWithTheLastValue)
{
    constexpr int kMany = 20, kRounds = 30, kOthers = 40;
    auto ids = subscribe(kUserA, 0, 1, kMany, 3);
    int value = 0;
    for (int k = 0; k < kRounds; k++) {
        size_t before = router_->fanoutBytesOf(kUserA);
        // Two changes, merged in place unless a route had the first.
        for (int twice = 0; twice < 2; twice++, value++)
            notifyValue(kUserA, 0, "Value", std::to_string(value + 1), std::to_string(value));
        for (int j = 0; j < kOthers; j++)
            notify(kUserA, 0, "P" + std::to_string(k) + "_" + std::to_string(j), 8);
        size_t now = router_->fanoutBytesOf(kUserA);
        ASSERT_GT(now, before) << "the log went out at once";
        // Room for the next round below the log's cap: the routes stay
        // behind by about a round, more than a pass sends.
        ASSERT_TRUE(until([&] { return router_->fanoutBytesOf(kUserA) + (now - before) < kLogCap; }));
    }
    // The last change comes after all the others.
    notifyValue(kUserA, 0, "Value", std::to_string(value + 1), std::to_string(value));
    value++;
    settle();
    EXPECT_LE(router_->fanoutPassMost(), 512u);
    for (uint32_t id : ids[0]) {
        EXPECT_EQ(counted_[id].last, std::to_string(value)) << "route " << (id & 0x7fffffffu);
        EXPECT_EQ(counted_[id].fault, "") << "route " << (id & 0x7fffffffu);
    }
}

// A subscriber is closed when none of its answers leave for the stall
// time, not when fewer wait than when it got stuck: one that takes its
// notifications slowly while many more came after it stays, and hears
// them all. The test reads it little by little past the stall time,
// more waiting throughout than when it got stuck. (The router sees bytes
// leave only once the reader has made room for its socket to be writable
// again, a good part of its buffer.)
TEST_F(FanOutCaps, ASubscriberThatKeepsTakingItsNotificationsStays)
{
    constexpr auto kStall = std::chrono::milliseconds(3000);
    constexpr int kEntries = 12;
    constexpr size_t kEntryBytes = 200 << 10;
    router_->setStallTimeout(uint32_t(kStall.count()));
    auto ids = subscribe(kUserA, 0, 1, kRoutes, 1);
    Peer& slow = *clients_.back();
    slow.held = true;
    size_t taken = 0;
    bool closed = false;
    // A pass, the subscriber taking a little first.
    auto trickle = [&] {
        char chunk[65536];
        ssize_t n = ::recv(slow.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        closed = closed || n == 0;
        if (n > 0) {
            slow.in.append(chunk, size_t(n));
            taken += size_t(n);
        }
        pass();
        ::usleep(50000);  // a slow reader, not a wait for anything
    };
    // Distinct parameters: nothing merges, about 12 MB come for it.
    for (int k = 0; k < kEntries && !closed; k++) {
        notify(kUserA, 0, "P" + std::to_string(k), kEntryBytes);
        while (router_->fanoutBytesOf(kUserA) && !closed)
            trickle();
    }
    for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < kStall * 3 / 2 && !closed;)
        trickle();
    ASSERT_FALSE(closed) << "closed after it took " << taken << " bytes";
    ASSERT_LT(taken, size_t(kEntries - 2) * kRoutes * kEntryBytes) << "it took too much to stay stuck";
    slow.held = false;
    EXPECT_TRUE(until([&] { return heard(ids[0]) == size_t(kEntries * kRoutes); }));
}

// Lagging subscribers get what their stores hold as they read, at most 512
// notifications in a pass of the loop over all of them, in turn: forty of
// them reading at once do not make one pass as long as the fan-out it
// bounds, and each hears everything in the end.
TEST_F(FanOutCaps, APassWritesAtMostItsSliceOfHeldNotifications)
{
    constexpr int kConns = 40, kRoutesEach = 5, kEntries = 30;
    auto ids = subscribe(kUserA, 0, 1, kConns * kRoutesEach, kConns);
    for (auto& c : clients_)
        c->held = true;
    // 150 notifications of 2 KB for each connection: most of them held.
    for (int k = 0; k < kEntries; k++) {
        notify(kUserA, 0, "P" + std::to_string(k), 2000);
        ASSERT_TRUE(until([&] { return router_->fanoutBytesOf(kUserA) == 0; }));
    }
    for (auto& c : clients_)
        c->held = false;
    EXPECT_TRUE(until([&] { return heard(ids[0]) == size_t(kConns * kRoutesEach * kEntries); }));
    EXPECT_GT(router_->refillPassMost(), 0u) << "nothing was held";
    EXPECT_LE(router_->refillPassMost(), 512u);
}
