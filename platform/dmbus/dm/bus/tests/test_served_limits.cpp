// What a peer that connected to a context can make it hold: at most 32 of
// its requests served at once (more wait unread in its socket), and its
// subscriptions counted in its held bytes, so that past the buffer budget
// it is the one closed, its subscriptions end and the others are served.
#include <memory>

#include <dmbus/sl/protocol.h>

#include "bus_fixture.h"

using namespace bustest;

namespace {

// Every call goes busy and waits to be answered; the calls handled so far.
int g_held = 0;
std::vector<request_t*> g_busy;

bool holdingExecute(peer_info_t*, datamodel_t*, request_t* req)
{
    g_held++;
    g_busy.push_back(req);
    request_setBusy(req);
    return true;
}

}  // namespace

TEST(ServedLimits, APeerHas32RequestsServedAtOnce)
{
    Pair p;
    g_held = 0;
    g_busy.clear();
    dmbus_getRequestHandlers(p.server)->executeFunction = holdingExecute;
    std::vector<std::unique_ptr<Seen>> seen;
    std::vector<request_t*> calls;
    for (int i = 0; i < 40; i++) {
        calls.push_back(request_create_executeFunction("Device", "echo", 0));
        seen.push_back(std::make_unique<Seen>());
        seen.back()->attachDoneOnly(calls.back());
        ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, calls.back()));
    }
    ASSERT_TRUE(p.loop.until([&] { return g_held == 32; }));
    p.loop.spin(20);
    EXPECT_EQ(g_held, 32) << "more than 32 of one peer's requests were taken at once";
    // One is answered: the next is taken.
    request_setDone(g_busy.front());
    g_busy.erase(g_busy.begin());
    EXPECT_TRUE(p.loop.until([&] { return g_held == 33; }));
    p.loop.spin(20);
    EXPECT_EQ(g_held, 33);
    g_busy.clear();
    for (request_t* r : calls)
        request_destroy(r);
}

TEST(ServedLimits, SubscriptionsCountInTheirPeersHeldBytes)
{
    Pair p;
    connection_setBufferBudget(dmbus_connection(p.server), 1024 * 1024);
    // A second client, which subscribes a little and is served throughout.
    dmbus_t* other = dmbus_create("other", 0, nullptr);
    p.loop.add(other);
    peer_info_t* otherBus = connection_connectToIPC(dmbus_connection(other), p.path.c_str());
    ASSERT_NE(otherBus, nullptr);
    request_t* kept = request_create_getObject("Device", 0, request_notify_value_changed | request_notify_only);
    Seen keptSeen;
    keptSeen.attachAll(kept);
    ASSERT_TRUE(dmbus_sendRequest(other, otherBus, kept));
    ASSERT_TRUE(p.loop.until([&] { return keptSeen.dones == 1; }));

    // The first subscribes, fifty at a time, until the budget closes its
    // connection.
    std::vector<std::unique_ptr<Seen>> seen;
    std::vector<request_t*> subs;
    auto count = [&](int Seen::*what) {
        int n = 0;
        for (auto& s : seen)
            n += (*s).*what;
        return n;
    };
    for (int batch = 0; batch < 200 && count(&Seen::cancels) == 0; batch++) {
        for (int i = 0; i < 50; i++) {
            subs.push_back(
                request_create_getObject("Device", 0, request_notify_value_changed | request_notify_only));
            seen.push_back(std::make_unique<Seen>());
            seen.back()->attachAll(subs.back());
            ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, subs.back()));
        }
        size_t sent = subs.size();
        ASSERT_TRUE(p.loop.until([&] {
            return size_t(count(&Seen::dones)) == sent || count(&Seen::cancels) > 0;
        }));
    }
    EXPECT_GT(count(&Seen::cancels), 0) << "the subscriber was never closed";
    EXPECT_GT(count(&Seen::dones), 500) << "closed before it held much";

    // A change now goes to the other subscriber alone, and it is served.
    datamodel_t* dm = dmbus_datamodel(p.server);
    object_t* dev = object_getObject(datamodel_root(dm), "Device", 0, 0);
    object_parameterSetCharValue(dev, "Name", "changed");
    object_commit(dev);
    EXPECT_TRUE(p.loop.until([&] { return keptSeen.notes.size() == 1; }));
    request_t* get = request_create_getObject("Device", 0, 0);
    Seen got;
    got.attachDoneOnly(get);
    ASSERT_TRUE(dmbus_sendRequest(other, otherBus, get));
    EXPECT_TRUE(p.loop.until([&] { return got.dones == 1; }));
    EXPECT_EQ(got.paths, std::vector<std::string>{"Device"});
    request_destroy(get);
    for (request_t* r : subs)
        request_destroy(r);
    request_destroy(kept);
    dmbus_destroy(other);
}
