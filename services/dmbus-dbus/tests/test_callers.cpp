// What one D-Bus caller, or one user over all its callers, may make the
// bridge hold: calls past their bound wait and go later, bytes past theirs are
// refused with an error that names the bound, its setting and the caller's
// uid, past the total the user over its share pays, and a caller that leaves
// gives its share back; meanwhile root and other users are answered.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

constexpr uid_t kOther = 1; /* daemon */
const std::string kLimits = " error org.freedesktop.DBus.Error.LimitsExceeded: ";

class Callers : public BridgeStack {
protected:
    Callers() { routerArgs_ = {"--verbose", "400"}; }

    /* bridge_dbus_flood calls COUNT KIND ARGS... as uid, left running once
     * its calls are written. */
    std::unique_ptr<Daemon> callsAs(uid_t uid, int count, const std::string& kind, std::vector<std::string> more = {})
    {
        std::string tool = daemon_test::binary("bridge_dbus_flood");
        if (uid && staged_.empty()) {
            staged_ = daemon_test::stage(dir_, tool); /* once: a running copy cannot be written */
        }
        std::vector<std::string> argv = {uid ? staged_ : tool, "calls", busAddress_, std::to_string(count), kind};
        argv.insert(argv.end(), more.begin(), more.end());
        if (uid) {
            const std::string id = std::to_string(uid);
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        auto caller = start(argv);
        EXPECT_TRUE(caller->waitForOutput("sent " + std::to_string(count) + "\n")) << caller->out() << caller->err();
        return caller;
    }
    /* A caller's answers so far, as they came: "N return TEXT" or
     * "N error NAME: TEXT". */
    static std::vector<std::string> answers(Daemon& caller)
    {
        std::vector<std::string> out = daemon_test::lines(caller.out());
        std::erase_if(out, [](const std::string& l) { return l.rfind("sent ", 0) == 0; });
        return out;
    }
    bool answered(Daemon& caller, size_t count)
    {
        return waitFor([&] { return answers(caller).size() >= count || !caller.running(); }) &&
               answers(caller).size() >= count;
    }
    /* dbus-send of Test.member as uid, left running. */
    std::unique_ptr<Daemon> callingAs(uid_t uid, const std::string& member)
    {
        const std::string id = std::to_string(uid);
        return start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/dbus-send",
                      "--session", "--print-reply", "--reply-timeout=120000", "--dest=com.tevrano.dm", "/Test",
                      "com.tevrano.dm.Test." + member});
    }
    std::string who(uid_t uid) { return send("/Test", "com.tevrano.dm.Test.who", {}, uid).out; }
    bool bridgeSays(const std::string& text)
    {
        return waitFor([&] { return contains(bridge_->out(), text); });
    }
    /* nobody's requests that reached the router. */
    size_t routed() { return routerTraced("made for uid 65534"); }

    std::string staged_;
};

TEST_F(Callers, PastItsBytesACallerIsToldWhyAndItsShareComesBackWhenItLeaves)
{
    startBridge({"-W", "4000"});
    /* Calls that the host never answers: three fit, the others are refused. */
    auto first = callsAs(kNobody, 6, "hang");
    ASSERT_TRUE(answered(*first, 3)) << first->out() << bridge_->out();
    std::vector<std::string> got = answers(*first);
    ASSERT_EQ(got.size(), 3u) << first->out();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].rfind(std::to_string(4 + i) + kLimits + "D-Bus caller :1.", 0), 0u) << got[i];
        EXPECT_TRUE(contains(got[i], " of uid 65534 has 3072 bytes of calls waiting at the bridge and a call of 1024 "
                                     "bytes more would pass the most one caller may have (4000, dmbus_bridge -W)"))
            << got[i];
    }
    /* Said once in the trace; the others are counted. */
    size_t said = 0;
    for (const std::string& l : daemon_test::lines(bridge_->out())) {
        said += contains(l, "(uid 65534) refused: ");
    }
    EXPECT_EQ(said, 1u);
    /* Root and another user are answered meanwhile. */
    EXPECT_TRUE(contains(who(0), "string \"uid=0\""));
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));

    /* Gone: its calls are closed on the bus and their bytes given back, so
     * that a new caller of the same user has the whole share again. */
    first->stop(SIGKILL);
    ASSERT_TRUE(bridgeSays("(uid 65534) left: 3 of its 3 calls ended, 0 kept")) << bridge_->out();
    auto second = callsAs(kNobody, 4, "hang");
    ASSERT_TRUE(answered(*second, 1)) << second->out();
    got = answers(*second);
    EXPECT_EQ(got.front().rfind("4" + kLimits + "D-Bus caller :1.", 0), 0u) << got.front();
    EXPECT_TRUE(contains(got.front(), " has 3072 bytes")) << got.front();
}

TEST_F(Callers, AUserIsBoundedOverAllItsCallers)
{
    startBridge({"-W", "4000"});
    auto a = callsAs(kNobody, 2, "hang");
    ASSERT_TRUE(bridgeSays("(uid 65534) waits: 2 calls and 2048 bytes taken in")) << bridge_->out();
    /* Another connection of the same user: its own share is not its user's. */
    auto b = callsAs(kNobody, 2, "hang");
    ASSERT_TRUE(answered(*b, 1)) << b->out();
    EXPECT_EQ(answers(*b), (std::vector<std::string>{
                               "2" + kLimits +
                               "uid 65534 has 3072 bytes of calls waiting at the bridge and a call of 1024 bytes more "
                               "would pass the most one user may have (4000, dmbus_bridge -W)"}));
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
}

TEST_F(Callers, PastTheTotalTheUserOverItsSharePays)
{
    /* One call of a user under way at a time, so that the others queue. */
    startBridge({"-T", "4000", "-W", "65536", "-C", "1"});
    auto flooder = callsAs(kNobody, 3, "hang");
    ASSERT_TRUE(bridgeSays("(uid 65534) waits: 3 calls and 3072 bytes taken in")) << bridge_->out();
    /* uid 1 is within its share (4000 between two users): nobody's newest
     * queued call gives way to make room. */
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    ASSERT_TRUE(answered(*flooder, 1)) << flooder->out();
    auto share = [](uid_t uid, size_t waiting, size_t of) {
        return "uid " + std::to_string(uid) + " has " + std::to_string(waiting) +
               " bytes of calls waiting at the bridge, past its share (" + std::to_string(of) +
               ") of the 4000 all callers may have";
    };
    const std::string gaveWay = ": its newest call gave way to another user's (dmbus_bridge -T)";
    EXPECT_EQ(answers(*flooder), (std::vector<std::string>{"3" + kLimits + share(kNobody, 3072, 2000) + gaveWay}));
    /* A user whose next call would pass its own share is refused itself:
     * nobody's calls stay. */
    auto other = callsAs(kOther, 3, "hang");
    ASSERT_TRUE(answered(*other, 2)) << other->out();
    EXPECT_EQ(answers(*other), (std::vector<std::string>{"2" + kLimits + share(kOther, 1024, 2000) + " (dmbus_bridge -T)",
                                                         "3" + kLimits + share(kOther, 1024, 2000) + " (dmbus_bridge -T)"}));
    /* Root's call, within its share of three, takes the place of the
     * newest call of the user most over it. */
    EXPECT_TRUE(contains(who(0), "string \"uid=0\""));
    ASSERT_TRUE(answered(*flooder, 2)) << flooder->out();
    EXPECT_EQ(answers(*flooder)[1], "2" + kLimits + share(kNobody, 2048, 1333) + gaveWay);
    EXPECT_EQ(answers(*other).size(), 2u) << other->out();
}

struct Held {
    const char* name;
    bool noReply;
    /* What the bridge says when the first caller left, and what release
     * answers then: the calls of it that the bus still held. */
    const char* left;
    const char* released;
};

void PrintTo(const Held& c, std::ostream* os)
{
    *os << c.name;
}

class CallersHeld : public Callers, public ::testing::WithParamInterface<Held> {};

TEST_P(CallersHeld, CallsPastTheirBoundWaitAndGoOnceTheCallsBeforeThemAreDone)
{
    const Held& c = GetParam();
    startBridge({"-C", "2"});
    std::vector<std::string> more;
    if (c.noReply) {
        more.push_back("noreply");
    }
    auto first = callsAs(kNobody, 2, "hold", more);
    ASSERT_TRUE(waitFor([&] { return routed() >= 3; })) << sysbus_->out(); /* its Get and both */
    /* Another caller of the user: held in the bridge, at its user's bound. */
    auto second = callingAs(kNobody, "who");
    ASSERT_TRUE(bridgeSays("(uid 65534) is held: 0 calls and 0 bytes under way, 2 and 2048 of its user"))
        << bridge_->out();
    EXPECT_TRUE(contains(who(0), "string \"uid=0\""));
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    EXPECT_TRUE(second->running()) << second->out();

    first->stop(SIGKILL);
    ASSERT_TRUE(bridgeSays(std::string("(uid 65534) left: ") + c.left)) << bridge_->out();
    Result released = send("/Test", "com.tevrano.dm.Test.release");
    EXPECT_TRUE(contains(released.out, c.released)) << released.out << released.err;
    /* Its turn came: answered as itself. */
    EXPECT_EQ(second->wait(), 0) << second->err();
    EXPECT_TRUE(contains(second->out(), "string \"uid=65534\"")) << second->out();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallersHeld,
    ::testing::Values(
        /* Nobody reads their answers: closed on the bus when it leaves. */
        Held{"ReplyWanted", false, "2 of its 2 calls ended, 0 kept", "uint32 0"},
        /* Still to be done: they count until the bus answered them. */
        Held{"NoReply", true, "0 of its 2 calls ended, 2 kept", "uint32 2"}),
    [](const ::testing::TestParamInfo<Held>& info) { return std::string(info.param.name); });

TEST_F(Callers, LargeCallsThatWantNoAnswerWaitTheirTurnAndWhatWasDoneStays)
{
    startBridge();
    /* A call under way that wants no answer: a set larger than the bytes
     * under way (1 MiB) goes alone, so nobody's sets queue behind it. */
    auto holder = callsAs(kNobody, 1, "hold", {"noreply"});
    ASSERT_TRUE(waitFor([&] { return routed() >= 2; })) << sysbus_->out();
    auto sets = callsAs(kNobody, 10, "set", {"1100000", "noreply"});
    /* Three fit in its 4 MiB waiting; the others are refused (nobody hears:
     * the trace says it). */
    ASSERT_TRUE(bridgeSays("(uid 65534) refused: D-Bus caller :1.")) << bridge_->out();
    ASSERT_TRUE(bridgeSays("(uid 65534) waits: 3 calls and ")) << bridge_->out();
    /* Root and another user are answered while they wait. */
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""));
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    /* A small set of nobody's that wants an answer is answered, and done. */
    Result small = send("/Test/Big", "org.freedesktop.DBus.Properties.Set",
                        {"string:com.tevrano.dm.Test.Big", "string:Blob", "variant:string:small"}, kNobody);
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_TRUE(contains(get("/Test/Big", "com.tevrano.dm.Test.Big", "Blob").out, "string \"small\""));

    /* The call before them done, the three go in their order. */
    EXPECT_TRUE(contains(send("/Test", "com.tevrano.dm.Test.release").out, "uint32 1"));
    /* Its two Gets, the hold, the small set and the three. */
    ASSERT_TRUE(waitFor([&] { return routed() >= 7; })) << sysbus_->out();
    Result blob = get("/Test/Big", "com.tevrano.dm.Test.Big", "Blob");
    size_t begin = blob.out.find('"');
    size_t end = blob.out.rfind('"');
    ASSERT_NE(begin, end) << blob.err;
    EXPECT_EQ(end - begin - 1, 1100000u);
    EXPECT_EQ(blob.out[end - 1], '3');
}

struct Parked {
    const char* name;
    std::vector<std::string> bridge;
    /* Whether the router refuses the third set (its bound of 1 MiB of one
     * user's requests waiting there), or the bridge holds it. */
    bool refused;
};

void PrintTo(const Parked& c, std::ostream* os)
{
    *os << c.name;
}

class CallersParked : public Callers, public ::testing::WithParamInterface<Parked> {};

TEST_P(CallersParked, WhatTheRouterRefusesACallersUserTheCallerIsTold)
{
    const Parked& c = GetParam();
    startBridge(c.bridge);
    /* nobody's share of the host is full: its further requests wait in the
     * router, charged to nobody. */
    auto holder = callsAs(kNobody, 2, "hold");
    ASSERT_TRUE(waitFor([&] { return routed() >= 3; })) << sysbus_->out();
    auto sets = callsAs(kNobody, 3, "set", {"600000"});
    if (c.refused) {
        ASSERT_TRUE(answered(*sets, 1)) << sets->out();
        std::string got = answers(*sets).front();
        EXPECT_EQ(got.rfind("3" + kLimits + "Value out of range: uid 65534 has ", 0), 0u) << got;
        EXPECT_TRUE(contains(got, " bytes of requests waiting in the router, the most one user may have (1048576, "
                                  "fixed)"))
            << got;
    } else {
        /* The bridge keeps what the router would refuse: within its bytes
         * under way (1 MiB) only the first set goes. */
        ASSERT_TRUE(bridgeSays("(uid 65534) is held: 1 calls and ")) << bridge_->out();
        EXPECT_TRUE(answers(*sets).empty()) << sets->out();
    }
    EXPECT_TRUE(contains(send("/Test", "com.tevrano.dm.Test.release").out, "uint32 2"));
    ASSERT_TRUE(answered(*sets, 3)) << sets->out();
    std::vector<std::string> got = answers(*sets);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], "1 return ");
    EXPECT_EQ(got[1], "2 return ");
    EXPECT_EQ(got[2].rfind(c.refused ? "3 error " : "3 return", 0), 0u) << got[2];
}

INSTANTIATE_TEST_SUITE_P(Calls, CallersParked,
                         ::testing::Values(Parked{"BridgeHoldsThem", {}, false},
                                           Parked{"RouterRefusesThem", {"-B", "8388608"}, true}),
                         [](const ::testing::TestParamInfo<Parked>& info) { return std::string(info.param.name); });

struct Paced {
    const char* name;
    std::vector<std::string> bridge;
    size_t bytes; /* of each of nobody's sets */
    bool paced;
};

void PrintTo(const Paced& c, std::ostream* os)
{
    *os << c.name;
}

class CallersPaced : public Callers, public ::testing::WithParamInterface<Paced> {};

TEST_P(CallersPaced, ALargeCallOfAUserOverItsShareWaitsItsPaceWhileAnotherUserCalls)
{
    const Paced& c = GetParam();
    startBridge(c.bridge);
    /* Another user calls all along: its call waits until released. */
    auto other = callingAs(kOther, "hold");
    ASSERT_TRUE(waitFor([&] { return routerTraced("made for uid 1") >= 1; })) << sysbus_->out();
    /* nobody's sets go one at a time (their bytes under way, -B), each the
     * moment the one before is done unless it waits its pace. */
    auto sets = callsAs(kNobody, 3, "set", {std::to_string(c.bytes), "noreply"});
    Result blob;
    ASSERT_TRUE(waitFor(
        [&] {
            blob = get("/Test/Big", "com.tevrano.dm.Test.Big", "Blob");
            size_t end = blob.out.rfind('"');
            return end != std::string::npos && end > 0 && blob.out[end - 1] == '3';
        },
        300000))
        << bridge_->out();
    EXPECT_EQ(contains(bridge_->out(), "(uid 65534) is paced: its next large call waits "), c.paced)
        << bridge_->out();
    size_t begin = blob.out.find('"');
    EXPECT_EQ(blob.out.rfind('"') - begin - 1, c.bytes);
    /* Root's and the other user's calls were answered meanwhile. */
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    EXPECT_TRUE(contains(send("/Test", "com.tevrano.dm.Test.release").out, "uint32 1"));
    EXPECT_EQ(other->wait(), 0) << other->err();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallersPaced,
    ::testing::Values(
        /* 1.1 MB each: past the bytes under way, one at a time. */
        Paced{"LargeCallsArePaced", {}, 1100000, true},
        /* Below the size that is paced, one at a time as well. */
        Paced{"SmallCallsAreNot", {"-B", "65536"}, 50000, false}),
    [](const ::testing::TestParamInfo<Paced>& info) { return std::string(info.param.name); });

/* A caller that never reads its answers: what the bridge sent it waits in
 * the dbus-daemon on the bridge's account, and a daemon that holds
 * max_incoming_bytes of it stops reading the bridge, everybody's replies
 * with it. */
class CallersUnread : public Callers {
protected:
    CallersUnread() { busExtra_ = "  <limit name=\"max_incoming_bytes\">8388608</limit>\n"; }
};

TEST_F(CallersUnread, ACallerThatReadsNothingIsRefusedByNameAndOthersAreAnswered)
{
    startBridge({"-R", "2097152"});
    auto set = callsAs(0, 1, "set", {"300000"});
    ASSERT_TRUE(answered(*set, 1)) << set->out();
    ASSERT_EQ(answers(*set).front(), "1 return ");
    /* 40 answers of 300 KB would be 12 MB; the bridge hands over its share
     * of 2 MiB, learns from the daemon that it is still there, and refuses
     * the rest. */
    std::string tool = daemon_test::stage(dir_, daemon_test::binary("bridge_dbus_flood"));
    auto unread = start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "unread",
                         busAddress_, "40"});
    ASSERT_TRUE(unread->waitForOutput("sent 40\n")) << unread->out() << unread->err();
    ASSERT_TRUE(bridgeSays("(uid 65534) refused: D-Bus caller :1.")) << bridge_->out();
    /* Another user's large answer and root's come through meanwhile. */
    Result blob = get("/Test/Big", "com.tevrano.dm.Test.Big", "Blob", kOther);
    EXPECT_EQ(blob.status, 0) << blob.err;
    EXPECT_TRUE(contains(blob.out, std::string(1000, 'x'))) << blob.out.size();
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    EXPECT_TRUE(contains(get("/Test", "com.tevrano.dm.Test", "Str").out, "string \"hello\""));
    /* When it reads at last: some answers, then the refusals, naming it,
     * its share and the total. */
    kill(unread->pid(), SIGUSR1);
    ASSERT_TRUE(answered(*unread, 40)) << unread->out();
    size_t returns = 0;
    for (const std::string& line : answers(*unread)) {
        if (contains(line, " return 300000")) {
            returns++;
            continue;
        }
        EXPECT_TRUE(contains(line, " error org.freedesktop.DBus.Error.LimitsExceeded: D-Bus caller :1.")) << line;
        EXPECT_TRUE(contains(line, " of uid 65534: its user has ")) << line;
        EXPECT_TRUE(contains(line, " bytes of replies the caller has not taken, past its share (2097152) of the "
                                   "2097152 all callers may have (dmbus_bridge -R)"))
            << line;
    }
    EXPECT_GE(returns, 1u);
    EXPECT_LT(returns, 40u);
}

/* What the router keeps for a D-Bus user on the bridge's connection is that
 * user's in its buffer budget, not the bridge's (reserved): the
 * subscriptions the bridge opens for it, and the answers that wait in the
 * router's output toward the bridge until its socket took them. */
class CallersKept : public Callers {
protected:
    CallersKept()
    {
        /* 1 MiB, shared by the users that hold any: a few thousand
         * subscriptions; no bound on their number. */
        routerArgs_ = {"--verbose", "400", "-b", "1", "-S", "100000"};
        busExtra_ = "  <limit name=\"max_replies_per_connection\">100000</limit>\n";
    }
    static size_t count(const std::vector<std::string>& got, const std::string& part)
    {
        return size_t(std::count_if(got.begin(), got.end(), [&](const std::string& l) { return contains(l, part); }));
    }
};

TEST_F(CallersKept, AUserWhoseSubscriptionsPassItsShareIsRefusedByNameAndAnotherEnables)
{
    startBridge({"-W", "16777216"});
    /* Another user holds subscriptions well within its share (its caller
     * stays, and so do they). */
    auto other = callsAs(kOther, 300, "enable", {"noreply"});
    ASSERT_TRUE(waitFor([&] { return routerTraced("made for uid 1") >= 300; })) << sysbus_->out();
    /* nobody's pass its share (half of what the reserved leave, some 1,900
     * of them) before 3000: were they the bridge's, every one would be open. */
    auto flood = callsAs(kNobody, 3000, "enable");
    const std::string past = "uid 65534 holds ";
    ASSERT_TRUE(waitFor([&] { return count(answers(*flood), past) > 0 || !flood->running(); }, 120000))
        << flood->out() << bridge_->out();
    ASSERT_TRUE(answered(*flood, 3000)) << flood->out();
    std::vector<std::string> got = answers(*flood);
    size_t open = count(got, " return ");
    size_t refused = count(got, past);
    EXPECT_GT(open, 300u);
    EXPECT_GT(refused, 0u) << flood->out();
    EXPECT_EQ(open + refused, 3000u) << flood->out();
    for (const std::string& l : got) {
        if (contains(l, past)) {
            EXPECT_TRUE(contains(l, " error org.freedesktop.DBus.Error.Failed: Value out of range: uid 65534 holds "))
                << l;
            EXPECT_TRUE(contains(l, " bytes in the router, past its share (")) << l;
            EXPECT_TRUE(contains(l, ") of the buffer budget (1048576, dmbus_sysbus -b)")) << l;
            break;
        }
    }
    /* Said once; nobody's connection and the bridge's are not closed. */
    EXPECT_EQ(routerTraced("made for uid 65534 refused: uid 65534 holds "), 1u) << sysbus_->out();
    EXPECT_EQ(routerTraced("past the buffer budget"), 0u) << sysbus_->out();
    /* The other user still enables and calls. */
    Result more = python("client.py", {"repeat", "2", "/Test", "com.tevrano.dmbus.Notification", "Enable",
                                       "[dbus.Int32(0)]"},
                         kOther);
    EXPECT_EQ(daemon_test::lines(more.out).size(), 2u) << more.out << more.err;
    EXPECT_EQ(count(daemon_test::lines(more.out), "return "), 2u) << more.out;
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    /* Once nobody's subscriptions go, it enables again. */
    flood->stop(SIGKILL);
    Result again;
    ASSERT_TRUE(waitFor([&] {
        again = python("client.py", {"repeat", "1", "/Test", "com.tevrano.dmbus.Notification", "Enable",
                                     "[dbus.Int32(0)]"},
                       kNobody);
        return again.out.rfind("return ", 0) == 0;
    })) << again.out << again.err;
}

/* Two users' large answers wait in the router for a bridge that does not
 * read: more than the budget, theirs, and nobody is closed for them (were
 * they the bridge's, its reserved bytes would pass the budget and it would
 * be the one to go). The bridge answers both once it reads again. */
class CallersKeptAnswers : public CallersKept {
protected:
    CallersKeptAnswers() { routerArgs_ = {"--verbose", "400", "-b", "4"}; }
};

TEST_F(CallersKeptAnswers, AnswersWaitingForTheBridgeAreTheirUsersAndCloseNobody)
{
    startBridge();
    auto set = callsAs(0, 1, "set", {"1600000"});
    ASSERT_TRUE(answered(*set, 1)) << set->out();
    ASSERT_EQ(answers(*set).front(), "1 return ");
    pid_t host = others_[1]->pid();
    ASSERT_EQ(kill(host, SIGSTOP), 0);
    std::string tool = daemon_test::stage(dir_, daemon_test::binary("bridge_dbus_flood"));
    std::vector<std::unique_ptr<Daemon>> readers;
    for (uid_t uid : {kNobody, kOther}) {
        const std::string id = std::to_string(uid);
        readers.push_back(start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", tool,
                                 "unread", busAddress_, "2"}));
        ASSERT_TRUE(readers.back()->waitForOutput("sent 2\n")) << readers.back()->err();
        ASSERT_TRUE(waitFor([&] { return routerTraced("made for uid " + id) >= 2; })) << sysbus_->out();
    }
    /* Forwarded to the host, two each: the bridge stops reading, the host
     * answers, and a call of root's own that the host answers after them
     * shows they are all in the router's output toward the bridge. */
    pid_t bridge = bridge_->pid();
    ASSERT_EQ(kill(bridge, SIGSTOP), 0);
    ASSERT_EQ(kill(host, SIGCONT), 0);
    Result root = bus({"call", "Test", "who"});
    ASSERT_EQ(root.out, "return string \"uid=0\"\ndone\n") << root.err;
    EXPECT_EQ(routerTraced("past the buffer budget"), 0u) << sysbus_->out();
    ASSERT_EQ(kill(bridge, SIGCONT), 0);
    for (auto& r : readers) {
        kill(r->pid(), SIGUSR1);
        ASSERT_TRUE(answered(*r, 2)) << r->out();
        EXPECT_EQ(answers(*r), (std::vector<std::string>{"1 return 1600000", "2 return 1600000"})) << r->out();
    }
    EXPECT_EQ(routerTraced("past the buffer budget"), 0u) << sysbus_->out();
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
}

/* The signals of the notifications a caller enabled are its user's, as its
 * replies are: a subscriber that takes none of them passes its user's share
 * of replies not taken, and that user's calls are refused by name while
 * another user's are answered; what passes the share by more is dropped. */
TEST_F(Callers, ASubscriberThatTakesNoSignalsHasItsUsersCallsRefusedByName)
{
    startBridge({"-R", "8192"});
    std::string script = daemon_test::stage(dir_, sourceDir() + "/dbus/client.py");
    auto sub = start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                      script, "unread-signals", "/Test/Big"});
    ASSERT_TRUE(sub->waitForOutput("ready\n")) << sub->out() << sub->err();
    /* Root changes the value 200 times: 200 signals of about 1 KB each. */
    auto sets = callsAs(0, 200, "set", {"100"});
    ASSERT_TRUE(answered(*sets, 200)) << sets->out();
    Result r;
    ASSERT_TRUE(waitFor([&] {
        r = send("/Test", "com.tevrano.dm.Test.who", {}, kNobody);
        return contains(r.err, "LimitsExceeded");
    })) << r.out << r.err << bridge_->out();
    EXPECT_TRUE(contains(r.err, "Error org.freedesktop.DBus.Error.LimitsExceeded: D-Bus caller :1.")) << r.err;
    EXPECT_TRUE(contains(r.err, " of uid 65534: its user has ")) << r.err;
    EXPECT_TRUE(contains(r.err, " bytes of replies the caller has not taken, past its share (")) << r.err;
    EXPECT_TRUE(contains(r.err, ") of the 8192 all callers may have (dmbus_bridge -R)")) << r.err;
    /* Another user, and root, are answered. */
    EXPECT_TRUE(contains(who(kOther), "string \"uid=1\""));
    EXPECT_TRUE(contains(who(0), "string \"uid=0\""));
    /* Known past its share, what passes it by more than 64 KiB (the daemon
     * holding that much for it) is not held for it. */
    EXPECT_TRUE(waitFor(
        [&] {
            auto more = callsAs(0, 50, "set", {"100"});
            return answered(*more, 50) && contains(bridge_->out(), "(uid 65534) dropped: D-Bus caller ");
        },
        60000))
        << bridge_->out();
}

} // namespace
