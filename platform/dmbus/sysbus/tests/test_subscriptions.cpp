// Subscriptions per user: bounded over all the user's connections, the one
// past the bound refused with an error naming it while other users are
// served; a subscriber's subscriptions end at the host when it goes, so
// that changes no longer fan out to it; a host that holds many ends them
// all when it stops and when its router restarts, and comes back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <dmbus/utils/error.h>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
constexpr int kBound = 6;

// What the requests sent on one connection got.
struct Outcome {
    int answered = 0;  // done without an error item
    int refused = 0;   // an error item, then done
    std::string info;  // of the last refusal
    uint32_t code = 0;
    bool closed = false;
};

// Sends the frame under ids first..first+count-1 and reads until each is
// done (or the connection ends).
Outcome ask(RawBus& conn, const std::string& frame, uint32_t first, int count)
{
    Outcome out;
    for (int i = 0; i < count; i++)
        if (!conn.send(withId(frame, first + uint32_t(i)))) {
            out.closed = true;
            return out;
        }
    std::vector<uint32_t> failed;
    for (int dones = 0; dones < count;) {
        dmbus_message_t* msg = conn.next(60000);
        if (!msg) {
            out.closed = conn.closed();
            break;
        }
        if (dmbus_message_type(msg) == dmbus_msg_reply)
            for (reply_item_t* it = reply_firstItem(dmbus_message_reply(msg)); it; it = reply_nextItem(it))
                if (reply_item_type(it) == reply_type_error) {
                    failed.push_back(dmbus_message_id(msg));
                    out.code = reply_item_error(it);
                    out.info = reply_item_errorInfo(it) ? reply_item_errorInfo(it) : "";
                }
        if (dmbus_message_type(msg) == dmbus_msg_done) {
            dones++;
            bool bad = std::find(failed.begin(), failed.end(), dmbus_message_id(msg)) != failed.end();
            (bad ? out.refused : out.answered)++;
        }
        dmbus_message_destroy(msg);
    }
    return out;
}

std::string line(const Outcome& o)
{
    return "answered=" + std::to_string(o.answered) + " refused=" + std::to_string(o.refused) +
           " code=" + std::to_string(o.code) + " info=" + o.info;
}

}  // namespace

class RouterSubscriptions : public SysbusTest {
protected:
    RouterSubscriptions() { routerArgs_ = {"--user-subscriptions", std::to_string(kBound)}; }

    std::string frameOf(request_t* req)
    {
        std::string frame = captureFrame(ctx_, &loop_, req, dir_);
        request_destroy(req);
        return frame;
    }
    // Subscriptions of one user with the same body are one at the host:
    // another depth makes another.
    std::string subscription(const char* path, uint32_t depth = 0)
    {
        return frameOf(request_create_getObject(path, depth, request_notify_value_changed | request_notify_only));
    }
    std::string routerLog() { return fileText(dir_ + "/router.log"); }
    // Waits until the host wrote n lines starting with prefix in all.
    bool waitCount(Proc& p, const std::string& prefix, size_t n)
    {
        auto count = [&] {
            size_t c = 0;
            for (const std::string& l : p.lines)
                c += l.rfind(prefix, 0) == 0;
            return c;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (count() < n && std::chrono::steady_clock::now() < deadline)
            linesOf(p, 20);
        return count() >= n;
    }
    // Root's subscriptions to path in the test's context: n of them, each
    // done; distinct ones (each its own depth) each a subscription at the host.
    std::vector<request_t*> subscribe(const char* path, int n, bool distinct = false)
    {
        std::vector<request_t*> subs;
        std::vector<Result*> results;
        for (int i = 0; i < n; i++) {
            subs.push_back(request_create_getObject(path, distinct ? uint32_t(i) : 0,
                                                    request_notify_value_changed | request_notify_only));
            results_.push_back(std::make_unique<Result>());
            results.push_back(results_.back().get());
            EXPECT_TRUE(start(subs.back(), results.back()));
        }
        EXPECT_TRUE(until([&] { return std::all_of(results.begin(), results.end(), [](Result* r) { return r->done; }); }));
        return subs;
    }
    template <typename Cond>
    bool until(Cond cond)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!cond() && std::chrono::steady_clock::now() < deadline)
            pump(20);
        return cond();
    }
    void destroy(std::vector<request_t*>& subs)
    {
        for (request_t* r : subs)
            request_destroy(r);
        subs.clear();
    }
    // Whether every subscription's from the from-th on was cancelled.
    bool cancelledFrom(size_t from) const
    {
        return std::all_of(results_.begin() + long(from), results_.end(),
                           [](const std::unique_ptr<Result>& r) { return r->cancelled; });
    }
    std::vector<std::unique_ptr<Result>> results_;  // what the subscriptions' handlers write to

    void set(const char* path, const char* param, const char* value)
    {
        request_t* req = request_create_setObject(path, 0);
        variant_t v{};
        variant_setChar(&v, value);
        request_addParameter(req, param, &v);
        variant_cleanup(&v);
        Result res = call(req);
        request_destroy(req);
        EXPECT_TRUE(res.done);
        EXPECT_TRUE(res.errors.empty());
    }
};

TEST_F(RouterSubscriptions, OneUserAtItsBoundIsRefusedWhileAnotherIsServed)
{
    Proc& host = startServer("app", {"Alpha"});
    std::string sub = subscription("Alpha");
    std::string get = frameOf(request_create_getObject("Alpha", 0, 0));
    ASSERT_FALSE(sub.empty());
    ASSERT_FALSE(get.empty());
    // Each connection's own: one subscription at the host for each.
    const std::string subs[3] = {subscription("Alpha", 1), subscription("Alpha", 2), subscription("Alpha", 3)};

    // Three connections of nobody, three subscriptions on each: the bound
    // holds over all of them.
    Commands cmd;
    UserChild nobody(kNobody);
    ASSERT_TRUE(nobody.start([&](int out) {
        RawBus conns[3];
        for (RawBus& c : conns)
            if (!c.connect(sock_))
                return 1;
        for (int i = 0; i < 3; i++)
            sayLine(out, "conn" + std::to_string(i) + " " + line(ask(conns[i], subs[i], uint32_t(10 * i + 1), 3)));
        // Its first connection goes, with the subscriptions on it.
        cmd.next();
        conns[0].close();
        sayLine(out, "closed");
        cmd.next();
        sayLine(out, "again " + line(ask(conns[1], subs[1], 100, 4)));
        cmd.next();
        return 0;
    }));
    const std::string limit = "uid 65534 has 6 subscriptions, the most one user may have";
    std::string refused =
        "answered=0 refused=3 code=" + std::to_string(dmbus_error_out_of_range) + " info=" + limit;
    EXPECT_EQ(nobody.readLine(60000), "conn0 answered=3 refused=0 code=0 info=");
    EXPECT_EQ(nobody.readLine(60000), "conn1 answered=3 refused=0 code=0 info=");
    EXPECT_EQ(nobody.readLine(60000), "conn2 " + refused);
    // Two subscriptions at the host, and the initial gets of the others.
    ASSERT_TRUE(waitCount(host, "REQ get Alpha uid=65534", 6));

    // Another user meanwhile: its get and its own subscriptions up to the
    // bound are served, and the one past it is refused to it alone.
    struct Case {
        const char* what;
        const std::string& frame;
        int count;
        std::string expect;
    };
    const Case cases[] = {
        {"a get", get, 1, "answered=1 refused=0 code=0 info="},
        {"subscriptions up to the bound", sub, kBound, "answered=6 refused=0 code=0 info="},
        {"one past it", sub, 1,
         "answered=0 refused=1 code=" + std::to_string(dmbus_error_out_of_range) +
             " info=uid 1 has 6 subscriptions, the most one user may have"},
    };
    UserChild daemon(kDaemon);
    ASSERT_TRUE(daemon.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        uint32_t id = 1;
        for (const Case& c : cases) {
            sayLine(out, line(ask(conn, c.frame, id, c.count)));
            id += uint32_t(c.count);
        }
        for (;;)
            ::pause();
    }));
    for (const Case& c : cases)
        EXPECT_EQ(daemon.readLine(60000), c.expect) << c.what;
    // A subscription root asks for on that user's behalf (as the D-Bus
    // bridge does for its callers) counts for that user.
    request_t* behalf = request_create_getObject("Alpha", 0, request_notify_value_changed | request_notify_only);
    ASSERT_TRUE(request_setOnBehalfOf(behalf, kDaemon));
    Result forDaemon = call(behalf);
    request_destroy(behalf);
    EXPECT_TRUE(forDaemon.done);
    EXPECT_EQ(forDaemon.errors, std::vector<uint32_t>{uint32_t(dmbus_error_out_of_range)});
    // Root is not bounded. Its identical subscriptions are one at the
    // host, closed with the last.
    std::vector<request_t*> mine = subscribe("Alpha", kBound + 2);
    destroy(mine);
    ASSERT_TRUE(waitCount(host, "CLOSE Alpha", 1));

    // The refusals are said once for each user (more within the interval
    // are counted), naming its pid and uid.
    EXPECT_EQ(countOf(routerLog(), "uid 65534 refused: uid 65534 has 6 subscriptions"), 1u) << routerLog();
    EXPECT_EQ(countOf(routerLog(), "of pid " + std::to_string(nobody.pid) + " uid 65534 refused"), 1u);

    // The user's connection that goes gives its three back: they end at the
    // host, and three more fit, not four.
    cmd.say("close");
    EXPECT_EQ(nobody.readLine(60000), "closed");
    EXPECT_TRUE(waitCount(host, "CLOSE Alpha", 2));
    cmd.say("again");
    EXPECT_EQ(nobody.readLine(60000), "again answered=3 refused=1 code=" + std::to_string(dmbus_error_out_of_range) +
                                          " info=" + limit);
    cmd.say("end");

    // Each refusal is in the log, said or counted: a line of its own, or
    // one "N more" line for those that came within its interval (at the
    // latest when the router stops).
    EXPECT_EQ(stopRouter(), 0);
    const std::string log = routerLog();
    const struct {
        uid_t uid;
        size_t refusals;
    } users[] = {{kNobody, 4}, {kDaemon, 2}};
    for (const auto& u : users) {
        const std::string id = std::to_string(u.uid);
        size_t said = countOf(log, "refused: uid " + id + " has 6 subscriptions");
        size_t counted = 0;
        const std::string more = "uid " + id + ": ";
        for (size_t at = log.find(more); at != std::string::npos; at = log.find(more, at + 1)) {
            size_t n = 0;
            if (std::sscanf(log.c_str() + at + more.size(), "%zu more subscriptions refused in the last 10 s", &n) == 1)
                counted += n;
        }
        EXPECT_GE(said, 1u) << log;
        EXPECT_EQ(said + counted, u.refusals) << "uid " << id << ":\n" << log;
    }
}

// A host's fan-out reaches the subscriptions that are open, not those of a
// subscriber that went: the bytes it sends the router for one change tell.
// The one that leaves is a plain user within its bound.
class RouterSubscriptionsLeft : public RouterSubscriptions {
protected:
    RouterSubscriptionsLeft() { routerArgs_ = {"--user-subscriptions", "300"}; }
};

TEST_F(RouterSubscriptionsLeft, ASubscriberThatLeavesIsNoLongerSentChanges)
{
    Proc& host = startServer("app", {"Alpha"}, {}, {"--quiet"});
    // What the host has queued for the router so far.
    auto written = [&] {
        request_t* req = request_create_executeFunction("Alpha", "Sent", 0);
        Result r = call(req);
        request_destroy(req);
        return r.returns.size() == 1 ? std::stoull(r.returns[0]) : 0ull;
    };
    // One subscriber that stays, and a process of another user with as many
    // subscriptions as its bound allows that leaves.
    std::vector<request_t*> stays = subscribe("Alpha", 1);
    constexpr int kMany = 300;
    // Distinct, so that each is one at the host.
    std::vector<std::string> subs;
    for (int i = 0; i < kMany; i++)
        subs.push_back(subscription("Alpha", uint32_t(i)));
    Commands cmd;
    UserChild leaver(kNobody);
    ASSERT_TRUE(leaver.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        Outcome all;
        for (int i = 0; i < kMany; i++) {
            Outcome o = ask(conn, subs[size_t(i)], uint32_t(i + 1), 1);
            all.answered += o.answered;
            all.refused += o.refused;
        }
        sayLine(out, line(all));
        cmd.next();
        return 0;  // its connection goes with it
    }));
    ASSERT_EQ(leaver.readLine(120000), "answered=300 refused=0 code=0 info=");

    unsigned long long before = written();
    set("Alpha", "P1", "with");
    unsigned long long with = written() - before;

    cmd.say("leave");
    int status = -1;
    EXPECT_TRUE(leaver.ended(&status, 60000));
    EXPECT_TRUE(waitCount(host, "CLOSE Alpha", kMany));
    before = written();
    set("Alpha", "P1", "without");
    unsigned long long without = written() - before;
    EXPECT_GT(with, 20 * without) << "one change cost " << with << " bytes with the subscriber, " << without
                                   << " without";
    // The one that stays still hears of changes.
    Result* staying = results_.front().get();
    EXPECT_TRUE(until([&] { return staying->notifications.size() >= 2; }));
    destroy(stays);
}

// A host holding many subscriptions ends them all when its router goes and
// comes back on the new one, and stops on SIGTERM while it holds them.
TEST_F(RouterSubscriptions, AHostWithManySubscriptionsReconnectsAndStops)
{
    Proc& host = startServer("app", {"Alpha"}, {}, {"--quiet"});
    constexpr int kMany = 4000;
    // Closed one by one at the host.
    std::vector<request_t*> subs = subscribe("Alpha", kMany, true);
    destroy(subs);
    ASSERT_TRUE(waitCount(host, "CLOSE Alpha", kMany));

    // The router restarts: the host drops all it held at once, comes back,
    // and is served again.
    subs = subscribe("Alpha", kMany, true);
    size_t from = results_.size() - kMany;
    EXPECT_EQ(stopRouter(), 0);
    EXPECT_TRUE(until([&] { return cancelledFrom(from); }));
    destroy(subs);
    ASSERT_NO_FATAL_FAILURE(startRouter("router2.log"));
    bus_ = connection_connectToIPC(dmbus_connection(ctx_), sock_.c_str());
    ASSERT_NE(bus_, nullptr);
    EXPECT_TRUE(waitNames({"Alpha"}, true));
    subs = subscribe("Alpha", kMany, true);

    // It stops while it holds them: their subscribers learn that it went.
    from = results_.size() - kMany;
    int status = -1;
    ::kill(host.pid, SIGTERM);
    ASSERT_EQ(::waitpid(host.pid, &status, 0), host.pid);
    host.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(until([&] { return cancelledFrom(from); }));
    destroy(subs);
}

// Root's subscriptions have no bound of their own, but what they keep in
// the router counts in their connection's held bytes: past the buffer
// budget that connection is the one closed, and the others are served.
class RouterSubscriptionBudget : public RouterSubscriptions {
protected:
    RouterSubscriptionBudget() { routerArgs_ = {"--buffer-budget", "1"}; }
};

TEST_F(RouterSubscriptionBudget, TheConnectionHoldingTheMostGoes)
{
    startServer("app", {"Alpha"}, {}, {"--quiet"});
    std::string sub = subscription("Alpha");
    RawBus many;
    ASSERT_TRUE(many.connect(sock_));
    // A hundred at a time, each answered, as a client that reads does.
    int answered = 0;
    bool closed = false;
    for (uint32_t id = 1; !closed && id < 100000; id += 100) {
        Outcome o = ask(many, sub, id, 100);
        answered += o.answered;
        closed = o.closed;
        // A router that stops answering fails the test now, not after a
        // minute for each hundred more.
        ASSERT_TRUE(closed || o.answered + o.refused == 100) << "the router stopped answering";
    }
    EXPECT_TRUE(closed);
    EXPECT_GT(answered, 1000);
    EXPECT_EQ(countOf(routerLog(), "past the buffer budget"), 1u);
    request_t* req = request_create_getObject("Alpha", 0, 0);
    Result res = call(req);
    request_destroy(req);
    EXPECT_TRUE(res.done);
    EXPECT_EQ(res.objects, std::vector<std::string>{"Alpha"});
}
