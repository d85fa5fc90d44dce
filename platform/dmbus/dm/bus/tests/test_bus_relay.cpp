// A relay built on the message API, as the system-bus router is: it
// stamps the caller's identity, maps ids and passes replies through. The
// server applies its access lists to the stamped caller.
#include <map>

#include "bus_fixture.h"

using namespace bustest;

namespace {

// client C -> relay R <- server S (S connected to R: R is S's system bus)
struct Relay {
    std::string dir = tempDir();
    std::string path = dir + "/relay";
    // Three contexts in one process: the relay listens on path, and both the server and the client
    // connect to it.
    dmbus_t* relay = dmbus_create("relay", 0, nullptr);
    dmbus_t* server = dmbus_create("server", 0, nullptr);
    dmbus_t* client = dmbus_create("client", 0, nullptr);
    peer_info_t* serverSide = nullptr;  // relay's peer to the server
    peer_info_t* toRelay = nullptr;     // client's peer
    // Written into every forwarded request as the caller's uid, together with pid 4242, whatever
    // the client put there.
    uint32_t stampUid = 1000;
    // Relay-side ids, counting from 1. Each forwarded request gets a fresh one, so that ids chosen
    // by different clients cannot collide at the server.
    uint32_t nextId = 1;
    std::map<uint32_t, std::pair<peer_info_t*, uint32_t>> routes;  // relay id -> (client peer, client id)
    // Counts messages passed from the server back to a client through the default branch of
    // onMessage.
    int relayed = 0;
    Loop loop;

    // Order matters here: onMessage forwards requests to serverSide, so the client connects only
    // after the loop has seen the server's notification and serverSide is set.
    Relay()
    {
        buildModel(dmbus_datamodel(server));
        connection_listenOnIPC(dmbus_connection(relay), path.c_str());
        peer_info_t* up = connection_connectToIPC(dmbus_connection(server), path.c_str());
        // Installed before the loop runs, so that the server's first notification already goes
        // through onMessage.
        dmbus_setMessageHandler(relay, onMessage, this);
        for (dmbus_t* c : {relay, server, client})
            loop.add(c);
        // The server makes itself known first, so the relay knows which peer it is.
        notification_t* n = notification_createApplicationStarted("server");
        dmbus_sendNotification(server, up, 0, n);
        notification_destroy(n);
        loop.until([&] { return serverSide != nullptr; });
        toRelay = connection_connectToIPC(dmbus_connection(client), path.c_str());
    }
    // Client and server are destroyed before the relay they are connected to.
    ~Relay()
    {
        for (dmbus_t* c : {client, server, relay})
            dmbus_destroy(c);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // The relay's message handler. A notification of type 10 marks its sender as the server side.
    // A request gets the relay's stamp and a fresh id, then goes to the server. A close is matched
    // back to the relay id the server knows. Anything else is mapped back to the client's own id
    // and peer.
    static bool onMessage(dmbus_t*, peer_info_t* from, dmbus_message_t* msg, void* data)
    {
        auto* r = static_cast<Relay*>(data);
        switch (dmbus_message_type(msg)) {
        case dmbus_msg_notification:
            // Notifications of any other type are swallowed by the relay.
            if (notification_type(dmbus_message_notification(msg)) == 10)
                r->serverSide = from;
            return true;
        case dmbus_msg_request: {
            // Whatever the client wrote, the relay's stamp is what counts.
            uint32_t id = r->nextId++;
            // Remembers where the answer must go. For example, client request 7 that becomes relay
            // id 3 is stored as routes[3] = {client peer, 7}.
            r->routes[id] = {from, dmbus_message_id(msg)};
            dmbus_message_setIdentity(msg, r->stampUid, 4242);
            dmbus_message_setId(msg, id);
            // The same message object goes on, with its identity and id rewritten.
            dmbus_message_send(r->serverSide, msg);
            return true;
        }
        case dmbus_msg_close:
            // A close carries the client's id, so routes are searched by (peer, client id) to find
            // the relay id the server knows. There is no early break, so the close is forwarded
            // once for every matching route.
            for (auto& [id, route] : r->routes)
                if (route.first == from && route.second == dmbus_message_id(msg)) {
                    dmbus_message_setId(msg, id);
                    dmbus_message_send(r->serverSide, msg);
                }
            return true;
        // An answer whose relay id has no route is dropped. Routes are only ever added here, so
        // later answers under the same id still reach the client.
        default: {
            auto it = r->routes.find(dmbus_message_id(msg));
            if (it == r->routes.end())
                return true;
            // Restores the client's own id before sending the answer back; in the example above,
            // relay id 3 reaches the client's peer as 7.
            dmbus_message_setId(msg, it->second.second);
            dmbus_message_send(it->second.first, msg);
            r->relayed++;
            return true;
        }
        }
    }

    // Sends req from the client through the relay, then runs the loop until the done or cancel
    // handler fires. It returns false if the send fails or the loop's wait does not succeed.
    bool run(request_t* req, Seen& seen)
    {
        seen.attachDoneOnly(req);
        if (!dmbus_sendRequest(client, toRelay, req))
            return false;
        return loop.until([&] { return seen.dones > 0 || seen.cancels > 0; });
    }
};

// What the server saw as the caller, filled in by recordCaller; each test resets it before use.
struct Caller {
    uint32_t uid = 0, pid = 0;
    bool seen = false;
} g_caller;

// Replaces the server's getObject handler. It records the request's uid and pid, then answers
// through the default handler so the client still gets its reply.
bool recordCaller(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    g_caller.uid = request_userID(req);
    g_caller.pid = request_getPid(req);
    g_caller.seen = true;
    return default_getObjectHandler(peer, dm, req);
}

TEST(Relay, StampedIdentityReachesTheServer)
{
    Relay r;
    g_caller = Caller{};
    dmbus_getRequestHandlers(r.server)->getObject = recordCaller;
    Seen seen;
    request_t* req = request_create_getObject("Device", 0, request_get_parameters);
    ASSERT_TRUE(r.run(req, seen));
    request_destroy(req);
    EXPECT_TRUE(g_caller.seen);
    // 1000 and 4242 are the relay's stamp from onMessage, not this process's real uid and pid.
    EXPECT_EQ(g_caller.uid, 1000u);
    EXPECT_EQ(g_caller.pid, 4242u);
    EXPECT_GE(r.relayed, 2);  // the reply and the done went through the relay
}

TEST(Relay, AccessListsApplyToTheStampedCaller)
{
    Relay r;
    struct View {
        bool done = false;
        std::string secretValue = "<unset>";
        bool secretListed = false;
        std::vector<std::string> paths;
    } view;
    // Full depth from Device with no flags. The done handler collects every reply object's path
    // and notes whether Secret came back.
    request_t* req = request_create_getObject("Device", 0xFFFFFFFF, 0);
    request_setData(req, &view);
    // Captureless, so its state reaches it through the data pointer set on the request just above.
    request_setDoneHandler(req, [](request_t* q, dmbus_t*, peer_info_t*, void* d) {
        auto* v = static_cast<View*>(d);
        for (reply_item_t* it = reply_firstItem(request_reply(q)); it; it = reply_nextItem(it)) {
            object_t* o = reply_item_object(it);
            char* p = object_pathChar(o, 0);
            v->paths.push_back(p);
            free(p);
            if (parameter_t* s = object_getParameter(o, "Secret")) {
                v->secretListed = true;
                // A null char value is kept as an empty string, so the failure message below shows
                // what Secret carried.
                v->secretValue = variant_da_char(parameter_getValue(s)) ? variant_da_char(parameter_getValue(s)) : "";
            }
        }
        v->done = true;
        return true;
    });
    ASSERT_TRUE(dmbus_sendRequest(r.client, r.toRelay, req));
    ASSERT_TRUE(r.loop.until([&] { return view.done; }));
    request_destroy(req);
    // bob is not readable for uid 1000; Secret, whose value it may not
    // read, is left out rather than shown with an empty value that looks
    // real.
    EXPECT_EQ(view.paths, (std::vector<std::string>{"Device", "Device.User.1", "Device.Info"}));
    EXPECT_FALSE(view.secretListed) << view.secretValue;

    Seen missing;
    req = request_create_getObject("Device.User.2", 0, 0);
    ASSERT_TRUE(r.run(req, missing));
    request_destroy(req);
    // The hidden instance answers not_found, exactly like a path that does not exist, rather than
    // access_denied.
    EXPECT_EQ(missing.errors, std::vector<uint32_t>{dmbus_error_not_found});

    Seen denied;
    req = request_create_executeFunction("Device", "secret", 0);
    ASSERT_TRUE(r.run(req, denied));
    request_destroy(req);
    // A function the stamped caller may not run is refused with access_denied.
    EXPECT_EQ(denied.errors, std::vector<uint32_t>{dmbus_error_access_denied});
}

TEST(Relay, DirectCallerCannotForgeItsIdentity)
{
    // Straight to the server's listen socket: the kernel's credentials
    // count, not the uid in the request.
    Pair p;
    g_caller = Caller{};
    dmbus_getRequestHandlers(p.server)->getObject = recordCaller;
    Seen seen;
    request_t* req = request_create_getObject("Device", 0, 0);
    ASSERT_TRUE(p.run(req, seen));
    request_destroy(req);
    // Both ends live in this process, so the kernel-reported caller is this process's getuid() and
    // getpid().
    EXPECT_EQ(g_caller.uid, uint32_t(getuid()));
    EXPECT_EQ(g_caller.pid, uint32_t(getpid()));
}

TEST(Relay, TcpCallerWithoutSessionIsEverybody)
{
    dmbus_t* server = dmbus_create("server", 0, nullptr);
    dmbus_t* client = dmbus_create("client", 0, nullptr);
    buildModel(dmbus_datamodel(server));
    g_caller = Caller{};
    dmbus_getRequestHandlers(server)->getObject = recordCaller;
    peer_info_t* listen = nullptr;
    std::string port;
    // Tries up to 50 ports in 20000–59999, spread by pid and stepped by 131, until one binds. For
    // example, pid 100 tries 20000 + 700 % 40000 = 20700 first, then 20831, then 20962.
    for (int k = 0; k < 50 && !listen; k++) {
        port = std::to_string(20000 + (getpid() * 7 + k * 131) % 40000);
        listen = connection_listenOnTCP(dmbus_connection(server), "127.0.0.1", port.c_str(), 0);
    }
    ASSERT_NE(listen, nullptr);
    // Connects through the URI form, so the dmbus scheme's TCP path is what gets tested.
    std::string uri = "dmbus://127.0.0.1:" + port;
    peer_info_t* peer = dmbus_client_connect(client, uri.c_str());
    ASSERT_NE(peer, nullptr);
    Loop loop;
    loop.add(server);
    loop.add(client);
    Seen seen;
    request_t* req = request_create_getObject("Device", 0, 0);
    seen.attachDoneOnly(req);
    ASSERT_TRUE(dmbus_sendRequest(client, peer, req));
    ASSERT_TRUE(loop.until([&] { return seen.dones == 1; }));
    request_destroy(req);
    // A TCP caller with no session is seen as ACL_EVERYBODY, with pid 0.
    EXPECT_EQ(g_caller.uid, ACL_EVERYBODY);
    EXPECT_EQ(g_caller.pid, 0u);
    dmbus_destroy(client);
    dmbus_destroy(server);
}

TEST(Relay, TakenRequestIsAnsweredByTheRelay)
{
    Relay r;
    // A relay answering by itself, as the router does for names nobody serves.
    dmbus_setMessageHandler(
        r.relay,
        [](dmbus_t*, peer_info_t* from, dmbus_message_t* msg, void*) {
            if (dmbus_message_type(msg) != dmbus_msg_request)
                return true;
            // Takes the request out of the message, so the relay can answer on from itself. It
            // sends the reply begin, the error item and the reply end in that order, marks the
            // request done, then destroys the request it took.
            request_t* req = dmbus_message_takeRequest(msg, from);
            dmbus_replyBegin(from, req, dmbus_error_not_found);
            dmbus_writeError(from, req, dmbus_error_not_found, nullptr, request_path(req));
            dmbus_replyEnd(from, req);
            request_setDone(req);
            request_destroy(req);
            return true;
        },
        nullptr);
    Seen seen;
    request_t* req = request_create_getObject("Nobody.Here", 0, 0);
    ASSERT_TRUE(r.run(req, seen));
    request_destroy(req);
    EXPECT_EQ(seen.errors, std::vector<uint32_t>{dmbus_error_not_found});
    // The client gets exactly one done carrying not_found, just as if a server had answered.
    EXPECT_EQ(seen.dones, 1);
}

}  // namespace
