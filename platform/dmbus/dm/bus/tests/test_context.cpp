// The context: records, handler table, connecting by URI and the system-bus
// chain, notifications to one peer or to all.
#include "bus_fixture.h"

using namespace bustest;

namespace {

TEST(Context, DefaultsAndRefusals)
{
    dmbus_t* ctx = dmbus_create("ctx", 0, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(dmbus_name(ctx), "ctx");
    EXPECT_NE(dmbus_connection(ctx), nullptr);
    EXPECT_NE(dmbus_datamodel(ctx), nullptr);
    // The datamodel leads back to the context that owns it.
    EXPECT_EQ(dmbus_fromDatamodel(dmbus_datamodel(ctx)), ctx);
    EXPECT_TRUE(dmbus_setDefaultFormat(ctx, serialize_format_default));
    // Format 1 is refused while the default format is accepted.
    EXPECT_FALSE(dmbus_setDefaultFormat(ctx, 1));
    request_handlers_t* h = dmbus_getRequestHandlers(ctx);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->getObject, default_getObjectHandler);
    EXPECT_EQ(h->closeRequest, default_closeRequestHandler);
    // Entries with defaults start filled in; notify starts empty.
    EXPECT_EQ(h->notify, nullptr);

    plugin_config_t pc{};
    EXPECT_TRUE(dmbus_setPluginConfig(ctx, &pc));
    // Kept by pointer: the very same address comes back.
    EXPECT_EQ(dmbus_pluginConfig(ctx), &pc);

    // Each failure leaves its reason in dmbus_error: a null URI is an invalid parameter, while an
    // empty URI or an http scheme is an invalid URI.
    EXPECT_EQ(dmbus_client_connect(ctx, nullptr), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_EQ(dmbus_client_connect(ctx, ""), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_uri);
    EXPECT_EQ(dmbus_client_connect(ctx, "http://ipc:{/nonexistent}"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_uri);
    // The accessors and destroy accept a null context.
    EXPECT_EQ(dmbus_connection(nullptr), nullptr);
    EXPECT_FALSE(dmbus_setDefaultFormat(nullptr, 0));
    dmbus_destroy(ctx);
    dmbus_destroy(nullptr);
}

// Sets an environment variable for a scope, or unsets it when value is null, and restores the
// earlier state on destruction, unsetting it again if it was unset before. Nested Envs on the same
// name unwind in reverse order, so the outermost earlier value comes back last.
struct Env {
    std::string name;
    std::string old;
    bool had;
    Env(const char* n, const char* value) : name(n)
    {
        const char* o = getenv(n);
        had = o != nullptr;
        old = o ? o : "";
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    // had decides between restoring the old value and removing the variable.
    ~Env() { had ? setenv(name.c_str(), old.c_str(), 1) : unsetenv(name.c_str()); }
};

TEST(Context, ConnectByUriAndChain)
{
    Pair p;
    // The IPC socket path may be wrapped in braces or in brackets; both forms connect.
    std::string braces = "dmbus://ipc:{" + p.path + "}";
    std::string brackets = "dmbus://ipc:[" + p.path + "]";
    EXPECT_NE(dmbus_client_connect(p.client, braces.c_str()), nullptr);
    EXPECT_NE(dmbus_client_connect(p.client, brackets.c_str()), nullptr);

    // With DMBUS_SYS_BUS unset, a connect with a null URI uses DMBUS_SYSTEM as the socket path.
    // The URI handed back has the dmbus scheme and no path.
    Env sysBus("DMBUS_SYS_BUS", nullptr);
    Env system("DMBUS_SYSTEM", p.path.c_str());
    uri_t* uri = nullptr;
    peer_info_t* peer = connection_connect(dmbus_connection(p.client), nullptr, &uri);
    EXPECT_NE(peer, nullptr);
    EXPECT_STREQ(uri_getScheme(uri), "dmbus");
    EXPECT_EQ(uri_getPath(uri), nullptr);
    uri_destroy(uri);

    // An empty DMBUS_SYS_BUS does not count; a set one wins.
    Env empty("DMBUS_SYS_BUS", "");
    EXPECT_NE(connection_connect(dmbus_connection(p.client), nullptr, nullptr), nullptr);
    // A set DMBUS_SYS_BUS that names a missing socket makes the connect fail, yet the parsed URI
    // is still handed out.
    Env wrong("DMBUS_SYS_BUS", "dmbus://ipc:{/nonexistent/socket}");
    uri = nullptr;
    EXPECT_EQ(connection_connect(dmbus_connection(p.client), nullptr, &uri), nullptr);
    EXPECT_NE(uri, nullptr);  // handed out for the caller to free
    uri_destroy(uri);
}

// A request sent with a null peer goes to the system bus found through DMBUS_SYSTEM. Afterwards
// dmbus_systemBus(lone, false) reports a peer.
TEST(Context, SendWithoutPeerTakesTheSystemBus)
{
    Pair p;
    Env sysBus("DMBUS_SYS_BUS", nullptr);
    Env system("DMBUS_SYSTEM", p.path.c_str());
    dmbus_t* lone = dmbus_create("lone", 0, nullptr);
    p.loop.add(lone);
    Seen seen;
    request_t* req = request_create_getObject("Device", 0, 0);
    seen.attachDoneOnly(req);
    ASSERT_TRUE(dmbus_sendRequest(lone, nullptr, req));
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    EXPECT_EQ(seen.paths, std::vector<std::string>{"Device"});
    EXPECT_NE(dmbus_systemBus(lone, false), nullptr);
    request_destroy(req);
    dmbus_destroy(lone);
}

// Notifications reaching a context outside any request.
struct Heard {
    int count = 0;
    std::string last;
    peer_info_t* from = nullptr;
};
// One record per listener index: how many notifications arrived, the last one rendered as type,
// name and name=value pairs, and the peer it came from.
Heard g_heard[3];

// One plain function per index N, so each context logs to its own slot of g_heard. For example,
// type 10 named hub with parameter Object=Device renders as "10 hub Object=Device".
template <int N>
bool heard(dmbus_t*, peer_info_t* from, notification_t* n)
{
    g_heard[N].count++;
    g_heard[N].from = from;
    g_heard[N].last = std::to_string(notification_type(n)) + " " + notification_name(n);
    for (auto* prm = notification_firstParameter(n); prm; prm = notification_nextParameter(prm)) {
        // A null value is written as empty; the returned string is freed once appended.
        char* v = notification_parameter_value(prm);
        g_heard[N].last += std::string(" ") + notification_parameter_name(prm) + "=" + (v ? v : "");
        free(v);
    }
    return true;
}

TEST(Context, NotificationWithoutPeerReachesEveryBusPeer)
{
    // g_heard is global and outlives each test, so it is cleared first.
    for (auto& h : g_heard)
        h = Heard{};
    // hub listens; a and b connect to it; hub itself has a system bus (sys).
    std::string dir = tempDir();
    std::string hubPath = dir + "/hub", sysPath = dir + "/sys";
    dmbus_t* hub = dmbus_create("hub", 0, nullptr);
    dmbus_t* a = dmbus_create("a", 0, nullptr);
    dmbus_t* b = dmbus_create("b", 0, nullptr);
    dmbus_t* sys = dmbus_create("sys", 0, nullptr);
    connection_listenOnIPC(dmbus_connection(hub), hubPath.c_str());
    connection_listenOnIPC(dmbus_connection(sys), sysPath.c_str());
    peer_info_t* aPeer = connection_connectToIPC(dmbus_connection(a), hubPath.c_str());
    connection_connectToIPC(dmbus_connection(b), hubPath.c_str());
    peer_info_t* hubSys = connection_connectToIPC(dmbus_connection(hub), sysPath.c_str());
    dmbus_setNotifyHandler(a, heard<0>);
    dmbus_setNotifyHandler(b, heard<1>);
    dmbus_setNotifyHandler(sys, heard<2>);
    Loop loop;
    for (dmbus_t* c : {hub, a, b, sys})
        loop.add(c);
    // Let the hub accept both.
    loop.until([&] { return llist_size(&dmbus_connection(hub)->connections) == 3; });

    notification_t* n = notification_createApplicationStarted("hub");
    notification_addParameter(n, notification_parameter_create("Object", "Device"));
    // With a null peer the notification reaches every peer of the hub: both accepted clients and
    // the hub's own system bus. All three handlers fire with the same text.
    EXPECT_TRUE(dmbus_sendNotification(hub, nullptr, 0, n));
    ASSERT_TRUE(loop.until([&] { return g_heard[0].count && g_heard[1].count && g_heard[2].count; }));
    EXPECT_EQ(g_heard[2].last, "10 hub Object=Device");
    EXPECT_EQ(g_heard[0].last, g_heard[2].last);

    // To one peer only.
    EXPECT_TRUE(dmbus_sendNotification(hub, hubSys, 0, n));
    ASSERT_TRUE(loop.until([&] { return g_heard[2].count == 2; }));
    // The extra spin gives any stray copy to a or b time to arrive before their counts are
    // checked.
    loop.spin();
    EXPECT_EQ(g_heard[0].count, 1);
    EXPECT_EQ(g_heard[1].count, 1);

    // And back: a client's notification reaches the hub's handler with its peer.
    dmbus_setNotifyHandler(hub, heard<2>);
    g_heard[2] = Heard{};
    EXPECT_TRUE(dmbus_sendNotification(a, aPeer, 0, n));
    ASSERT_TRUE(loop.until([&] { return g_heard[2].count == 1; }));
    // The handler is given the peer on the hub's side of a's connection.
    EXPECT_NE(g_heard[2].from, nullptr);
    notification_destroy(n);

    for (dmbus_t* c : {a, b, hub, sys})
        dmbus_destroy(c);
    unlink(hubPath.c_str());
    unlink(sysPath.c_str());
    rmdir(dir.c_str());
}

// A stopping notification with no peer and no connections still returns true. One wait-and-handle
// pass on the idle connection then returns without blocking.
TEST(Context, StopFlushWithNoPeerDoesNotBlock)
{
    dmbus_t* ctx = dmbus_create("lonely", 0, nullptr);
    notification_t* n = notification_createApplicationStopping("lonely");
    EXPECT_TRUE(dmbus_sendNotification(ctx, nullptr, 0, n));  // nobody to tell is no failure
    notification_destroy(n);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    EXPECT_GE(connection_waitForEvents_r(&list, 0, nullptr, nullptr), 0);
    connection_handleEvents_r(&list, nullptr, nullptr);
    llist_cleanup(&list);
    dmbus_destroy(ctx);
}

}  // namespace
