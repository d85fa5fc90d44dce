// The failure records of logins at and past their bound: a table of a few
// records filled by rotating addresses (IPv4 addresses and IPv6 /64s)
// frees nothing in use (under AddressSanitizer a freed record read or
// written aborts the test), bounds the checks of the name they guess in
// every window however many take part, and loses nothing of a name: one
// below its threshold is checked at once, a guessed one stays guessed;
// device tokens count on their own, one name's taking room only from its
// own. Addresses are plain keys here, but for the test of how a socket's
// peer becomes one.
#include "auth/auth_internal.h"
#include "utils/address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

namespace {

using tvrhttp::auth::Admit;
using tvrhttp::auth::LoginKeys;
using tvrhttp::auth::Throttle;
using tvrhttp::auth::Verdict;

constexpr uint64_t second = 1000;
constexpr uint64_t start = 100 * second;

struct Fixture {
    http_authCookie_t area{};
    Throttle throttle;
    uint64_t now = start;

    Fixture(size_t limit, size_t tokenLimit = 2)
    {
        http_authCookieInit(&area, "/", 0);
        area.loginDelay = 1000;
        area.loginDelayMax = 30000;
        throttle.limit = limit;
        throttle.tokenLimit = tokenLimit;
    }
    ~Fixture() { http_authCookieCleanup(&area); }

    // One check from address for user (with a token id or none) that ends
    // with verdict when it may go: whether it went, and the wait it got
    // (the refusal's, or the one it was told).
    struct Outcome {
        bool went;
        unsigned wait;
        LoginKeys keys;
        Admit admit;
    };
    Outcome check(const std::string& address, const std::string& user, Verdict verdict, const std::string& token = "")
    {
        LoginKeys keys = tvrhttp::auth::loginKeys(address, user, token);
        unsigned wait = 0;
        Admit admit = throttle.admit(&area, keys, now, &wait);
        if (admit != Admit::go)
            return {false, wait, keys, admit};
        return {true, throttle.end(&area, keys, verdict, now), keys, admit};
    }
    // user guessed from twelve addresses and from home: the name counts as
    // guessed, and home waits for it.
    void guessedEverywhere(const std::string& user, const std::string& home)
    {
        for (int i = 0; i < 12; ++i)
            check("10.9.0." + std::to_string(i), user, Verdict::refused);
        check(home, user, Verdict::refused);
    }
};

std::string address(int i)
{
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// IPv4 addresses and IPv6 /64s by turns, as ClientAddress::text writes them.
std::string rotating(int i)
{
    if (i % 2)
        return "2001:db8:" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "::/64";
    return address(i);
}

// The most of the times given (ms) that fall in one span of window ms,
// wherever it starts.
int mostInAnyWindow(std::vector<uint64_t> times, uint64_t window)
{
    std::sort(times.begin(), times.end());
    size_t most = 0;
    for (size_t first = 0, last = 0; first < times.size(); ++first) {
        while (last < times.size() && times[last] < times[first] + window)
            ++last;
        most = std::max(most, last - first);
    }
    return int(most);
}

// Wrong guesses at "admin" from more addresses than the table holds, each
// address trying again as soon as it may, for four times the longest
// delay, in steps of a tenth of a second. Whatever the table's size and
// however many addresses take part, no span of the longest delay holds
// more than the name's bound of checks, the first included, and the
// guessing goes on slowly; the table never holds more than its bound;
// "alice", whom nobody guesses, logs in from a new address at the first
// try every second.
TEST(Throttle, RotatingAddressesGetABoundedNumberOfChecksOfTheirName)
{
    struct Case {
        size_t limit;
        int addresses;
    };
    const Case cases[] = {{16, 200}, {64, 200}, {64, 3000}, {4096, 3000}};
    constexpr unsigned bound = 9;
    constexpr uint64_t window = 30 * second;  // the longest delay
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " records, " << c.addresses << " addresses");
        Fixture f(c.limit);
        f.throttle.nameChecks = bound;
        std::vector<uint64_t> checked;
        int alice = 0;
        for (int step = 0; step < 4 * 300; ++step, f.now += second / 10) {
            for (int i = step % 10; i < c.addresses; i += 10) {
                if (f.check(rotating(i), "admin", Verdict::refused).went)
                    checked.push_back(f.now);
                ASSERT_LE(f.throttle.records(), c.limit);
            }
            if (step % 10)
                continue;
            auto r = f.check("192.0.2." + std::to_string(step / 10 + 1), "alice", Verdict::accepted);
            alice += r.went;
            EXPECT_TRUE(r.went) << step << ": " << int(r.admit) << ", wait " << r.wait;
        }
        EXPECT_EQ(alice, 120);
        EXPECT_LE(mostInAnyWindow(checked, window), int(bound));
        EXPECT_GE(std::count_if(checked.begin(), checked.end(), [](uint64_t t) { return t >= start + 60 * second; }),
                  1)
            << "the guessing goes on, slowly";
    }
}

// A name nobody guesses is checked at once from a new address, whatever
// filled the table: one name guessed from everywhere, names sprayed one
// guess an address, addresses failing twice (records that carry more), a
// table of only the two records one check needs. A user whose one typo
// was made room from is not held by it. The records stay within their
// bound.
TEST(Throttle, ANameNobodyGuessesIsCheckedAtOnceWhateverFillsTheTable)
{
    struct Fill {
        const char* what;
        std::string (*name)(int);
        int failuresEach;
    };
    const Fill fills[] = {
        {"one name", [](int) { return std::string("admin"); }, 1},
        {"a name an address", [](int i) { return "user" + std::to_string(i); }, 1},
        {"two names an address", [](int i) { return "user" + std::to_string(i % 7); }, 2},
    };
    for (size_t limit : {2, 8, 64, 4096}) {
        for (const Fill& fill : fills) {
            SCOPED_TRACE(testing::Message() << limit << " records, " << fill.what);
            Fixture f(limit);
            f.check("198.51.100.1", "bob", Verdict::refused);  // bob's typo
            for (int i = 0; i < int(limit) + 3000; ++i) {
                f.check(rotating(i), fill.name(i), Verdict::refused);
                if (fill.failuresEach > 1)
                    f.check(rotating(i), fill.name(i + 1), Verdict::refused);
                ASSERT_LE(f.throttle.records(), limit);
            }
            for (const char* user : {"alice", "bob"}) {
                auto r = f.check("203.0.113.9", user, Verdict::accepted);
                EXPECT_TRUE(r.went) << user << ": " << int(r.admit) << ", wait " << r.wait;
                EXPECT_EQ(r.wait, 0u) << user;
            }
            EXPECT_LE(f.throttle.records(), limit);
        }
    }
}

// The admin mistypes once at home; then fresh addresses (IPv4 addresses,
// IPv6 /64s, or a burst of them all under way at once) each fail once for
// a made-up name, 1,500 of them and more, while an attacker fails for
// "admin" whenever its wait allows. The admin's pair is made room from,
// but nothing of the name is lost or shared with the attacker: the admin
// is checked at once every second, from home and from a fresh address,
// with the table's records within their bound.
TEST(Throttle, ANameBelowItsThresholdIsNotLostToTheTablesChurn)
{
    struct Fill {
        const char* what;
        std::string (*from)(int);
        bool burst;  // a second's fill all under way before any ends
    };
    const Fill fills[] = {
        {"fresh IPv4 addresses", [](int i) { return address(1000 + i); }, false},
        {"fresh /64s", [](int i) { return "2001:db8:7:" + std::to_string(i) + "::/64"; }, false},
        {"bursts of fresh addresses", [](int i) { return rotating(1000 + i); }, true},
    };
    for (size_t limit : {64, 4096}) {
        for (const Fill& fill : fills) {
            SCOPED_TRACE(testing::Message() << limit << " records, " << fill.what);
            Fixture f(limit);
            ASSERT_TRUE(f.check("198.51.100.1", "admin", Verdict::refused).went);  // the admin's typo
            uint64_t attackerNext = f.now;
            int attacks = 0, made = 0;
            for (int s = 0; s < 120; ++s) {
                std::vector<LoginKeys> underWay;
                for (int i = 0; i < 500; ++i, ++made) {
                    std::string name = "made-up" + std::to_string(made);
                    if (!fill.burst) {
                        f.check(fill.from(made), name, Verdict::refused);
                        continue;
                    }
                    LoginKeys keys = tvrhttp::auth::loginKeys(fill.from(made), name, "");
                    unsigned wait = 0;
                    if (f.throttle.admit(&f.area, keys, f.now, &wait) == Admit::go)
                        underWay.push_back(keys);
                }
                for (const LoginKeys& keys : underWay)
                    f.throttle.end(&f.area, keys, Verdict::refused, f.now);
                ASSERT_LE(f.throttle.records(), limit);
                for (int tenth = 0; tenth < 10; ++tenth, f.now += second / 10) {
                    if (f.now < attackerNext)
                        continue;
                    auto attack = f.check("203.0.113.66", "admin", Verdict::refused);
                    attacks += attack.went;
                    attackerNext = f.now + attack.wait;
                }
                for (const std::string& from : {std::string("198.51.100.1"), address(60000 + s)}) {
                    auto r = f.check(from, "admin", Verdict::accepted);
                    EXPECT_TRUE(r.went) << s << " s, from " << from << ": " << int(r.admit) << ", wait " << r.wait;
                }
            }
            EXPECT_GE(attacks, 6) << "the attacker's own pair slows it down, nothing else";
        }
    }
}

// Room is made from the records a check just made once that check ended,
// and never from one in use: with room for one client's two records (its
// address, its pair), a second client takes the first's place once the
// first check ended, and a third, while the second is under way, is told
// to come back (503), not made to wait for another's failures. Under
// AddressSanitizer a record freed while in use aborts.
TEST(Throttle, RoomIsMadeFromTheRecordsJustMadeButNeverFromOnesInUse)
{
    Fixture f(2);
    auto first = f.check("a", "x", Verdict::refused);
    ASSERT_TRUE(first.went);
    EXPECT_EQ(f.throttle.records(), 2u);
    LoginKeys second = tvrhttp::auth::loginKeys("b", "y", "");
    unsigned wait = 0;
    ASSERT_EQ(f.throttle.admit(&f.area, second, f.now, &wait), Admit::go);
    EXPECT_FALSE(f.throttle.holds(first.keys.pair));
    EXPECT_FALSE(f.throttle.holds(first.keys.address));
    auto third = f.check("c", "z", Verdict::refused);
    EXPECT_FALSE(third.went);
    EXPECT_EQ(third.admit, Admit::busy);
    EXPECT_EQ(third.wait, 1000u);
    EXPECT_EQ(f.throttle.end(&f.area, second, Verdict::refused, f.now), 1000u);
    EXPECT_EQ(f.throttle.records(), 2u);
    EXPECT_TRUE(f.check("c", "z", Verdict::refused).went);
    // The first client comes back as new: nothing of its records is left.
    EXPECT_TRUE(f.check("a", "x", Verdict::accepted).went);
    EXPECT_LE(f.throttle.records(), 2u);
}

// Checks sent in parallel, none answered yet: from many addresses a name
// gets its bound under way, whether it counts as guessed already or not,
// however many clients and whatever the table's size, so a burst of
// newcomers is not all checked before the first failure counts; once they
// failed, nothing more goes within the longest delay, then the bound
// again. From one address, a few (a page of several Basic requests) while
// the name does not count as guessed, then one at a time once it failed.
// Accepted checks give their place in the name's bound back.
TEST(Throttle, ParallelChecksOfANameStayWithinItsBound)
{
    struct Case {
        size_t limit;
        int addresses;
        bool guessed;
        Verdict verdict;
        int expected[2];  // checks under way at once, by round
    };
    constexpr unsigned bound = 9;
    const Case cases[] = {
        {4096, 3000, true, Verdict::refused, {bound, bound}},
        {64, 300, true, Verdict::refused, {bound, bound}},
        {4096, 3000, false, Verdict::refused, {bound, bound}},
        {4096, 1, true, Verdict::refused, {1, 1}},
        {4096, 1, false, Verdict::refused, {8, 1}},
        {4096, 3000, false, Verdict::accepted, {bound, bound}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " records, " << c.addresses << " addresses, "
                                        << (c.guessed ? "guessed" : "not guessed") << ", "
                                        << (c.verdict == Verdict::refused ? "refused" : "accepted"));
        Fixture f(c.limit);
        f.throttle.nameChecks = bound;
        // Ten failures from one address, each after its delay, two windows
        // back: the name counts as guessed, with nothing in its bound.
        for (int i = 0; c.guessed && i < 10; ++i, f.now += 31 * second)
            ASSERT_TRUE(f.check("198.51.100.7", "admin", Verdict::refused).went) << i;
        f.now += 61 * second;
        for (int round = 0; round < 2; ++round, f.now += 31 * second) {
            SCOPED_TRACE(round);
            std::vector<LoginKeys> underWay;
            for (int i = 0; i < 3000; ++i) {
                LoginKeys keys = tvrhttp::auth::loginKeys(rotating(i % c.addresses), "admin", "");
                unsigned wait = 0;
                if (f.throttle.admit(&f.area, keys, f.now, &wait) == Admit::go)
                    underWay.push_back(keys);
                ASSERT_LE(f.throttle.records(), c.limit);
            }
            EXPECT_EQ(int(underWay.size()), c.expected[round]);
            for (const LoginKeys& keys : underWay)
                f.throttle.end(&f.area, keys, c.verdict, f.now);
            f.now += 29 * second;
            int later = 0;
            for (int i = 0; i < 3000; ++i)
                later += f.check(rotating(i % c.addresses), "admin", c.verdict).went;
            if (c.verdict == Verdict::refused)
                EXPECT_EQ(later, 0);
            else
                EXPECT_EQ(later, 3000) << "one after the other, each gives its place back";
        }
    }
}

// A name that counts as guessed keeps that for its window whatever fills
// the table: records of one failure each, or of two (none then carries
// least), its guessers' pairs made room from. A guesser that comes back
// as new waits the longest delay after its first failure; from new
// addresses the name gets at most its bound in the longest delay, and
// alice, whom nobody guesses, is still checked at once.
TEST(Throttle, AGuessedNameStaysGuessedWhateverFillsTheTable)
{
    constexpr unsigned bound = 3;
    for (int failuresEach : {1, 2}) {
        SCOPED_TRACE(testing::Message() << failuresEach << " failures a filling record");
        Fixture f(16);
        f.throttle.nameChecks = bound;
        for (int i = 0; i < 10; ++i, f.now += 31 * second)
            ASSERT_TRUE(f.check("198.51.100.7", "admin", Verdict::refused).went) << i;
        for (int i = 0; i < 40; ++i, f.now += second) {
            for (int n = 0; n < failuresEach; ++n, f.now += second)
                ASSERT_TRUE(f.check(address(i), "user" + std::to_string(i), Verdict::refused).went) << i;
            ASSERT_LE(f.throttle.records(), 16u);
        }
        // Records of two failures each: the guesser's pair, the oldest of
        // them, went for room.
        if (failuresEach == 2) {
            EXPECT_FALSE(f.throttle.holds(tvrhttp::auth::loginKeys("198.51.100.7", "admin", "").pair));
        }
        EXPECT_TRUE(f.throttle.guessed(&f.area, "u:admin", f.now));
        f.now += 61 * second;
        auto back = f.check("198.51.100.7", "admin", Verdict::refused);
        EXPECT_TRUE(back.went);
        EXPECT_EQ(back.wait, 30000u) << "the longest delay at once";
        f.now += 61 * second;
        int checked = 0;
        for (int s = 0; s < 30; ++s, f.now += second)
            for (int i = 0; i < 20; ++i)
                checked += f.check(rotating(1000 + 20 * s + i), "admin", Verdict::refused).went;
        EXPECT_LE(checked, int(bound));
        EXPECT_GE(checked, 1) << "the guessing goes on, slowly";
        auto alice = f.check("203.0.113.9", "alice", Verdict::accepted);
        EXPECT_TRUE(alice.went) << int(alice.admit) << ", wait " << alice.wait;
    }
}

// A check that could not be made (no memory, no answer from the account
// service) counts for nobody: the client may try again at once, and its
// records go.
TEST(Throttle, UncheckedLoginsCountForNobody)
{
    Fixture f(8);
    for (int i = 0; i < 20; ++i) {
        auto r = f.check("a", "admin", Verdict::unchecked);
        EXPECT_TRUE(r.went) << i;
        EXPECT_EQ(r.wait, 0u);
    }
    EXPECT_EQ(f.throttle.records(), 0u);
    EXPECT_EQ(f.throttle.tokens(), 0u);
}

// A device token is counted on its own: while the name is guessed from
// its address and everywhere, a login with the token goes at once; its own
// failures make it wait, and after 5 it stands for nothing (the login is
// then counted with its address). A name whose share of token records is
// full counts its further tokens with one shared record.
TEST(Throttle, DeviceTokensCountOnTheirOwn)
{
    Fixture f(64, 8);
    f.throttle.nameTokens = 2;
    f.guessedEverywhere("admin", "home");
    EXPECT_FALSE(f.check("home", "admin", Verdict::accepted).went) << "the address waits";
    struct Step {
        const char* token;
        Verdict verdict;
        uint64_t after;  // ms since the step before
        bool went;
        const char* counted;  // the token record the check was counted with, if any
    };
    const Step steps[] = {
        {"t1", Verdict::accepted, 0, true, "t:t1"},     // at once, whatever the address and name
        {"t1", Verdict::refused, 0, true, "t:t1"},      // a typo: the token waits 1 s
        {"t1", Verdict::accepted, 0, false, "t:t1"},    // too early
        {"t1", Verdict::refused, 1000, true, "t:t1"},   // 2 s now
        {"t1", Verdict::refused, 2000, true, "t:t1"},   // 4 s
        {"t1", Verdict::refused, 4000, true, "t:t1"},   // 8 s
        {"t1", Verdict::refused, 8000, true, "t:t1"},   // the fifth failure
        {"t1", Verdict::accepted, 1000, false, ""},     // stands for nothing: the address waits
        {"t2", Verdict::accepted, 0, true, "t:t2"},     // another browser's token
        {"t3", Verdict::refused, 0, true, "t:t3"},      // a third one fills the name's share of 2
        {"t4", Verdict::accepted, 0, true, "t:*"},      // counted with the name's shared record
        {"t5", Verdict::refused, 0, true, "t:*"},       // which a fifth's failure makes wait
        {"t4", Verdict::accepted, 0, false, "t:*"},     // 1 s
        {"t3", Verdict::accepted, 1000, true, "t:t3"},  // its own record, which then goes
        {"t4", Verdict::accepted, 0, true, "t:t4"},     // so that the share has room again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.token << " after " << s.after);
        f.now += s.after;
        auto r = f.check("home", "admin", s.verdict, s.token);
        EXPECT_EQ(r.went, s.went);
        EXPECT_EQ(r.keys.token, s.counted);
        EXPECT_LE(f.throttle.tokens(), 8u);
    }
}

// One user's tokens take room only from that user's: 300 of alice's
// tokens each failing once leave the admin's token counted on its own at
// once, from its attacked address; with the table full of two names'
// failures, and then of many names holding one each, a valid token of
// another name still finds room (from a name that holds more, else from
// the one touched longest ago) and goes at once. The records stay within
// their bound.
TEST(Throttle, OneNamesTokensTakeRoomOnlyFromItsOwn)
{
    Fixture f(4096, 10);
    f.throttle.nameTokens = 4;
    f.guessedEverywhere("admin", "home");
    int aliceChecked = 0;
    for (int i = 0; i < 300; ++i) {
        aliceChecked += f.check("alice-home", "alice", Verdict::refused, "a" + std::to_string(i)).went;
        ASSERT_LE(f.throttle.tokens(), 10u);
    }
    EXPECT_LE(aliceChecked, 4 + 1) << "her own 4, and the shared record's first";
    auto admin = f.check("home", "admin", Verdict::accepted, "adm");
    EXPECT_TRUE(admin.went);
    EXPECT_EQ(admin.keys.token, "t:adm");
    for (int i = 0; i < 4; ++i)
        f.check("bob-home", "bob", Verdict::refused, "b" + std::to_string(i));
    EXPECT_EQ(f.throttle.tokens(), 9u) << "alice's 4 and her shared record, bob's 4";
    for (const char* from : {"home", "203.0.113.1"}) {
        auto r = f.check(from, "admin", Verdict::accepted, "adm");
        EXPECT_TRUE(r.went) << from;
        EXPECT_EQ(r.keys.token, "t:adm") << from;
        EXPECT_LE(f.throttle.tokens(), 10u);
    }
    for (int i = 0; i < 30; ++i) {
        f.now += 10;
        std::string name = "n" + std::to_string(i);
        auto r = f.check("home", name, Verdict::refused, "x" + std::to_string(i));
        EXPECT_TRUE(r.went) << name;
        EXPECT_EQ(r.keys.token, "t:x" + std::to_string(i)) << name;
        ASSERT_LE(f.throttle.tokens(), 10u);
    }
    auto last = f.check("home", "admin", Verdict::accepted, "adm");
    EXPECT_TRUE(last.went);
    EXPECT_EQ(last.keys.token, "t:adm");
}

// How a socket's peer becomes a key, with real connections in a network
// namespace of its own (loopback, and the IPv6 prefix fd00:52::/32 local to
// it): two addresses of one /64 are one client, two /64s are two; an IPv4
// client that a dual-stack listener sees as ::ffff:127.0.0.9 is the same
// client as 127.0.0.9 at an IPv4 listener, and another than 127.0.0.10. The
// throttle then makes the one wait for the other's failure, not the other.
TEST(Throttle, APeersAddressIsItsIpv4AddressOrItsSlash64)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        FILE* nonlocal = fopen("/proc/sys/net/ipv6/ip_nonlocal_bind", "w");
        if (system("ip link set lo up && ip -6 route add local fd00:52::/32 dev lo") != 0 || !nonlocal ||
            fputs("1", nonlocal) < 0 || fclose(nonlocal) != 0)
            _exit(78);
        auto listener = [](int family) {
            int s = socket(family, SOCK_STREAM, 0);
            sockaddr_storage sa{};
            socklen_t len;
            if (family == AF_INET6) {
                auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
                a6->sin6_family = AF_INET6;
                a6->sin6_addr = in6addr_any;
                len = sizeof *a6;
            } else {
                auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
                a4->sin_family = AF_INET;
                a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                len = sizeof *a4;
            }
            int off = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            if (bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(s, 8) != 0)
                _exit(79);
            len = sizeof sa;
            getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
            return std::make_pair(s, ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                                              : reinterpret_cast<sockaddr_in*>(&sa)->sin_port));
        };
        auto [v6, port6] = listener(AF_INET6);
        auto [v4, port4] = listener(AF_INET);
        struct Client {
            const char* source;
            bool toV4;
        };
        const Client clients[] = {{"fd00:52:0:1::1", false}, {"fd00:52:0:1::2", false}, {"fd00:52:0:2::1", false},
                                  {"127.0.0.9", false},      {"127.0.0.9", true},       {"127.0.0.10", false}};
        for (const Client& c : clients) {
            bool six = strchr(c.source, ':') != nullptr;
            int s = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            sockaddr_storage from{}, to{};
            socklen_t len;
            if (six) {
                auto* f6 = reinterpret_cast<sockaddr_in6*>(&from);
                f6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, c.source, &f6->sin6_addr);
                auto* t6 = reinterpret_cast<sockaddr_in6*>(&to);
                t6->sin6_family = AF_INET6;
                t6->sin6_addr = in6addr_loopback;
                t6->sin6_port = htons(port6);
                len = sizeof *f6;
            } else {
                auto* f4 = reinterpret_cast<sockaddr_in*>(&from);
                f4->sin_family = AF_INET;
                inet_pton(AF_INET, c.source, &f4->sin_addr);
                auto* t4 = reinterpret_cast<sockaddr_in*>(&to);
                t4->sin_family = AF_INET;
                t4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                t4->sin_port = htons(c.toV4 ? port4 : port6);
                len = sizeof *f4;
            }
            if (bind(s, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
                connect(s, reinterpret_cast<sockaddr*>(&to), len) != 0)
                _exit(80);
            int accepted = accept(c.toV4 ? v4 : v6, nullptr, nullptr);
            fprintf(out, "%s\n", tvrhttp::clientAddressOf(accepted).text().c_str());
            close(accepted);
            close(s);
        }
        fclose(out);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;
    std::vector<std::string> seen;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        seen.push_back(text.substr(at, nl - at));
    ASSERT_EQ(seen.size(), 6u) << text;
    EXPECT_EQ(seen[0], "fd00:52:0:1::/64");
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], "fd00:52:0:2::/64");
    EXPECT_EQ(seen[3], "127.0.0.9");
    EXPECT_EQ(seen[4], "127.0.0.9");
    EXPECT_EQ(seen[5], "127.0.0.10");
    Fixture f(64);
    for (auto [failing, same, other] : {std::tuple{0, 1, 2}, std::tuple{3, 4, 5}}) {
        EXPECT_TRUE(f.check(seen[failing], "admin", Verdict::refused).went);
        EXPECT_FALSE(f.check(seen[same], "admin", Verdict::accepted).went) << seen[same];
        EXPECT_TRUE(f.check(seen[other], "admin", Verdict::accepted).went) << seen[other];
    }
}

}  // namespace
