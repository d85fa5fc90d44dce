// Fan-out: identical subscriptions of one user share one subscription at
// the host, and many users at their bound cost root neither its get nor
// its own notification; every subscriber ends with the last value, sees
// the tree's shape change in order, and only what its user may read; a
// subscription outlives the first of its kind, and the host's goes with
// the last; a subscriber gets no notification before its initial answer.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dmbus/utils/error.h>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

// What one subscription saw, checked as it arrives.
struct Seen {
    bool done = false;         // its initial answer is complete
    bool early = false;        // a notification came before that
    std::string value;         // the last Fan.Value
    std::string secret;        // the last Fan.Secret ("" when none came)
    std::set<std::string> live;  // instances added and not deleted since
    std::string fault;         // the first change out of order
};

// Reads the messages of one connection into the subscriptions' records.
// Value changes of Fan.Item.N count only between its added and deleted.
void take(dmbus_message_t* msg, std::map<uint32_t, Seen>& seen)
{
    auto it = seen.find(dmbus_message_id(msg));
    if (it == seen.end())
        return;
    Seen& s = it->second;
    if (dmbus_message_type(msg) == dmbus_msg_done) {
        s.done = true;
        return;
    }
    if (dmbus_message_type(msg) != dmbus_msg_reply)
        return;
    for (reply_item_t* item = reply_firstItem(dmbus_message_reply(msg)); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) != reply_type_notification)
            continue;
        if (!s.done)
            s.early = true;
        notification_t* n = reply_item_notification(item);
        std::string path = notification_objectPath(n) ? notification_objectPath(n) : "";
        std::string name = notification_name(n) ? notification_name(n) : "";
        if (!path.empty() && path.back() == '.')
            path.pop_back();
        switch (notification_type(n)) {
        case notify_value_changed: {
            notification_parameter_t* p = notification_getParameter(n, "newValue");
            char* v = p ? notification_parameter_value(p) : nullptr;
            std::string value = v ? v : "";
            std::free(v);
            if (path == "Fan" && name == "Value")
                s.value = value;
            else if (path == "Fan" && name == "Secret")
                s.secret = value;
            else if (path.rfind("Fan.Item.", 0) == 0 && !s.live.count(path) && s.fault.empty())
                s.fault = "value change of " + path + " outside its life";
            break;
        }
        case notify_object_added:  // at the instance's own path
            if (s.live.count(path) && s.fault.empty())
                s.fault = "added twice: " + path;
            s.live.insert(path);
            break;
        case notify_object_deleted:
            if (!s.live.erase(path) && s.fault.empty())
                s.fault = "deleted before added: " + path;
            break;
        default:
            break;
        }
    }
}

// Sends the frames in turn on a connection of its own, each after the
// last one's done, `count` of them (forever when negative): how many were
// answered without an error item.
int setLoop(const std::string& sock, const std::vector<std::string>& frames, int count)
{
    RawBus conn;
    if (!conn.connect(sock))
        return 0;
    int answered = 0;
    for (uint32_t i = 0; count < 0 || int(i) < count; i++) {
        if (!conn.send(withId(frames[i % frames.size()], i + 1)))
            break;
        bool refused = false, done = false;
        while (!done) {
            dmbus_message_t* m = conn.next(60000);
            if (!m)
                return answered;
            refused = refused || (dmbus_message_type(m) == dmbus_msg_reply && dmbus_message_error(m));
            done = dmbus_message_type(m) == dmbus_msg_done;
            dmbus_message_destroy(m);
        }
        answered += !refused;
    }
    return answered;
}

}  // namespace

class FanOut : public SysbusTest {
protected:
    void SetUp() override
    {
        routerArgs_ = {"--user-subscriptions", std::to_string(kBound)};
        SysbusTest::SetUp();
        if (HasFatalFailure())
            return;
        if (::access(bin("dmbus_plugin").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no plug-in host in this build";
        // Fan: Value that uid 65534 may set too, Secret whose value only
        // uid 1 may read, and items root adds and deletes.
        std::string odl = dir_ + "/fan.odl";
        std::ofstream(odl) << "object Fan\n"
                              "  grant everybody read value\n"
                              "  grant 65534 read value write\n"
                              "  param uint32 Value = 0\n"
                              "  param uint32 Secret = 0\n"
                              "  grant everybody read on param Secret\n"
                              "  grant 1 read value on param Secret\n"
                              "  template Item\n"
                              "    param uint32 Value = 0\n"
                              "  end\n"
                              "end\n";
        ::chmod(dir_.c_str(), 0755);
        servers_.push_back(spawn({bin("dmbus_plugin"), "-f", "-n", "fan", "-c", odl}, 0, dir_ + "/plugin.log"));
        ASSERT_TRUE(waitNames({"Fan"}, true)) << fileText(dir_ + "/plugin.log");
    }

    static constexpr int kBound = 24;

    std::string frameOf(request_t* req)
    {
        std::string frame = captureFrame(ctx_, &loop_, req, dir_);
        request_destroy(req);
        return frame;
    }
    // A set of path's param to value, as a frame.
    std::string setFrame(const char* path, const char* param, uint32_t value)
    {
        request_t* req = request_create_setObject(path, 0);
        variant_t v{};
        variant_setUInt32(&v, value);
        request_addParameter(req, param, &v);
        variant_cleanup(&v);
        return frameOf(req);
    }
    // Value changes and the tree's shape, below Fan, with the object's
    // update: what a user interface asks for.
    std::string fanSubscription()
    {
        return frameOf(request_create_getObject(
            "Fan", 0xFFFFFFFFu,
            request_get_parameters | request_notify_value_changed | request_notify_object_added |
                request_notify_object_deleted));
    }
    void set(const std::string& path, const char* param, uint32_t value)
    {
        request_t* req = request_create_setObject(path.c_str(), 0);
        variant_t v{};
        variant_setUInt32(&v, value);
        request_addParameter(req, param, &v);
        variant_cleanup(&v);
        Result res = call(req, 60000);
        request_destroy(req);
        EXPECT_TRUE(res.done && res.errors.empty()) << path << "." << param;
    }
    void addItem()
    {
        request_t* req = request_create_addInstance("Fan.Item", 0, nullptr, 0);
        Result res = call(req, 60000);
        request_destroy(req);
        EXPECT_TRUE(res.done && res.errors.empty());
    }
    void deleteItem(uint32_t index)
    {
        request_t* req = request_create_deleteInstance(("Fan.Item." + std::to_string(index)).c_str(), 0);
        Result res = call(req, 60000);
        request_destroy(req);
        EXPECT_TRUE(res.done && res.errors.empty());
    }
    template <typename Cond>
    bool until(Cond cond)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!cond() && std::chrono::steady_clock::now() < deadline)
            pump(20);
        return cond();
    }
};

// A user's subscriber: `conns` connections with `per` subscriptions each
// and one more past the bound, reading everything. On "final V" it reads
// until every subscription saw Value V (and, with a secret S, Secret S),
// then says how many did, whether any saw a notification before its
// initial answer, a secret, or a change out of order.
int subscriber(int out, const std::string& sock, const std::string& frame, int conns, int per, Commands& cmd)
{
    std::vector<std::unique_ptr<RawBus>> links;
    std::vector<std::map<uint32_t, Seen>> seen(size_t(conns) + 1);
    uint32_t id = 1;
    for (int c = 0; c <= conns; c++) {
        links.push_back(std::make_unique<RawBus>());
        if (!links.back()->connect(sock))
            return 1;
        // The extra connection asks for one past the bound.
        int n = c < conns ? per : 1;
        for (int i = 0; i < n; i++, id++) {
            seen[size_t(c)][0x80000000u | id];
            if (!links.back()->send(withId(frame, id)))
                return 1;
        }
    }
    auto pumpAll = [&](int ms) {
        for (size_t c = 0; c < links.size(); c++)
            while (dmbus_message_t* msg = links[c]->next(c == 0 ? ms : 0)) {
                if (dmbus_message_type(msg) == dmbus_msg_reply && dmbus_message_error(msg))
                    for (auto& [sid, s] : seen[c])
                        if (sid == dmbus_message_id(msg))
                            s.fault = "error " + std::to_string(dmbus_message_error(msg));
                take(msg, seen[c]);
                dmbus_message_destroy(msg);
            }
    };
    auto all = [&](const std::function<bool(const Seen&)>& f, bool withRefused) {
        for (size_t c = 0; c < seen.size(); c++)
            if (c < size_t(conns) || withRefused)
                for (auto& [sid, s] : seen[c])
                    if (!f(s))
                        return false;
        return true;
    };
    while (!all([](const Seen& s) { return s.done; }, true))
        pumpAll(50);
    int refused = 0;
    for (auto& [sid, s] : seen[size_t(conns)])
        refused += !s.fault.empty();
    sayLine(out, "ready refused=" + std::to_string(refused));
    // Reads while the parent works; a command wakes it.
    for (;;) {
        std::string word = cmd.next();
        if (word.rfind("final", 0) != 0)
            return 0;
        std::string value = word.substr(6);
        std::string secret;
        if (size_t sp = value.find(' '); sp != std::string::npos) {
            secret = value.substr(sp + 1);
            value.resize(sp);
        }
        auto reached = [&](const Seen& s) { return s.value == value && (secret.empty() || s.secret == secret); };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!all(reached, false) && std::chrono::steady_clock::now() < deadline)
            pumpAll(50);
        int ok = 0, early = 0, secrets = 0, faults = 0;
        std::string fault;
        for (int c = 0; c < conns; c++)
            for (auto& [sid, s] : seen[size_t(c)]) {
                ok += reached(s);
                early += s.early;
                secrets += !s.secret.empty();
                faults += !s.fault.empty();
                if (fault.empty())
                    fault = s.fault;
            }
        sayLine(out, "final ok=" + std::to_string(ok) + " early=" + std::to_string(early) +
                         " secrets=" + std::to_string(secrets) + " faults=" + std::to_string(faults) + " " + fault);
    }
}

TEST_F(FanOut, ManyUsersAtTheirBoundWhileRootIsServed)
{
    const std::string frame = fanSubscription();
    ASSERT_FALSE(frame.empty());
    constexpr int kUsers = 4, kConns = 3, kPer = kBound / kConns;
    Commands cmds[kUsers];
    std::vector<std::unique_ptr<UserChild>> users;
    for (int u = 0; u < kUsers; u++) {
        users.push_back(std::make_unique<UserChild>(uid_t(3001 + u)));
        Commands& cmd = cmds[u];
        ASSERT_TRUE(users.back()->start([&, frame](int out) { return subscriber(out, sock_, frame, kConns, kPer, cmd); }));
    }
    for (auto& u : users)
        EXPECT_EQ(u->readLine(120000), "ready refused=1");

    // Root's own subscription, and its get, while they sit at their bound.
    request_t* mine = request_create_getObject("Fan", 0, request_notify_value_changed | request_notify_only);
    Result own;
    ASSERT_TRUE(start(mine, &own));
    ASSERT_TRUE(until([&] { return own.done; }));
    request_t* get = request_create_getObject("Fan", 0, request_get_parameters);
    Result got = call(get, 60000);
    request_destroy(get);
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.objects, std::vector<std::string>{"Fan"});

    // Another user sets the value as fast as it is answered, while root
    // changes the tree's shape and the items' values.
    const std::vector<std::string> sets = {setFrame("Fan", "Value", 1), setFrame("Fan", "Value", 2)};
    Commands trig;
    UserChild trigger(kNobody);
    ASSERT_TRUE(trigger.start([&](int out) {
        sayLine(out, "sets " + std::to_string(setLoop(sock_, sets, 300)));
        trig.next();
        return 0;
    }));
    for (uint32_t i = 1; i <= 6; i++) {
        addItem();
        set("Fan.Item." + std::to_string(i), "Value", i);
        if (i % 2 == 0)
            deleteItem(i - 1);
    }
    EXPECT_EQ(trigger.readLine(120000), "sets 300");
    trig.say("end");

    // Root's own change reaches it.
    size_t before = own.notifications.size();
    set("Fan", "Value", 100000);
    EXPECT_TRUE(until([&] { return own.notifications.size() > before; }));
    request_destroy(mine);

    // Every subscriber ends with the last value, none heard of anything
    // before its initial answer, and the shape changed in order for all.
    const std::string expect = "final ok=" + std::to_string(kConns * kPer) + " early=0 secrets=0 faults=0 ";
    for (int u = 0; u < kUsers; u++)
        cmds[u].say("final 100000");
    for (auto& u : users)
        EXPECT_EQ(u->readLine(120000), expect);
    for (int u = 0; u < kUsers; u++)
        cmds[u].say("end");
}

// Different users' identical subscriptions are not merged: each sees only
// what its user may read.
TEST_F(FanOut, EachUserSeesOnlyWhatItMayRead)
{
    const std::string frame = fanSubscription();
    struct Case {
        uid_t uid;
        std::string expect;
    };
    const Case cases[] = {
        {kNobody, "final ok=4 early=0 secrets=0 faults=0 "},
        {kDaemon, "final ok=4 early=0 secrets=4 faults=0 "},
    };
    std::vector<std::unique_ptr<Commands>> cmds;
    std::vector<std::unique_ptr<UserChild>> users;
    for (const Case& c : cases) {
        cmds.push_back(std::make_unique<Commands>());
        users.push_back(std::make_unique<UserChild>(c.uid));
        Commands& cmd = *cmds.back();
        ASSERT_TRUE(users.back()->start([&, frame](int out) { return subscriber(out, sock_, frame, 2, 2, cmd); }));
        EXPECT_EQ(users.back()->readLine(60000), "ready refused=0");
    }
    // The secret changes first: a subscriber that may not read it would
    // have heard of it before the value.
    set("Fan", "Secret", 7);
    set("Fan", "Value", 8);
    for (size_t i = 0; i < users.size(); i++)
        cmds[i]->say(cases[i].uid == kDaemon ? "final 8 7" : "final 8");
    for (size_t i = 0; i < users.size(); i++)
        EXPECT_EQ(users[i]->readLine(120000), cases[i].expect) << "uid " << cases[i].uid;
    for (auto& c : cmds)
        c->say("end");
}

// The test server's REQ and CLOSE lines show what the host holds.
class FanOutHost : public SysbusTest {
protected:
    std::string frameOf(request_t* req)
    {
        std::string frame = captureFrame(ctx_, &loop_, req, dir_);
        request_destroy(req);
        return frame;
    }
    bool waitCount(Proc& p, const std::string& prefix, size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (count(p, prefix) < n && std::chrono::steady_clock::now() < deadline)
            linesOf(p, 20);
        return count(p, prefix) >= n;
    }
    static size_t count(const Proc& p, const std::string& prefix)
    {
        return size_t(std::count_if(p.lines.begin(), p.lines.end(),
                                    [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // A root set of Alpha.P1; what the host wrote up to its REQ line.
    std::vector<std::string> setAndLines(Proc& host, const char* value)
    {
        request_t* req = request_create_setObject("Alpha", 0);
        variant_t v{};
        variant_setChar(&v, value);
        request_addParameter(req, "P1", &v);
        variant_cleanup(&v);
        size_t sets = count(host, "REQ set Alpha") + 1;
        Result res = call(req);
        request_destroy(req);
        EXPECT_TRUE(res.done);
        EXPECT_TRUE(waitCount(host, "REQ set Alpha", sets));
        return host.lines;
    }
};

// One user's identical subscriptions on three connections: one at the
// host. It outlives the first connection and the second; the host's goes
// with the last.
TEST_F(FanOutHost, AMergedSubscriptionOutlivesItsFirstSubscriber)
{
    Proc& host = startServer("app", {"Alpha"});
    std::string frame =
        frameOf(request_create_getObject("Alpha", 0, request_notify_value_changed | request_notify_only));
    ASSERT_FALSE(frame.empty());
    Commands cmd;
    UserChild nobody(kNobody);
    ASSERT_TRUE(nobody.start([&](int out) {
        RawBus conns[3];
        for (RawBus& c : conns)
            if (!c.connect(sock_))
                return 1;
        // Each answered before the next.
        for (uint32_t i = 0; i < 3; i++) {
            conns[i].send(withId(frame, i + 1));
            for (dmbus_message_t* m; (m = conns[i].next(60000));) {
                bool done = dmbus_message_type(m) == dmbus_msg_done;
                dmbus_message_destroy(m);
                if (done)
                    break;
            }
        }
        sayLine(out, "subscribed");
        // Until told, closes the first open one; says how many values each
        // open one heard of.
        for (size_t first = 0;;) {
            std::string word = cmd.next();
            if (word == "close" && first < 3) {
                conns[first++].close();
                sayLine(out, "closed");
            } else if (word.rfind("wait", 0) == 0) {
                // Each open one reads up to its notification of the value.
                std::string want = word.substr(5);
                std::string got;
                for (size_t i = first; i < 3; i++) {
                    bool seen = false;
                    while (!seen) {
                        dmbus_message_t* m = conns[i].next(60000);
                        if (!m)
                            break;
                        if (dmbus_message_type(m) == dmbus_msg_reply)
                            for (reply_item_t* it = reply_firstItem(dmbus_message_reply(m)); it;
                                 it = reply_nextItem(it))
                                if (reply_item_type(it) == reply_type_notification) {
                                    notification_parameter_t* p =
                                        notification_getParameter(reply_item_notification(it), "newValue");
                                    char* v = p ? notification_parameter_value(p) : nullptr;
                                    seen = v && want == v;
                                    std::free(v);
                                }
                        dmbus_message_destroy(m);
                    }
                    got += seen ? "y" : "n";
                }
                sayLine(out, "seen " + got);
            } else {
                return 0;
            }
        }
    }));
    ASSERT_EQ(nobody.readLine(60000), "subscribed");
    // One subscription and two initial gets at the host.
    EXPECT_TRUE(waitCount(host, "REQ get Alpha uid=65534", 3));

    struct Step {
        const char* value;
        const char* seen;
    };
    const Step steps[] = {{"one", "seen yy"}, {"two", "seen y"}};
    for (const Step& s : steps) {
        cmd.say("close");
        ASSERT_EQ(nobody.readLine(60000), "closed");
        // The close came before the set at the host, if it closed at all.
        std::vector<std::string> lines = setAndLines(host, s.value);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "CLOSE Alpha"), 0) << s.value;
        cmd.say(std::string("wait ") + s.value);
        EXPECT_EQ(nobody.readLine(60000), s.seen);
    }
    // The last one goes: the host's subscription with it.
    cmd.say("close");
    ASSERT_EQ(nobody.readLine(60000), "closed");
    EXPECT_TRUE(waitCount(host, "CLOSE Alpha", 1));
    setAndLines(host, "three");
    EXPECT_EQ(count(host, "CLOSE Alpha"), 1u);
    EXPECT_EQ(count(host, "REQ get Alpha uid=65534"), 3u);
    cmd.say("end");
}

// A subscriber that joins while changes flow hears of none before its
// initial answer is complete, and of the changes after it.
TEST_F(FanOutHost, NoNotificationBeforeTheInitialAnswer)
{
    startServer("app", {"Alpha"}, {}, {"--quiet"});
    std::string frame =
        frameOf(request_create_getObject("Alpha", 0, request_get_parameters | request_notify_value_changed));
    ASSERT_FALSE(frame.empty());
    // Root sets P1 without end from another process meanwhile.
    std::vector<std::string> sets;
    for (const char* v : {"a", "b"}) {
        request_t* req = request_create_setObject("Alpha", 0);
        variant_t val{};
        variant_setChar(&val, v);
        request_addParameter(req, "P1", &val);
        variant_cleanup(&val);
        sets.push_back(frameOf(req));
    }
    UserChild setter(0);
    ASSERT_TRUE(setter.start([&](int) { return setLoop(sock_, sets, -1) >= 0 ? 0 : 1; }));
    UserChild nobody(kNobody);
    ASSERT_TRUE(nobody.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        // Many in a row, each joining the group the first opened; each
        // must see its object, its done, then changes.
        constexpr uint32_t kJoins = 20;
        std::map<uint32_t, int> state;  // 0 asked, 1 object seen, 2 done, 3 a change after
        for (uint32_t id = 1; id <= kJoins; id++) {
            if (!conn.send(withId(frame, id)))
                return 1;
            state[0x80000000u | id] = 0;
        }
        std::string fault;
        auto finished = [&] {
            return std::all_of(state.begin(), state.end(), [](const auto& e) { return e.second == 3; });
        };
        while (!finished()) {
            dmbus_message_t* m = conn.next(60000);
            if (!m)
                break;
            int& st = state[dmbus_message_id(m)];
            if (dmbus_message_type(m) == dmbus_msg_done) {
                if (st != 1 && fault.empty())
                    fault = "done before the object";
                st = std::max(st, 2);
            } else if (dmbus_message_type(m) == dmbus_msg_reply) {
                for (reply_item_t* it = reply_firstItem(dmbus_message_reply(m)); it; it = reply_nextItem(it)) {
                    if (reply_item_type(it) == reply_type_notification) {
                        if (st < 2 && fault.empty())
                            fault = "a notification before the initial answer";
                        st = 3;
                    } else if (reply_item_type(it) == reply_type_object && st == 0) {
                        st = 1;
                    }
                }
            }
            dmbus_message_destroy(m);
        }
        sayLine(out, finished() ? "ok " + fault : "unfinished " + fault);
        return 0;
    }));
    EXPECT_EQ(nobody.readLine(120000), "ok ");
}

// Distinct subscriptions each cost the host: once users hold 512 at one
// host, the one holding its share gets no more, another user within its
// share does, and identical ones (no more at the host) are merged as ever.
class FanOutShare : public FanOutHost {
protected:
    FanOutShare() { routerArgs_ = {"--user-subscriptions", "600"}; }
};

TEST_F(FanOutShare, AUserOverItsShareOfAHostGetsNoMoreDistinctOnes)
{
    startServer("app", {"Alpha"}, {}, {"--quiet"});
    constexpr int kHost = 512;
    std::vector<std::string> distinct;
    for (int i = 0; i <= kHost; i++)
        distinct.push_back(
            frameOf(request_create_getObject("Alpha", uint32_t(i), request_notify_value_changed | request_notify_only)));
    // Each asked and answered in turn; "ok" or the error's text.
    auto askAll = [&](RawBus& conn, const std::vector<std::string>& frames, uint32_t first) {
        std::string out;
        for (size_t i = 0; i < frames.size(); i++) {
            if (!conn.send(withId(frames[i], first + uint32_t(i))))
                return std::string("closed");
            std::string got = "ok";
            for (dmbus_message_t* m; (m = conn.next(60000));) {
                bool done = dmbus_message_type(m) == dmbus_msg_done;
                if (dmbus_message_type(m) == dmbus_msg_reply && dmbus_message_error(m))
                    for (reply_item_t* it = reply_firstItem(dmbus_message_reply(m)); it; it = reply_nextItem(it))
                        if (reply_item_type(it) == reply_type_error)
                            got = reply_item_errorInfo(it) ? reply_item_errorInfo(it) : "error";
                dmbus_message_destroy(m);
                if (done)
                    break;
            }
            if (got != "ok" || i + 1 == frames.size())
                return std::to_string(i) + " " + got;
        }
        return std::string("none");
    };
    Commands cmd;
    UserChild nobody(kNobody);
    ASSERT_TRUE(nobody.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        // Up to the host's bound, then one more.
        sayLine(out, askAll(conn, distinct, 1));
        cmd.next();
        // One identical to one it holds: merged, no more at the host.
        sayLine(out, askAll(conn, {distinct[0]}, 2000));
        cmd.next();
        return 0;
    }));
    EXPECT_EQ(nobody.readLine(300000), std::to_string(kHost) + " uid 65534 has 512 distinct subscriptions at app, its "
                                                                 "share while users hold 512 there");
    cmd.say("again");
    EXPECT_EQ(nobody.readLine(60000), "0 ok");
    // Another user within its share still gets a distinct one.
    UserChild daemon(kDaemon);
    ASSERT_TRUE(daemon.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        sayLine(out, askAll(conn, {distinct[5]}, 1));
        return 0;
    }));
    EXPECT_EQ(daemon.readLine(60000), "0 ok");
    cmd.say("end");
}
