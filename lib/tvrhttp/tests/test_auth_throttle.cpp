// The failure records of logins at and past their bound: a table of a few
// records filled by rotating addresses frees nothing in use (under
// AddressSanitizer a freed record read or written aborts the test), gives
// the clients that find no room one shared record, so rotation buys no
// guesses, and takes in new clients once old failures are forgotten;
// device tokens count on their own. Addresses are plain keys here: no
// socket is needed.
#include "auth/auth_internal.h"

#include <gtest/gtest.h>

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
    };
    Outcome check(const std::string& address, const std::string& user, Verdict verdict, const std::string& token = "")
    {
        LoginKeys keys = tvrhttp::auth::loginKeys(address, user, token);
        unsigned wait = 0;
        if (throttle.admit(&area, keys, now, &wait) != Admit::go)
            return {false, wait, keys};
        return {true, throttle.end(&area, keys, verdict, now), keys};
    }
};

std::string address(int i)
{
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// Wrong guesses from more addresses than the table holds, each trying
// again as soon as it may: a table of 6 records holds 2 clients (an
// address and a pair each) and the name, and every client past them is
// counted with the one overflow client. Rotation through 200 addresses
// then gets few more guesses than 3 addresses would, however the table
// is sized; in the 30 s the longest delay lasts, never more than one
// guess a client that has its own records, once the name counts as
// guessed.
TEST(Throttle, RotatingAddressesPastTheTableShareOneRecord)
{
    struct Case {
        size_t limit;
        int addresses;
        int maxGuesses;  // in the 30 s the rotation runs
    };
    const Case cases[] = {{6, 200, 12}, {3, 200, 12}, {2, 50, 12}, {64, 200, 32 + 10}, {512, 200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Fixture f(c.limit);
        int guesses = 0, overflowed = 0;
        for (int round = 0; round < 30; ++round, f.now += second) {
            for (int i = 0; i < c.addresses; ++i) {
                auto r = f.check(address(i), "admin", Verdict::refused);
                guesses += r.went;
                overflowed += r.keys.pair == "o:p";
                EXPECT_LE(f.throttle.records(), c.limit);
            }
        }
        EXPECT_LE(guesses, c.maxGuesses);
        EXPECT_EQ(overflowed > 0, c.limit < 2u * c.addresses);
        EXPECT_LE(f.throttle.records(), c.limit);
    }
}

// Room comes from forgotten failures only: a record in use, or one that
// still counts, is never taken for a newcomer, and the record just made
// for a client is its own until its check ends. With room for one record
// a new client (which needs two) is counted with the overflow; once the
// old failures are 15 minutes old, new clients get records of their own.
TEST(Throttle, RoomComesOnlyFromForgottenFailures)
{
    Fixture f(5);
    // Two clients fail: their addresses and pairs and the name fill 5.
    EXPECT_TRUE(f.check("a", "admin", Verdict::refused).went);
    EXPECT_TRUE(f.check("b", "admin", Verdict::refused).went);
    EXPECT_EQ(f.throttle.records(), 5u);
    // A third begins and holds its check while a fourth comes: neither
    // may take the others' records.
    LoginKeys third = tvrhttp::auth::loginKeys("c", "root", "");
    unsigned wait = 0;
    ASSERT_EQ(f.throttle.admit(&f.area, third, f.now, &wait), Admit::go);
    EXPECT_EQ(third.pair, "o:p");
    EXPECT_EQ(third.address, "o:a");
    auto fourth = f.check("d", "root", Verdict::refused);
    EXPECT_TRUE(fourth.went);
    EXPECT_EQ(fourth.keys.pair, "o:p");
    EXPECT_FALSE(f.check("e", "guest", Verdict::refused).went) << "every client without room waits as one";
    f.throttle.end(&f.area, third, Verdict::refused, f.now);
    EXPECT_EQ(f.throttle.records(), 5u);
    // The first two still wait as their own records say.
    EXPECT_FALSE(f.check("a", "admin", Verdict::accepted).went);
    f.now += 2 * second;
    EXPECT_TRUE(f.check("a", "admin", Verdict::accepted).went);
    // Long after the last failure, a new client has records of its own.
    f.now += 16 * 60 * second;
    auto fresh = f.check("f", "admin", Verdict::refused);
    EXPECT_TRUE(fresh.went);
    EXPECT_EQ(fresh.keys.pair.compare(0, 2, "p:"), 0);
    EXPECT_LE(f.throttle.records(), 5u);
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
// then counted with its address). A full token table takes no new token.
TEST(Throttle, DeviceTokensCountOnTheirOwn)
{
    Fixture f(64, 2);
    for (int i = 0; i < 12; ++i)
        f.check(address(i), "admin", Verdict::refused);
    f.check("home", "admin", Verdict::refused);
    EXPECT_FALSE(f.check("home", "admin", Verdict::accepted).went) << "the address waits";
    struct Step {
        const char* token;
        Verdict verdict;
        uint64_t after;  // ms since the step before
        bool went;
        bool byToken;
    };
    const Step steps[] = {
        {"t1", Verdict::accepted, 0, true, true},      // at once, whatever the address and name
        {"t1", Verdict::refused, 0, true, true},       // a typo: the token waits 1 s
        {"t1", Verdict::accepted, 0, false, true},     // too early
        {"t1", Verdict::refused, 1000, true, true},    // 2 s now
        {"t1", Verdict::refused, 2000, true, true},    // 4 s
        {"t1", Verdict::refused, 4000, true, true},    // 8 s
        {"t1", Verdict::refused, 8000, true, true},    // the fifth failure
        {"t1", Verdict::accepted, 1000, false, false}, // stands for nothing: the address waits
        {"t2", Verdict::accepted, 0, true, true},      // another browser's token
        {"t3", Verdict::refused, 0, true, true},       // a third token fills the table of 2
        {"t4", Verdict::accepted, 0, false, false},    // no room: counted with the address
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.token);
        f.now += s.after;
        auto r = f.check("home", "admin", s.verdict, s.token);
        EXPECT_EQ(r.went, s.went);
        EXPECT_EQ(!r.keys.token.empty(), s.byToken);
        EXPECT_LE(f.throttle.tokens(), 2u);
    }
}

}  // namespace
