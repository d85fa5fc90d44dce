// Client requests: handler timing, ids, subscriptions, closes, cancels.
#include <algorithm>

#include "bus_fixture.h"

using namespace bustest;

namespace {

// Sending only queues the request. The test requires that no reply, done or cancel handler runs
// during dmbus_sendRequest, and that they run later from the loop.
TEST(Request, NoHandlerRunsInsideSend)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_getObject("Device", 0, 0);
    seen.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    EXPECT_EQ(seen.replies + seen.dones + seen.cancels, 0);
    // The top bit of a sent request's id must be set. Masking keeps only that bit, so an id such
    // as 0x80000005 gives 0x80000000 and passes.
    EXPECT_EQ(request_id(req) & 0x80000000u, 0x80000000u);
    // Right after the send, the request is found by its id among those pending on the peer it went
    // to. After its done, the same lookup gives null.
    EXPECT_EQ(dmbus_getPendingRequest(p.toServer, request_id(req)), req);
    // Nothing arrived inside the send, so the loop must run for the single reply and done to come
    // in.
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    EXPECT_EQ(seen.replies, 1);
    EXPECT_EQ(seen.paths, std::vector<std::string>{"Device"});
    // A plain request is no longer open after its done.
    EXPECT_EQ(dmbus_getPendingRequest(p.toServer, request_id(req)), nullptr);
    request_destroy(req);
}

// A request keeps the room of its path for the next one, at both ends of
// the bus: each still has its own path, whatever the lengths before it
// (inline, kept, past the room kept), made one after the other or alive
// together, and the host answers each with its own.
TEST(Request, EachRequestHasItsOwnPathWhateverThePathsBeforeIt)
{
    Pair p;
    // The lengths sit on either side of 15/16/17 and 255/256/257, with 1000 far past them. They
    // alternate long and short, so each request follows one of a very different size.
    const size_t lengths[] = {20, 300, 3, 255, 16, 40, 256, 15, 1000, 30, 257, 17};
    std::vector<std::string> paths;
    for (size_t n : lengths) {
        // Not there: the host names it in its error.
        std::string path = "Device.Missing";
        // The path is padded with 'x' up to n characters but never cut. "Device.Missing" is 14
        // long, so n = 3 keeps it as it is, and n = 20 adds six x.
        path.resize(std::max(n, path.size()), 'x');
        paths.push_back(path);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.size());
        request_t* req = request_create_getObject(path.c_str(), 0, 0);
        ASSERT_NE(req, nullptr);
        // The path read back must be exactly the one just given, with nothing left over from the
        // longer or shorter path before it.
        EXPECT_EQ(request_path(req), path);
        Seen seen;
        ASSERT_TRUE(p.run(req, seen));
        reply_item_t* item = reply_firstItem(request_reply(req));
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(reply_item_type(item), reply_type_error);
        // The error item names the whole path the host received, so a 1000-character path must
        // come back with all 1000 characters.
        EXPECT_EQ(reply_item_errorInfo(item), path);
        request_destroy(req);
        // An instance's path between them, answered with its object.
        Seen got;
        // A short path that exists is sent between the long missing ones. This checks that the
        // serving side does not mix an earlier path into the next answer either.
        request_t* user = request_create_getObject("Device.User.1", 0, 0);
        ASSERT_TRUE(p.run(user, got));
        EXPECT_EQ(got.paths, std::vector<std::string>{"Device.User.1"});
        request_destroy(user);
    }
    // Alive together, ended out of order, made again.
    std::vector<request_t*> alive;
    for (const std::string& path : paths)
        alive.push_back(request_create_getObject(path.c_str(), 0, 0));
    // Every even-indexed request is destroyed while the odd ones stay alive, so the new requests
    // below are made while others still hold their paths.
    for (size_t i = 0; i < alive.size(); i += 2) {
        request_destroy(alive[i]);
        alive[i] = nullptr;
    }
    // Even slots are refilled from the other end of the list. Slot 0 gets paths[11], of length 17,
    // and slot 2 gets paths[9], of length 30.
    for (size_t i = 0; i < alive.size(); i += 2)
        alive[i] = request_create_getObject(paths[paths.size() - 1 - i].c_str(), 0, 0);
    for (size_t i = 0; i < alive.size(); ++i) {
        // Odd slots must still hold their first paths, and even slots the mirrored ones. For
        // example, i = 4 expects paths[7], the 15-character path.
        EXPECT_EQ(request_path(alive[i]), i % 2 ? paths[i] : paths[paths.size() - 1 - i]) << i;
        request_destroy(alive[i]);
    }
}

TEST(Request, SendRefusals)
{
    Pair p;
    request_t* req = request_create_getObject("Device", 0, 0);
    // A null context is refused and leaves dmbus_error set to invalid_parameter.
    EXPECT_FALSE(dmbus_sendRequest(nullptr, p.toServer, req));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    // A null request is refused as well. Only the failure is checked, not the error code.
    EXPECT_FALSE(dmbus_sendRequest(p.client, p.toServer, nullptr));
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    EXPECT_FALSE(dmbus_sendRequest(p.client, p.toServer, req));  // sent once only
    request_destroy(req);
    // Creation refuses bad input too: a null path gives no request, and so does an empty function
    // name.
    EXPECT_EQ(request_create_getObject(nullptr, 0, 0), nullptr);
    EXPECT_EQ(request_create_executeFunction("A", "", 0), nullptr);
}

TEST(Request, DestroyRightAfterSendStillApplies)
{
    Pair p;
    request_t* set = request_create_setObject("Device", 0);
    variant_t v{};
    variant_setChar(&v, "fire-and-forget");
    request_addParameter(set, "Name", &v);
    variant_cleanup(&v);
    Seen seen;
    seen.attachAll(set);
    request_setDestroyHandler(set, Seen::onDestroy);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, set));
    // Destroying the request at once does not withdraw it. Its destroy handler runs right away,
    // yet the server still applies the set below.
    request_destroy(set);
    EXPECT_EQ(seen.destroys, 1);
    object_t* dev = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device", 0, 0);
    // The loop runs until the server's model holds the sent Name. The returned string is freed on
    // each pass, and a null one simply counts as not yet.
    ASSERT_TRUE(p.loop.until([&] {
        char* name = object_parameterCharValue(dev, "Name");
        bool done = name && std::string(name) == "fire-and-forget";
        free(name);
        return done;
    }));
    // Further passes give any late answer time to arrive. None of the destroyed request's handlers
    // may run for it.
    p.loop.spin();
    EXPECT_EQ(seen.replies + seen.dones + seen.cancels, 0);  // late answers are dropped
}

TEST(Request, DestroyInsideDoneHandler)
{
    Pair p;
    Seen seen;
    // With this flag set, the done handler destroys the request itself. The destroy handler must
    // then have run exactly once by the time the done is counted.
    seen.destroyInDone = true;
    request_t* req = request_create_getObject("Device", 0, 0);
    seen.attachAll(req);
    request_setDestroyHandler(req, Seen::onDestroy);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    EXPECT_EQ(seen.destroys, 1);
}

// Each notification item reaches the reply handler once, and the
// subscription stays open after done.
TEST(Request, SubscriptionDeliversEachItemOnce)
{
    Pair p;
    Seen seen;
    // With notify_only there are no initial objects. no_object_updates drops the object item that
    // otherwise follows each notification, as ObjectUpdatesFollowNotificationsUnlessRefused shows.
    uint32_t attrs = request_notify_value_changed | request_notify_object_added | request_notify_only |
                     request_notify_no_object_updates;
    // Depth 0xFFFFFFFF covers the whole subtree below Device, so the new instance of Device.User
    // is watched too.
    request_t* req = request_create_getObject("Device", 0xFFFFFFFF, attrs);
    seen.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    EXPECT_TRUE(seen.types.empty());  // notifications only: no initial objects
    // After its done, the subscription is still pending on the peer, unlike the plain get in the
    // first test.
    EXPECT_EQ(dmbus_getPendingRequest(p.toServer, request_id(req)), req);

    object_t* root = datamodel_root(dmbus_datamodel(p.server));
    object_t* dev = object_getObject(root, "Device", 0, 0);
    // Two separate commits give two notifications for Name, not one merged one.
    object_parameterSetCharValue(dev, "Name", "one");
    object_commit(dev);
    object_parameterSetCharValue(dev, "Name", "two");
    object_commit(dev);
    object_t* user = object_getObject(root, "Device.User", 0, 0);
    // alice and bob hold indexes 1 and 2, so the new instance "dave" becomes Device.User.3, as the
    // third note expects.
    object_createInstance(user, 0, "dave");
    object_commit(user);
    // After the three notes arrive, more passes are run. A duplicate delivery would then show up
    // as a fourth note and fail the size check.
    ASSERT_TRUE(p.loop.until([&] { return seen.notes.size() >= 3; }));
    p.loop.spin();
    ASSERT_EQ(seen.notes.size(), 3u);
    // Paths as the data model names them: dots, instance indexes.
    EXPECT_EQ(seen.notes[0], "1 Name Device");
    EXPECT_EQ(seen.notes[1], "1 Name Device");
    EXPECT_EQ(seen.notes[2], "2 dave Device.User.3");
    EXPECT_EQ(seen.replies, 3);
    // Only the new items were there at each call.
    EXPECT_EQ(seen.types.size(), 3u);
    request_destroy(req);
}

TEST(Request, DeletionsReachSubscribersWithinTheirDepth)
{
    Pair p;
    Seen deep, shallow;
    uint32_t attrs = request_notify_object_deleted | request_notify_only;
    // The first request watches Device.User one level down, where bob is an instance. The second
    // watches Device.Info five levels deep, a branch that does not hold bob.
    request_t* d = request_create_getObject("Device.User", 1, attrs);
    request_t* s = request_create_getObject("Device.Info", 5, attrs);
    deep.attachAll(d);
    shallow.attachAll(s);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, d));
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, s));
    ASSERT_TRUE(p.loop.until([&] { return deep.dones == 1 && shallow.dones == 1; }));
    object_t* user = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device.User", 0, 0);
    // bob is found by his key. The deletion is announced only once the commit on the template
    // runs.
    object_delete(object_getObject(user, "bob", 1, 0));
    object_commit(user);
    ASSERT_TRUE(p.loop.until([&] { return deep.notes.size() == 1; }));
    p.loop.spin();
    // Only the leading code of the deep subscriber's note is checked; its name and path are not.
    EXPECT_EQ(deep.notes[0].substr(0, 2), "3 ");
    EXPECT_TRUE(shallow.notes.empty());  // not below Device.Info
    request_destroy(d);
    request_destroy(s);
}

TEST(Request, ObjectUpdatesFollowNotificationsUnlessRefused)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_getObject("Device", 0, request_notify_value_changed | request_notify_only);
    seen.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    object_t* dev = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device", 0, 0);
    object_parameterSetCharValue(dev, "Name", "three");
    object_commit(dev);
    // Without no_object_updates, the notification is followed by an object item for the changed
    // object. That makes two types for one change.
    ASSERT_TRUE(p.loop.until([&] { return seen.types.size() >= 2; }));
    EXPECT_EQ(seen.types, (std::vector<int>{reply_type_notification, reply_type_object}));
    EXPECT_EQ(seen.paths, std::vector<std::string>{"Device"});
    request_destroy(req);
}

// A get handler of our own that keeps its subscriptions in a list.
request_list_t g_subs;

// The handler frames its answer with replyBegin/replyEnd, lets default_getObject write the items,
// and calls setDone only after replyEnd. It also keeps the request so the test can write to it
// later.
bool keepingGet(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    dmbus_replyBegin(peer, req, 0);
    // default_getObject is given the model's root, not the requested object, together with the
    // request's own depth and attributes.
    bool ok = default_getObject(peer, datamodel_root(dm), request_depth(req), request_attributes(req), req);
    // Only a successful get with some notify bit is kept. A plain get is answered and left out of
    // the list.
    if (ok && (request_attributes(req) & request_notify_all))
        request_list_add(&g_subs, req);
    dmbus_replyEnd(peer, req);
    request_setDone(req);
    return ok;
}

TEST(Request, ClosingASubscriptionUnlinksTheServedRequest)
{
    Pair p;
    // g_subs is global, so it is initialized before the handler can add to it and cleaned up at
    // the end of the test.
    request_list_initialize(&g_subs);
    request_handlers_t* h = dmbus_getRequestHandlers(p.server);
    h->getObject = keepingGet;
    // The test expects g_subs to empty after the client's close. So this close handler must take
    // the served request out of the list it was added to.
    h->closeRequest = default_closeRequestHandler;
    Seen seen;
    // A path the server does not hold still answers true: the handler
    // subscribes anyway.
    request_t* req = request_create_getObject("org.example", 0, request_notify_custom | request_notify_only);
    seen.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    EXPECT_TRUE(seen.errors.empty());  // notify-only: absence is not reported
    ASSERT_FALSE(llist_isEmpty(&g_subs));
    request_t* served = request_list_first(&g_subs);
    // The kept request is the server's copy, so request_isServed must report it as served.
    EXPECT_TRUE(request_isServed(served));

    // The server writes to its subscriber as the bridge does.
    notification_t* n = notification_create(101);
    notification_setName(n, "Signal");
    notification_setObjectPath(n, request_path(served));
    // The notification is written between replyBegin and replyEnd, the same way a handler's own
    // answer is. It is destroyed only after the writes.
    dmbus_replyBegin(request_peer(served), served, 0);
    dmbus_writeNotification(request_peer(served), served, n);
    dmbus_replyEnd(request_peer(served), served);
    notification_destroy(n);
    ASSERT_TRUE(p.loop.until([&] { return seen.notes.size() == 1; }));
    EXPECT_EQ(seen.notes[0], "101 Signal org.example");

    request_destroy(req);  // sends the close
    // The close travels to the server, and its close handler empties g_subs, which is the
    // condition waited for here.
    ASSERT_TRUE(p.loop.until([&] { return llist_isEmpty(&g_subs); }));
    request_list_cleanup(&g_subs);
}

// Execute handler that forwards elsewhere: busy, with a call context.
struct Forward {
    // Set by forwardingExecute and read by the tests. Every test that uses it first resets it to
    // an empty value.
    function_call_t* fcall = nullptr;
    request_t* req = nullptr;
    int cancelled = 0;
} g_fwd;

// Counts how often the served call is cancelled. It also checks that the user data set on the call
// comes back as the handler's argument.
void fwdCancelled(function_call_t* fcall, void* data)
{
    g_fwd.cancelled++;
    EXPECT_EQ(data, &g_fwd);
}

// The handler makes a function-call context for the served request and marks the request busy. It
// returns true without writing an answer, so no done goes out until the call is answered later.
bool forwardingExecute(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    g_fwd.fcall = fcall_create(peer, req, nullptr, datamodel_root(dm));
    g_fwd.req = req;
    fcall_setUserData(g_fwd.fcall, &g_fwd);
    fcall_setCancelHandler(g_fwd.fcall, fwdCancelled);
    request_setBusy(req);
    return true;
}

TEST(Request, BusyAnswerArrivesLater)
{
    Pair p;
    // g_fwd is shared by several tests, so a call left over from an earlier test must not be seen
    // here.
    g_fwd = Forward{};
    dmbus_getRequestHandlers(p.server)->executeFunction = forwardingExecute;
    Seen seen;
    request_t* req = request_create_executeFunction("org.x", "Ping", 0);
    seen.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return g_fwd.fcall != nullptr; }));
    // Once the handler has run, extra passes show that a busy request sends no done by itself.
    p.loop.spin();
    EXPECT_EQ(seen.dones, 0);  // busy: no done yet

    // The late answer, as a forwarded call writes it.
    request_t* served = fcall_request(g_fwd.fcall);
    peer_info_t* peer = fcall_peer(g_fwd.fcall);
    ASSERT_NE(served, nullptr);
    variant_t v{};
    variant_setChar(&v, "pong");
    dmbus_replyBegin(peer, served, 0);
    dmbus_writeFunctionReturnBegin(peer, served);
    dmbus_writeReturnValue(peer, served, &v);
    dmbus_writeFunctionReturnEnd(peer, served);
    dmbus_replyEnd(peer, served);
    variant_cleanup(&v);
    // setDone completes the answer. After it, the call no longer holds a request, and destroying
    // the call does not count as a cancel.
    request_setDone(served);
    EXPECT_EQ(fcall_request(g_fwd.fcall), nullptr);  // the answer is complete
    fcall_destroy(g_fwd.fcall);
    ASSERT_TRUE(p.loop.until([&] { return seen.dones == 1; }));
    EXPECT_EQ(seen.retval, "pong");
    EXPECT_EQ(g_fwd.cancelled, 0);
    request_destroy(req);
}

TEST(Request, ClosingABusyCallCancelsItsFunctionCall)
{
    Pair p;
    g_fwd = Forward{};
    dmbus_getRequestHandlers(p.server)->executeFunction = forwardingExecute;
    request_t* req = request_create_executeFunction("org.x", "Ping", 0);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return g_fwd.fcall != nullptr; }));
    // Destroying the client's request closes the busy call. The server then runs the call's cancel
    // handler exactly once.
    request_destroy(req);
    ASSERT_TRUE(p.loop.until([&] { return g_fwd.cancelled == 1; }));
}

TEST(Request, PeerLossCancelsPendingRequests)
{
    Pair p;
    g_fwd = Forward{};
    dmbus_getRequestHandlers(p.server)->executeFunction = forwardingExecute;
    Seen seen;
    request_t* req = request_create_executeFunction("org.x", "Ping", 0);
    seen.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return g_fwd.fcall != nullptr; }));
    uint32_t id = request_id(req);
    // The server side goes away: its served peer is destroyed.
    peer_info_t* served = request_peer(g_fwd.req);
    peer_destroy(served);
    // The cancel handler has already run inside peer_destroy. This is checked before the loop runs
    // again.
    EXPECT_EQ(g_fwd.cancelled, 1);  // served side: the call heard of it
    // The client sees a cancel instead of a done, and the request is no longer pending under its
    // id.
    ASSERT_TRUE(p.loop.until([&] { return seen.cancels == 1; }));
    EXPECT_EQ(seen.dones, 0);
    EXPECT_EQ(dmbus_getPendingRequest(p.toServer, id), nullptr);
    request_destroy(req);  // still the creator's to free
}

}  // namespace
