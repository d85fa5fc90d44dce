// Bytes that wait for a host on a user's behalf are that user's: many
// users keeping large requests under way toward a host that does not read
// hold them in their own share of the buffer budget, never in the host's
// reserved bytes. At their share those users' connections are no longer
// read (or, past it, they are the ones closed), requests made for users
// with no connection of their own are refused past their share, and a user
// holding its subscriptions, below its share, stays.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <dmbus/utils/variant.h>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kHolder = 60001;
constexpr uid_t kFirstSender = 61001;
constexpr size_t KiB = 1024;

uint32_t idOf(uint32_t n)
{
    return 0x80000000u | n;
}

// Whether the connection is still open once what the router answered on it
// (refusals) is read away: no end.
bool alive(int fd)
{
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Bytes written on fd that the far side has not read yet.
int unread(int fd)
{
    int n = 0;
    return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

// Reads conn until the done of request n; false when it ends first.
bool doneOf(RawBus& conn, uint32_t n)
{
    for (dmbus_message_t* msg; (msg = conn.next(120000));) {
        bool done = dmbus_message_type(msg) == dmbus_msg_done && dmbus_message_id(msg) == idOf(n);
        dmbus_message_destroy(msg);
        if (done)
            return true;
    }
    return false;
}

// What the requests are: how the senders make theirs, and how many of them
// each keeps under way.
// behalf: the senders are root's (as the D-Bus bridge is privileged), each
// asking on behalf of several users.
enum class Kind { get, subscription, join, behalf };

struct Case {
    const char* name;
    Kind kind;
    int senders;
    size_t bytes;  // each request's padding
    int each;      // requests each sender keeps under way (behalf: for each user)
};

// Users each root sender asks for.
constexpr int kUsersPerSender = 6;

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

}  // namespace

class RouterBehalf : public SysbusTest, public testing::WithParamInterface<Case> {
protected:
    // 8 MiB; no frame clock, no stall limit: only the budget closes anyone.
    RouterBehalf() { routerArgs_ = {"--buffer-budget", "8", "--frame-timeout", "0", "-s", "0"}; }

    // A request of path padded with a parameter of `bytes` bytes of c,
    // which the host ignores.
    std::string padded(const char* path, uint32_t attrs, size_t bytes, char c, uid_t behalf = 0)
    {
        request_t* req = request_create_getObject(path, 0, attrs);
        if (behalf)
            request_setOnBehalfOf(req, behalf);
        variant_t v{};
        variant_initialize(&v, variant_type_string);
        variant_setChar(&v, std::string(bytes, c).c_str());
        request_addParameter(req, "Pad", &v);
        variant_cleanup(&v);
        return frameOf(req);
    }
};

// The senders' requests wait for a stopped host; each sender sends more
// than its share, so it is held back there (or closed past it), as the
// bytes are its own. The holder's subscriptions, less than any share it
// could have, keep its connection.
TEST_P(RouterBehalf, RequestsWaitingForAHostAreTheirUsersAndTheUserWithinItsShareStays)
{
    const Case& cs = GetParam();
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "10", "--quiet"});
    constexpr uint32_t notify = request_notify_value_changed | request_notify_only;

    // The holder: 4 distinct subscriptions of 100 KB, 400 KB in the router,
    // below 8 MiB over all the users there are here.
    std::vector<std::string> subs;
    for (uint32_t i = 1; i <= 4; i++)
        subs.push_back(withId(padded("Big", notify, 100 * KiB, char('a' + i)), i));
    Commands holderCmd;
    UserChild holder(kHolder);
    ASSERT_TRUE(holder.start([&](int out) {
        RawBus conn;
        if (!conn.connect(sock_))
            return 1;
        for (uint32_t i = 1; i <= 4; i++)
            if (!conn.send(subs[i - 1]) || !doneOf(conn, i))
                return 1;
        sayLine(out, "SUBSCRIBED");
        holderCmd.next();
        // Nothing comes for its subscriptions meanwhile: open is not closed.
        sayLine(out, conn.closed() || conn.next(0) != nullptr ? "CLOSED" : "OPEN");
        return 0;
    }));
    ASSERT_EQ(holder.readLine(120000), "SUBSCRIBED");

    std::vector<std::unique_ptr<Commands>> cmds;
    std::vector<std::unique_ptr<UserChild>> senders;
    // Each sender's frames (made here: a child has no context of its own).
    std::string join = padded("Big", notify, cs.bytes, 'j');
    std::vector<std::string> frames(size_t(cs.senders));
    for (int s = 0; s < cs.senders; s++) {
        for (uint32_t i = 1; i <= uint32_t(cs.each); i++) {
            std::string& f = frames[size_t(s)];
            if (cs.kind == Kind::get)
                f += withId(padded("Big", 0, cs.bytes, char('a' + s % 26)), i);
            else if (cs.kind == Kind::subscription)
                f += withId(padded("Big", notify, cs.bytes, char('a' + (s * cs.each + int(i)) % 26)), i);
            else if (cs.kind == Kind::join)
                f += withId(join, i + 1);
            else
                for (int u = 0; u < kUsersPerSender; u++)
                    f += withId(padded("Big", 0, cs.bytes, 'b', kFirstSender + uid_t(s * kUsersPerSender + u)),
                                i * kUsersPerSender + uint32_t(u));
        }
    }
    for (int s = 0; s < cs.senders; s++) {
        cmds.push_back(std::make_unique<Commands>());
        senders.push_back(std::make_unique<UserChild>(cs.kind == Kind::behalf ? 0 : kFirstSender + uid_t(s)));
        Commands& cmd = *cmds.back();
        ASSERT_TRUE(senders.back()->start([&, s](int out) {
            // A joining sender's subscription, open before the host stops.
            RawBus founder;
            if (cs.kind == Kind::join &&
                (!founder.connect(sock_) || !founder.send(withId(join, 1)) || !doneOf(founder, 1)))
                return 1;
            int fd = connectTo(sock_);
            if (fd < 0)
                return 1;
            sayLine(out, "READY");
            if (cmd.next() != "SEND")
                return 1;
            sayLine(out, "SENDING");
            sendAll(fd, frames[size_t(s)]);  // it may be closed or held on the way
            // Until the router took all of it, or closed the connection.
            while (alive(fd) && unread(fd) > 0)
                ::usleep(10000);
            sayLine(out, "SENT");
            cmd.next();
            sayLine(out, alive(fd) ? "OPEN" : "CLOSED");
            cmd.next();
            return 0;
        }));
        ASSERT_EQ(senders.back()->readLine(120000), "READY");
    }

    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    for (auto& c : cmds)
        c->say("SEND");
    for (auto& s : senders)
        ASSERT_EQ(s->readLine(120000), "SENDING");
    // Each sender was read until its share was full and is held back there,
    // or sent it all (root's senders), or was closed past its share.
    size_t heldOrClosed = 0;
    for (size_t s = 0; s < senders.size(); s++) {
        std::string uid = std::to_string(senders[s]->uid);
        bool sent = false, held = false;
        for (int i = 0; i < 2400 && !sent && !held; i++) {
            sent = senders[s]->readLine(50) == "SENT";
            std::string log = routerLog();
            held = countOf(log, "is not read: its uid " + uid + " holds") + countOf(log, "as its uid " + uid + " holds");
        }
        ASSERT_TRUE(sent || held) << "sender " << uid << " neither sent all nor was held back";
        heldOrClosed += held;
    }
    // (The first to send may have had all of it read, while its share was
    // still large.)
    if (cs.kind != Kind::behalf) {
        EXPECT_GE(heldOrClosed, 1u) << "no sender was held back or closed for its bytes";
    }
    holderCmd.say("STOP");
    EXPECT_EQ(holder.readLine(120000), "OPEN") << "the user within its share lost its connection";
    if (cs.kind == Kind::behalf) {
        for (size_t s = 0; s < senders.size(); s++) {
            cmds[s]->say("ASK");
            EXPECT_EQ(senders[s]->readLine(120000), "OPEN") << "a privileged sender closed for its users' bytes";
        }
    }

    std::string log = routerLog();
    if (cs.kind == Kind::behalf) {
        // Users with no connection of their own: past their share of the
        // budget (or where a request would take them past it) their further
        // requests are refused.
        EXPECT_GE(countOf(log, " bytes in the router, past its share (") +
                      countOf(log, "in its share of the buffer budget, the request takes"),
                  1u);
    }
    EXPECT_EQ(countOf(log, "as its uid 60001"), 0u);
    EXPECT_EQ(countOf(log, "(reserved) holds"), 0u);

    ::kill(host.pid, SIGCONT);
    request_t* req = request_create_getObject("Big", 0, 0);
    Result res = call(req, 60000);
    request_destroy(req);
    EXPECT_TRUE(res.done && res.errors.empty()) << "root's get after the host went on";
    for (auto& c : cmds)
        c->say("END");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RouterBehalf,
    testing::Values(
        // Each sender's bytes in all (under way and kept for it) pass its
        // share (8 MiB among 17 users), while what the router would count as
        // its own, were the requests under way the host's, stays below it.
        // Plain gets: two of each under way, the third parked.
        Case{"gets", Kind::get, 16, 200 * KiB, 3},
        // Merged subscriptions' first requests (and the subscriptions kept).
        Case{"subscriptions", Kind::subscription, 16, 150 * KiB, 4},
        // Routes joining an open subscription: their initial gets.
        Case{"joins", Kind::join, 16, 120 * KiB, 5},
        // Requests made on behalf of users by root's senders: 12 users' 4
        // each, theirs, past the budget together, so that were they the
        // senders' (reserved) a sender would be closed for them; each user
        // is refused past its share.
        Case{"behalf", Kind::behalf, 2, 200 * KiB, 4}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

namespace {

constexpr uid_t kFirstHonest = 63001;
constexpr int kHonest = 20;
constexpr size_t kSmallBudget = size_t(4) << 20;

}  // namespace

// Users each holding less than its share in steady state, started
// together: while their requests are in flight (the host stopped, so that
// they all wait in the router) each user is read only as far as its share
// has room, and a request waiting for the host is counted once, so none of
// them is closed. Read all at once, or counted twice while parked, they pass
// the budget together and the budget closes some of them.
class RouterSharesInFlight : public RouterBehalf {
protected:
    RouterSharesInFlight() { routerArgs_ = {"--buffer-budget", "4", "--frame-timeout", "0", "-s", "0"}; }
};

TEST_F(RouterSharesInFlight, UsersWithinTheirSharesStartedTogetherAreHeldBackNotClosed)
{
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "10", "--quiet"});
    constexpr uint32_t notify = request_notify_value_changed | request_notify_only;
    // Each request takes 15 % of a share: 4 subscriptions stay (60 %), 4
    // gets are answered (60 % more while in flight).
    constexpr size_t pad = kSmallBudget / kHonest * 15 / 100;
    constexpr uint32_t kSubs = 4, kGets = 4;
    std::string first = withId(padded("Big", notify, 16, 'z'), 1);
    std::vector<std::string> frames(kHonest);
    for (int u = 0; u < kHonest; u++) {
        for (uint32_t i = 0; i < kSubs; i++)
            frames[size_t(u)] += withId(padded("Big", notify, pad, char('a' + i)), 2 + i);
        for (uint32_t i = 0; i < kGets; i++)
            frames[size_t(u)] += withId(padded("Big", 0, pad, 'g'), 2 + kSubs + i);
    }
    std::vector<std::unique_ptr<Commands>> cmds;
    std::vector<std::unique_ptr<UserChild>> users;
    for (int u = 0; u < kHonest; u++) {
        cmds.push_back(std::make_unique<Commands>());
        users.push_back(std::make_unique<UserChild>(kFirstHonest + uid_t(u)));
        Commands& cmd = *cmds.back();
        ASSERT_TRUE(users.back()->start([&, u](int out) {
            // A small subscription first: every user holds some bytes, and
            // so has its share, before any of them sends much.
            RawBus conn;
            if (!conn.connect(sock_) || !conn.send(first) || !doneOf(conn, 1))
                return 1;
            sayLine(out, "READY");
            if (cmd.next() != "SEND")
                return 1;
            sayLine(out, "SENDING");
            if (!conn.send(frames[size_t(u)])) {
                sayLine(out, "CLOSED");
                return 0;
            }
            // Every request's done, unless the connection ends first.
            size_t dones = 0;
            for (dmbus_message_t* msg; dones < kSubs + kGets && (msg = conn.next(120000));) {
                if (dmbus_message_type(msg) == dmbus_msg_done)
                    dones++;
                dmbus_message_destroy(msg);
            }
            sayLine(out, dones == kSubs + kGets ? "DONE" : "CLOSED");
            cmd.next();
            sayLine(out, conn.closed() || conn.next(0) != nullptr ? "CLOSED" : "OPEN");
            cmd.next();
            return 0;
        }));
    }
    for (auto& u : users)
        ASSERT_EQ(u->readLine(120000), "READY");

    ::kill(host.pid, SIGSTOP);
    ASSERT_TRUE(stopped(host.pid));
    for (auto& c : cmds)
        c->say("SEND");
    for (auto& u : users)
        ASSERT_EQ(u->readLine(120000), "SENDING");
    // What the router read waits for the host: at least 4 requests of each
    // user (it reads 6 of them within a share, 2 may be under way).
    EXPECT_TRUE(waitLog("waits: uid 630", 4 * kHonest));
    ::kill(host.pid, SIGCONT);
    size_t done = 0;
    for (auto& u : users)
        done += u->readLine(120000) == "DONE";
    EXPECT_EQ(done, size_t(kHonest)) << "users within their shares lost their connections";
    size_t open = 0;
    for (size_t u = 0; u < users.size(); u++) {
        cmds[u]->say("ASK");
        open += users[u]->readLine(120000) == "OPEN";
    }
    EXPECT_EQ(open, size_t(kHonest));
    std::string log = routerLog();
    EXPECT_EQ(countOf(log, "past its share of"), 0u);
    for (auto& c : cmds)
        c->say("END");
}
