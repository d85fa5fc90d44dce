// The router between real processes: servers announce their objects, the
// test process is the client.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

// Whole-line equality, not a prefix match.
bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// rfind with position 0 can only match at the start, so this counts the lines that begin with
// prefix.
size_t countPrefix(const std::vector<std::string>& v, const std::string& prefix)
{
    return size_t(std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The conventional uid of "nobody"; child processes run as it to act as an unprivileged user.
constexpr uint32_t kNobody = 65534;

}  // namespace

// SysbusTest runs the router; servers_ holds the started servers in start order, and
// RouteCase::server indexes it.
class Router : public SysbusTest {};

// seenPath is the path the server logs for the request; it is compared only up to the " uid="
// stamp the server adds.
struct RouteCase {
    const char* path;
    uint32_t attrs;
    int server;  // index in the started servers
    const char* seenPath;
};

TEST_F(Router, RoutesByFirstElementInEveryNotation)
{
    startServer("appA", {"Alpha"});
    startServer("appB", {"Beta", "Gamma"});
    startServer("bridge", {"org"});
    // The last two rows show notation: with key notation only, the dotted path stops at "org"; in
    // slash notation "org.a.Svc" is tried first, is not registered, and the alt "org" reaches the
    // bridge.
    const RouteCase cases[] = {
        {"Alpha", 0, 0, "Alpha"},
        {"Beta.Sub", 0, 1, "Beta.Sub"},
        {"/Gamma/Sub", request_attr_slash_separator, 1, "/Gamma/Sub"},
        {"Gamma/Sub", request_attr_slash_separator | request_attr_key_notation, 1, "Gamma/Sub"},
        {"org.a.Svc/org/a/Obj.org.a.Iface", request_attr_key_notation, 2, "org.a.Svc/org/a/Obj.org.a.Iface"},
        {"org.a.Svc/org/a/Obj", request_attr_slash_separator, 2, "org.a.Svc/org/a/Obj"},
    };
    for (const RouteCase& c : cases) {
        request_t* req = request_create_getObject(c.path, 0, c.attrs);
        Result res = call(req);
        request_destroy(req);
        EXPECT_TRUE(res.done) << c.path;
        // The path reaches the server unchanged; only the caller's stamp follows it, hence the cut
        // at " uid=".
        std::string line = waitLine(servers_[size_t(c.server)], "REQ get ");
        EXPECT_EQ(line.substr(0, line.find(" uid=")), std::string("REQ get ") + c.seenPath) << c.path;
    }
    // Each request reached its server only.
    for (size_t i = 0; i < servers_.size(); i++)
        EXPECT_EQ(countPrefix(linesOf(servers_[i]), "REQ get"), i == 0 ? 1u : i == 1 ? 3u : 2u);

    // The answer comes back whole: the object with its five parameters.
    request_t* req = request_create_getObject("Alpha", 0, request_get_parameters);
    // The loop above expects per-server counts of 1, 3 and 2: appA got Alpha, appB the three Beta
    // and Gamma paths, and the bridge the two org paths.
    Result res = call(req);
    request_destroy(req);
    ASSERT_EQ(res.objects.size(), 1u);
    EXPECT_EQ(res.objects[0], "Alpha");
    EXPECT_EQ(res.params[0], (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5"}));
}

TEST_F(Router, UnknownFirstElementIsNotFoundAndDone)
{
    startServer("appA", {"Alpha"});
    for (const char* path : {"Nope", "Nope.Alpha", "/Nope/x"}) {
        // Only "/Nope/x" is sent in slash notation; in dot notation "Nope.Alpha" still has "Nope"
        // as its first element, even though Alpha is served.
        request_t* req = request_create_getObject(path, 0, path[0] == '/' ? request_attr_slash_separator : 0);
        Result res = call(req);
        request_destroy(req);
        EXPECT_TRUE(res.done) << path;
        EXPECT_EQ(res.errors, std::vector<uint32_t>{dmbus_error_not_found}) << path;
        EXPECT_TRUE(res.objects.empty()) << path;
    }
    // The router answers an unknown first element itself, so appA logs no request at all.
    EXPECT_EQ(countPrefix(linesOf(servers_[0]), "REQ"), 0u);
}

TEST_F(Router, ErrorItemsStayBeforeTheFunctionReturn)
{
    startServer("appA", {"Alpha"});
    // The test server's "Fail" function gives an error; res.order records reply item types as they
    // arrive.
    request_t* req = request_create_executeFunction("Alpha", "Fail", 0);
    Result res = call(req);
    request_destroy(req);
    ASSERT_TRUE(res.done);
    ASSERT_FALSE(res.errors.empty());
    ASSERT_FALSE(res.order.empty());
    // The error item must come first, so it is relayed ahead of the function's return and not
    // after it.
    EXPECT_EQ(res.order.front(), reply_type_error);
}

TEST_F(Router, StampsTheCallersUidAndPid)
{
    startServer("appA", {"Alpha"});
    // The test process itself (root).
    request_t* req = request_create_executeFunction("Alpha", "Who", 0);
    // "Who" returns the uid and pid the request carried, as stamped by the router.
    Result res = call(req);
    request_destroy(req);
    ASSERT_EQ(res.returns.size(), 1u);
    EXPECT_EQ(res.returns[0], "uid=0 pid=" + std::to_string(::getpid()));

    // Another user, through the client framework.
    Proc who = spawn({bin("sysbus_test_client"), "who", "Alpha"}, kNobody);
    EXPECT_EQ(waitLine(who, "RET "), "RET uid=65534 pid=" + std::to_string(who.pid));
    EXPECT_EQ(waitLine(who, "DONE"), "DONE");
    stop(who);

    // The same user sending a frame that claims to be root, pid 1.
    Proc forger = spawn({bin("sysbus_test_client"), "forge", "Alpha", "0", "1"}, kNobody);
    EXPECT_EQ(waitLine(forger, "RET "), "RET uid=65534 pid=" + std::to_string(forger.pid));
    EXPECT_EQ(waitLine(forger, "DONE"), "DONE");
    std::string stamp = "REQ exec Alpha uid=65534 pid=" + std::to_string(forger.pid);
    EXPECT_EQ(waitLine(servers_[0], stamp), stamp);
    stop(forger);
}

TEST_F(Router, OnlyRootOrTheBusUserMayAskForAnotherUser)
{
    startServer("appA", {"Alpha"});
    struct Case {
        uid_t runAs;
        const char* behalf;
        uint32_t seen;
    };
    // On-behalf is honoured only when the sender is root: root asking for 1000 is seen as 1000,
    // while nobody asking for 0 or 1000 stays 65534.
    const Case cases[] = {
        {0, "1000", 1000},          // root (the bridge) asks for a D-Bus caller
        {0, "0", 0},
        {kNobody, "0", kNobody},    // anybody else stays who the kernel says
        {kNobody, "1000", kNobody},
    };
    for (const Case& c : cases) {
        Proc p = spawn({bin("sysbus_test_client"), "behalf", "Alpha", c.behalf}, c.runAs);
        std::string ret = "RET uid=" + std::to_string(c.seen) + " pid=" + std::to_string(p.pid);
        EXPECT_EQ(waitLine(p, "RET "), ret) << c.runAs << " for " << c.behalf;
        EXPECT_EQ(waitLine(p, "DONE"), "DONE");
        std::string stamp = "REQ exec Alpha uid=" + std::to_string(c.seen) + " pid=" + std::to_string(p.pid);
        EXPECT_EQ(waitLine(servers_[0], stamp), stamp);
        stop(p);
    }
}

TEST_F(Router, OpenSessionIsAnsweredButGrantsNothing)
{
    startServer("appA", {"Alpha"});
    // openSession is answered with a done and no errors, yet the identity used afterwards stays
    // the connection's own.
    request_t* session = request_create_openSession("nobody");
    Result s = call(session);
    request_destroy(session);
    EXPECT_TRUE(s.done);
    EXPECT_TRUE(s.errors.empty());
    // root stays root after claiming to be "nobody"; the name changes nothing.
    request_t* req = request_create_executeFunction("Alpha", "Who", 0);
    Result res = call(req);
    request_destroy(req);
    ASSERT_EQ(res.returns.size(), 1u);
    EXPECT_EQ(res.returns[0], "uid=0 pid=" + std::to_string(::getpid()));

    // A name only recorded is kept to 255 bytes, however long it came.
    std::string longName(300000, 'n');
    session = request_create_openSession(longName.c_str());
    s = call(session);
    request_destroy(session);
    EXPECT_TRUE(s.done);
    // The router's log must hold the name cut to exactly 255 'n's inside the quotes, and nowhere a
    // run of 256.
    std::string log = fileText(dir_ + "/router.log");
    EXPECT_NE(log.find("for user \"" + std::string(255, 'n') + "\" recorded"), std::string::npos);
    EXPECT_EQ(log.find(std::string(256, 'n')), std::string::npos);
}

// What one connection has under way is bounded: past 32 requests read and
// not answered, the rest stay in its socket until some end.
TEST_F(Router, AConnectionHasAtMost32RequestsUnderWay)
{
    Proc& host = startServer("appA", {"Alpha"});
    request_t* hold = request_create_executeFunction("Alpha", "Hold", 0);
    // captureFrame turns a request into its wire bytes, so that withId can give each copy its own
    // id and all 40 can go out in one raw send.
    std::string holdFrame = captureFrame(ctx_, &loop_, hold, dir_);
    request_destroy(hold);
    request_t* sub = request_create_getObject("Alpha.Sub", 0, 0);
    std::string getFrame = captureFrame(ctx_, &loop_, sub, dir_);
    request_destroy(sub);
    // 32 calls that are never answered, then 8 gets.
    std::string all;
    // Ids 1 to 32 are Hold calls that stay unanswered; ids 33 to 40 are gets queued behind them on
    // the same connection.
    for (uint32_t i = 1; i <= 40; i++)
        all += withId(i <= 32 ? holdFrame : getFrame, i);
    RawBus holder;
    ASSERT_TRUE(holder.connect(sock_));
    ASSERT_TRUE(holder.send(all));
    auto count = [&](const char* prefix) { return countPrefix(linesOf(host), prefix); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the host's output every 20 ms until 32 exec lines are seen or 60 seconds pass.
    while (count("REQ exec Alpha") < 32 && std::chrono::steady_clock::now() < deadline)
        linesOf(host, 20);
    ASSERT_EQ(count("REQ exec Alpha"), 32u);
    // Another connection's request reaches the host after them; none of
    // the gets behind them came.
    request_t* req = request_create_getObject("Alpha", 0, 0);
    // A request from the fixture's own connection is still routed, since the bound is counted per
    // connection.
    Result res = call(req);
    request_destroy(req);
    EXPECT_TRUE(res.done);
    EXPECT_NE(waitLine(host, "REQ get Alpha uid"), "");
    // The 8 gets were never read from the holder's socket, so the host logged none of them.
    EXPECT_EQ(count("REQ get Alpha.Sub"), 0u);
    // The host goes, its 32 end: the gets are read (and answered: nobody
    // serves Alpha now).
    stop(host);
    int cancels = 0, dones = 0;
    // Counts message types until 8 dones arrive, or until next gives null after waiting 60
    // seconds.
    while (dones < 8) {
        dmbus_message_t* msg = holder.next(60000);
        if (!msg)
            break;
        cancels += dmbus_message_type(msg) == dmbus_msg_cancel;
        dones += dmbus_message_type(msg) == dmbus_msg_done;
        dmbus_message_destroy(msg);
    }
    EXPECT_EQ(cancels, 32);
    EXPECT_EQ(dones, 8);
}

TEST_F(Router, RootAtDepthZeroIsOneSynthesisedObject)
{
    startServer("appA", {"Alpha"});
    startServer("appB", {"Beta", "Gamma"});
    // The path is "/" whenever the slash bit is set in attrs and "" otherwise; each set of
    // attributes must give the same synthesised answer.
    for (uint32_t attrs : {0u, uint32_t(request_attr_slash_separator), 0x8101fu}) {
        request_t* req = request_create_getObject(attrs & request_attr_slash_separator ? "/" : "", 0, attrs);
        Result res = call(req);
        request_destroy(req);
        EXPECT_TRUE(res.done);
        ASSERT_EQ(res.objects.size(), 1u) << attrs;
        EXPECT_EQ(res.objects[0], "");
        // The root object has empty name and lists every announced name as its children, while no
        // server logs a request.
        EXPECT_EQ(res.children[0], (std::vector<std::string>{"Alpha", "Beta", "Gamma"})) << attrs;
        EXPECT_TRUE(res.errors.empty());
    }
    for (Proc& s : servers_)
        EXPECT_EQ(countPrefix(linesOf(s), "REQ"), 0u);
}

TEST_F(Router, FanOutRelaysEveryServerAndSendsOneDone)
{
    startServer("appA", {"Alpha"});
    startServer("appB", {"Beta", "Gamma"});

    // Below the client framework: a second done would be visible here.
    RawBus raw;
    ASSERT_TRUE(raw.connect(sock_));
    // Depth 0xFFFFFFFF asks for the whole tree below root, which sends the request to every
    // server.
    request_t* req = request_create_getObject("/", 0xFFFFFFFFu, request_attr_slash_separator);
    std::string frame = captureFrame(ctx_, &loop_, req, dir_);
    request_destroy(req);
    ASSERT_FALSE(frame.empty());
    ASSERT_TRUE(raw.send(frame));
    int dones = 0;
    std::vector<std::string> before;  // objects that came before the done
    // The timeout is 10 s until the first done, then 300 ms, so a second done arriving soon after
    // would still be counted.
    while (dmbus_message_t* msg = raw.next(dones ? 300 : 10000)) {
        if (dmbus_message_type(msg) == dmbus_msg_done)
            dones++;
        // Only objects that arrive before the done are collected, so the relay must finish before
        // the single done.
        if (dmbus_message_type(msg) == dmbus_msg_reply && !dones)
            for (reply_item_t* it = reply_firstItem(dmbus_message_reply(msg)); it; it = reply_nextItem(it))
                if (reply_item_type(it) == reply_type_object)
                    before.push_back(object_name(reply_item_object(it), 0));
        dmbus_message_destroy(msg);
    }
    EXPECT_EQ(dones, 1);
    for (const char* name : {"Alpha", "Beta", "Gamma", "Sub"})
        EXPECT_TRUE(contains(before, name)) << name;

    // A find whose pattern starts with a wildcard asks every server.
    request_t* find = request_create_findObjects("", "*.Sub", 0xFFFFFFFFu, 0);
    Result res = call(find);
    request_destroy(find);
    EXPECT_EQ(res.dones, 1);
    EXPECT_TRUE(contains(res.objects, "Alpha.Sub"));
    EXPECT_TRUE(contains(res.objects, "Beta.Sub"));
    EXPECT_TRUE(contains(res.objects, "Gamma.Sub"));
    // The base is empty, so the server's log line has two spaces between "find" and the uid stamp.
    EXPECT_EQ(waitLine(servers_[0], "REQ find"), "REQ find  uid=0 pid=" + std::to_string(::getpid()));
    EXPECT_NE(waitLine(servers_[1], "REQ find"), "");
}

TEST_F(Router, FanOutReportsALostServerAndStillEndsOnce)
{
    startServer("appA", {"Alpha"});
    // With --stall-root, appB logs the root get but never answers it.
    startServer("appB", {"Beta"}, {}, {"--stall-root"});
    request_t* req = request_create_getObject("/", 0xFFFFFFFFu, request_attr_slash_separator);
    Result res;
    // start sends without waiting; pump drives the event loop, so the results arrive in res while
    // the test goes on.
    ASSERT_TRUE(start(req, &res));
    EXPECT_NE(waitLine(servers_[1], "REQ get /"), "");
    // appA answered; appB never will.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!contains(res.objects, "Alpha") && std::chrono::steady_clock::now() < deadline)
        pump(20);
    EXPECT_FALSE(res.done);
    // Killing appB ends the fan-out: it still gets one done, carrying a request_cancelled error
    // item instead of a cancel, and keeps appA's objects.
    stop(servers_[1], SIGKILL);
    EXPECT_TRUE(pumpUntil(res.done));
    EXPECT_EQ(res.dones, 1);
    EXPECT_FALSE(res.cancelled);
    EXPECT_EQ(res.errors, std::vector<uint32_t>{dmbus_error_request_cancelled});
    EXPECT_TRUE(contains(res.objects, "Alpha"));
    request_destroy(req);
}

TEST_F(Router, ServerLossCancelsItsRequestsAndDropsItsNames)
{
    startServer("appA", {"Alpha"});
    startServer("appB", {"Beta"});
    request_t* held = request_create_executeFunction("Alpha", "Hold", 0);
    Result res;
    ASSERT_TRUE(start(held, &res));
    EXPECT_NE(waitLine(servers_[0], "REQ exec Alpha"), "");
    stop(servers_[0], SIGKILL);
    // A request held by a lost server ends with a cancel, not a done.
    EXPECT_TRUE(pumpUntil(res.cancelled));
    EXPECT_FALSE(res.done);
    request_destroy(held);

    // waitNames with false waits until Alpha is gone from the router, leaving only Beta at root.
    EXPECT_TRUE(waitNames({"Alpha"}, false));
    EXPECT_EQ(rootNames(), std::vector<std::string>{"Beta"});
    request_t* req = request_create_getObject("Alpha", 0, 0);
    Result gone = call(req);
    request_destroy(req);
    EXPECT_EQ(gone.errors, std::vector<uint32_t>{dmbus_error_not_found});
}

TEST_F(Router, ClientLossClosesItsRequestsAtTheServer)
{
    startServer("appA", {"Alpha"});
    // The client's hold command sends a Hold call and prints SENT.
    Proc client = spawn({bin("sysbus_test_client"), "hold", "Alpha"});
    EXPECT_EQ(waitLine(client, "SENT"), "SENT");
    EXPECT_NE(waitLine(servers_[0], "REQ exec Alpha"), "");
    stop(client, SIGKILL);
    // Killing the client makes the router close its open request at the server, which logs CLOSE
    // with the object.
    EXPECT_EQ(waitLine(servers_[0], "CLOSE"), "CLOSE Alpha");
}

TEST_F(Router, SubscriptionRelaysNotificationsUntilTheClientCloses)
{
    startServer("appA", {"Alpha"});
    request_t* sub = request_create_getObject("Alpha", 0, request_notify_value_changed | request_notify_only);
    Result events;
    ASSERT_TRUE(start(sub, &events));
    // The subscription's done comes first; its notifications arrive afterwards on the same
    // request.
    ASSERT_TRUE(pumpUntil(events.done));

    for (const char* value : {"one", "two"}) {
        request_t* set = request_create_setObject("Alpha", 0);
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        variant_setChar(&v, value);
        request_addParameter(set, "P1", &v);
        variant_cleanup(&v);
        Result r = call(set);
        request_destroy(set);
        EXPECT_TRUE(r.done);
        EXPECT_TRUE(r.errors.empty());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.notifications.size() < 2 && std::chrono::steady_clock::now() < deadline)
        pump(20);
    // Each of the two sets gives one notification, both with the same type value.
    EXPECT_EQ(events.notifications, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(events.dones, 1);

    // Destroying the subscription request ends it, and the router passes a CLOSE on to the server.
    request_destroy(sub);
    pump(-1);
    EXPECT_EQ(waitLine(servers_[0], "CLOSE"), "CLOSE Alpha");
}

TEST_F(Router, NotificationsGoToEveryOtherPeer)
{
    startServer("appA", {"Alpha"});
    // The newcomer's announcement reaches the peers already there.
    startServer("appB", {"Beta"});
    // NOTE 10 carries the newcomer's application name to the peers already there.
    EXPECT_NE(waitLine(servers_[0], "NOTE 10 appB"), "");
    EXPECT_TRUE(contains(clientNotes(), "10 appB"));

    // A change-setting with a name reaches that application only.
    notification_t* targeted = notification_create(notify_application_change_setting);
    // With a name set, the change-setting goes only to that application; the second notification,
    // with no name, goes to every peer.
    notification_setName(targeted, "appB");
    notification_addParameter(targeted, notification_parameter_create("TraceLevel", "500"));
    EXPECT_TRUE(dmbus_sendNotification(ctx_, bus_, 0, targeted));
    notification_destroy(targeted);
    notification_t* all = notification_create(notify_application_change_setting);
    notification_addParameter(all, notification_parameter_create("TraceLevel", "400"));
    EXPECT_TRUE(dmbus_sendNotification(ctx_, bus_, 0, all));
    notification_destroy(all);
    size_t notesBefore = clientNotes().size();

    // appB gets the named notification first and then the broadcast with an empty name; appA gets
    // the broadcast only.
    EXPECT_EQ(waitLine(servers_[1], "NOTE 12"), "NOTE 12 appB");
    EXPECT_EQ(waitLine(servers_[1], "NOTE 12"), "NOTE 12 ");
    EXPECT_EQ(waitLine(servers_[0], "NOTE 12"), "NOTE 12 ");
    // The sender does not get its own: a request after it comes back first.
    request_t* req = request_create_getObject("Alpha", 0, 0);
    Result res = call(req);
    request_destroy(req);
    EXPECT_TRUE(res.done);
    EXPECT_EQ(clientNotes().size(), notesBefore);
}

TEST_F(Router, FirstOwnerKeepsItsNameAndALaterServerGetsTheRest)
{
    startServer("appA", {"Alpha"});
    startServer("appC", {"Alpha", "Delta"});
    // appC is told in its verdict who keeps Alpha (maybe before it says
    // READY); appA hears of appC's Delta alone.
    const std::string verdict = "NOTE 13 appC Accepted=Delta Refused=Alpha Owner=appA";
    // The verdict may come before the test starts waiting, so lines already read are checked
    // first.
    EXPECT_TRUE(countPrefix(linesOf(servers_[1], 0), verdict) > 0 || waitLine(servers_[1], verdict) != "");
    EXPECT_NE(waitLine(servers_[0], "NOTE 10 appC"), "");
    // appA's own verdict, from its earlier announcement, is seen exactly once.
    EXPECT_EQ(countPrefix(linesOf(servers_[0]), "NOTE 13 appA Accepted=Alpha"), 1u);
    EXPECT_EQ(countPrefix(linesOf(servers_[0]), "NOTE 13 appC"), 0u) << "a verdict goes to its announcer alone";
    for (const char* name : {"Alpha", "Delta"}) {
        request_t* req = request_create_getObject(name, 0, 0);
        Result res = call(req);
        request_destroy(req);
        EXPECT_TRUE(res.done) << name;
    }
    // Alpha stays with its first owner appA, and only the refused name's rest, Delta, goes to
    // appC.
    EXPECT_NE(waitLine(servers_[0], "REQ get Alpha"), "");
    EXPECT_NE(waitLine(servers_[1], "REQ get Delta"), "");
    EXPECT_EQ(countPrefix(linesOf(servers_[1]), "REQ get Alpha"), 0u);

    // Its stop takes Delta only; Alpha stays with appA.
    stop(servers_[1]);
    // NOTE 11 tells appA that appC has gone.
    EXPECT_NE(waitLine(servers_[0], "NOTE 11 appC"), "");
    EXPECT_TRUE(waitNames({"Delta"}, false));
    EXPECT_EQ(rootNames(), std::vector<std::string>{"Alpha"});
}

TEST_F(Router, OnlyPrivilegedPeersServeNamesOrChangeSettings)
{
    startServer("appA", {"Alpha"});
    // Another user announces a name in use and a new one, then asks for the new one.
    servers_.push_back(spawn({bin("sysbus_test_server"), "--app", "intruder", "--object", "Alpha", "--object",
                              "Omega", "--probe", "Omega"},
                             kNobody));
    Proc& intruder = servers_.back();
    EXPECT_EQ(waitLine(intruder, "PROBED"), "PROBED");
    EXPECT_EQ(countPrefix(linesOf(intruder), "REQ"), 0u);
    // Its verdict came before the answer to its probe: both names refused,
    // with who keeps Alpha, and no application for Omega.
    std::vector<std::string> told = linesOf(intruder);
    // The unprivileged peer is refused both names, even the unused Omega, whose Owner= is empty,
    // and it is never announced with NOTE 10.
    EXPECT_EQ(std::count(told.begin(), told.end(), "NOTE 13 intruder Refused=Alpha Owner=appA Refused=Omega Owner="),
              1)
        << ::testing::PrintToString(told);
    EXPECT_EQ(countPrefix(told, "NOTE 10"), 0u) << ::testing::PrintToString(told);
    EXPECT_EQ(rootNames(), std::vector<std::string>{"Alpha"});
    request_t* req = request_create_executeFunction("Alpha", "Who", 0);
    Result res = call(req);
    request_destroy(req);
    // Alpha's request still reaches appA and carries the fixture's root uid.
    EXPECT_EQ(res.returns, std::vector<std::string>{"uid=0 pid=" + std::to_string(::getpid())});
    EXPECT_NE(waitLine(servers_[0], "REQ exec Alpha uid=0"), "");

    // Its change-setting notification stops at the router; the request after it does not.
    Proc setter = spawn({bin("sysbus_test_client"), "setting", "Alpha"}, kNobody);
    EXPECT_EQ(waitLine(setter, "DONE"), "DONE");
    // The setting client's request is forwarded, stamped with uid 65534, while its change-setting
    // notification reaches no server.
    EXPECT_NE(waitLine(servers_[0], "REQ exec Alpha uid=65534"), "");
    EXPECT_EQ(countPrefix(linesOf(servers_[0]), "NOTE 12"), 0u);
    stop(setter);
}

TEST_F(Router, APeerCanNeitherAnswerForAnotherNorBreakTheRouter)
{
    startServer("appA", {"Alpha"});
    request_t* held = request_create_executeFunction("Alpha", "Hold", 0);
    Result res;
    ASSERT_TRUE(start(held, &res));
    EXPECT_NE(waitLine(servers_[0], "REQ exec Alpha"), "");

    // Done and cancel for every id the router may have given the request.
    RawBus spoofer;
    ASSERT_TRUE(spoofer.connect(sock_));
    // Ids 1 to 64 cover any id the router may have given the held request; a done or cancel from a
    // peer that is not its server must not end it.
    for (uint32_t id = 1; id <= 64; id++)
        for (int type : {dmbus_msg_done, dmbus_msg_cancel}) {
            dmbus_message_t* msg = dmbus_message_create(type, id);
            size_t len = 0;
            const void* frame = dmbus_message_frame(msg, &len);
            ASSERT_TRUE(spoofer.send(std::string(static_cast<const char*>(frame), len)));
            dmbus_message_destroy(msg);
        }
    // A frame that is no bus frame closes that peer only.
    RawBus garbage;
    ASSERT_TRUE(garbage.connect(sock_));
    ASSERT_TRUE(garbage.send(std::string("\0\0\0\x20not a frame of the bus at all....", 36)));
    // The router closes this connection: next gives null within 10 s and closed() reports the end.
    EXPECT_EQ(garbage.next(10000), nullptr);
    EXPECT_TRUE(garbage.closed());

    // The router still routes, and the held request is still open.
    request_t* req = request_create_getObject("Alpha", 0, 0);
    Result ok = call(req);
    request_destroy(req);
    EXPECT_TRUE(ok.done);
    EXPECT_EQ(ok.objects, std::vector<std::string>{"Alpha"});
    // The held request has had neither a done nor a cancel, despite the spoofed messages.
    EXPECT_FALSE(res.done);
    EXPECT_FALSE(res.cancelled);
    request_destroy(held);
    pump(-1);
    EXPECT_EQ(waitLine(servers_[0], "CLOSE"), "CLOSE Alpha");
}
