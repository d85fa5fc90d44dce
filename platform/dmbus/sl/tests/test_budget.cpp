// The buffer budget: what a connection's peers hold together. Past it the
// peers of the principal most over its share are closed, biggest first,
// input or output alike, and the others stay.
#include "sl_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <tvrtrace/tvrtrace.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

// A protocol that never takes a byte: everything a peer sends stays
// buffered, as a frame that never completes would.
std::vector<peer_info_t*> accepted;
std::vector<peer_info_t*> closed;

bool keep_accepted(peer_info_t* p, void*)
{
    accepted.push_back(p);
    return true;
}
bool keep_all(peer_info_t*, void*) { return true; }
void note_closed(peer_info_t* p, void*) { closed.push_back(p); }

const connection_protocol_t hoarder = {keep_accepted, nullptr, keep_all, note_closed, nullptr, nullptr};

constexpr size_t KiB = 1024;

} // namespace

class BudgetTest : public LoopTest {
protected:
    void SetUp() override
    {
        // A walk of the budget that never ends kills the test instead of
        // leaving it to the test run's time-out.
        alarm(60);
        LoopTest::SetUp();
        accepted.clear();
        closed.clear();
        ASSERT_TRUE(connection_setProtocol(con, &hoarder, nullptr));
        ASSERT_NE(connection_listenOnIPC(con, path("sock").c_str()), nullptr);
    }
    void TearDown() override
    {
        for (int fd : fars)
            close(fd);
        fars.clear();
        LoopTest::TearDown();
        alarm(0);
    }

    // Passes until the condition holds, for at most ten seconds: what the
    // tests wait for comes within a few passes, or never when the budget
    // is broken, and a pass with nothing to do waits no longer than 100 ms.
    bool run_until(const std::function<bool()>& cond)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cond() && std::chrono::steady_clock::now() < deadline) {
            if (pass(100) < 0)
                return false;
        }
        return cond();
    }

    // A client of the listener; its peer is accepted[i].
    int client()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path("sock").c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        fars.push_back(fd);
        size_t want = accepted.size() + 1;
        EXPECT_TRUE(run_until([&] { return accepted.size() == want; }));
        return fd;
    }

    // Sends n bytes, in pieces the socket takes at once, and runs the loop
    // until the connection holds `total`.
    void send_until(int fd, size_t n, size_t total)
    {
        size_t start = total - n;
        for (size_t sent = 0; sent < n;) {
            size_t piece = std::min(n - sent, 50 * KiB);
            write_all(fd, std::string(piece, 'x'));
            sent += piece;
            ASSERT_TRUE(run_until([&] { return connection_bufferedBytes(con) == start + sent; }))
                << connection_bufferedBytes(con) << " held, " << start + sent << " expected";
        }
    }

    bool ended(int fd)
    {
        char c;
        return read_some(fd, 2000).empty() && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    // Charges accepted[i] to a principal of the test's.
    void charge(size_t i, uint64_t key, bool reserved = false)
    {
        peer_principal_t pr{peer_principal_uid, reserved ? PEER_PRINCIPAL_RESERVED : 0u, key};
        ASSERT_TRUE(peer_setPrincipal(accepted[i], &pr));
    }

    std::vector<int> fars;
};

TEST_F(BudgetTest, WithoutABudgetNothingIsClosed)
{
    int a = client();
    send_until(a, 300 * KiB, 300 * KiB);
    EXPECT_TRUE(closed.empty());
}

TEST_F(BudgetTest, TheBiggestHoldersGoFirstAndTheRestStay)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 100 * KiB));
    int big = client();
    int mid = client();
    int small = client();
    send_until(big, 60 * KiB, 60 * KiB);
    send_until(mid, 30 * KiB, 90 * KiB);
    send_until(small, 5 * KiB, 95 * KiB);

    // 105 KiB: closing the biggest alone brings it back within.
    write_all(mid, std::string(10 * KiB, 'x'));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0], accepted[0]);
    EXPECT_EQ(connection_bufferedBytes(con), 45 * KiB);
    EXPECT_TRUE(ended(big));

    // Output counts as well: a peer that is sent more than the budget while
    // it reads nothing goes, and the write that took it there fails.
    EXPECT_TRUE(peer_write(accepted[2], "hello", 5));
    std::string flood(120 * KiB, 'y');
    errno = 0;
    bool queued = true;
    for (int i = 0; i < 50 && queued; ++i)
        queued = peer_write(accepted[2], flood.data(), flood.size());
    EXPECT_FALSE(queued);
    EXPECT_EQ(int(dmbus_error), ENOBUFS);
    ASSERT_TRUE(run_until([&] { return closed.size() == 2; }));
    EXPECT_EQ(closed[1], accepted[2]);
    EXPECT_EQ(connection_bufferedBytes(con), 40 * KiB);

    // The one left holds on and is still read.
    send_until(mid, 1 * KiB, 41 * KiB);
    EXPECT_EQ(closed.size(), 2u);
}

TEST_F(BudgetTest, HoldingsFallAsInputIsTakenAndOutputSent)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 1024 * KiB));
    int fd = client();
    send_until(fd, 10 * KiB, 10 * KiB);
    peer_info_t* p = accepted[0];
    ASSERT_TRUE(peer_consumeInput(p, 4 * KiB));
    EXPECT_EQ(connection_bufferedBytes(con), 6 * KiB);
    ASSERT_TRUE(peer_write(p, "abc", 3));
    EXPECT_EQ(connection_bufferedBytes(con), 6 * KiB + 3);
    ASSERT_TRUE(run_until([&] { return peer_outputPending(p) == 0; }));
    EXPECT_EQ(connection_bufferedBytes(con), 6 * KiB);
    peer_destroy(p);
    EXPECT_EQ(connection_bufferedBytes(con), 0u);
    EXPECT_TRUE(closed.size() == 1);
}

// What the protocol holds back for a peer counts with its buffers, and an
// output queue counts with the block it takes, so the budget bounds memory.
TEST_F(BudgetTest, HeldBackBytesAndQueueBlocksCountAgainstTheBudget)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 100 * KiB));
    int a = client();
    int b = client();
    send_until(a, 10 * KiB, 10 * KiB);
    ASSERT_TRUE(peer_holdBytes(accepted[1], 30 * KiB));
    EXPECT_EQ(connection_bufferedBytes(con), 40 * KiB);
    ASSERT_TRUE(peer_holdBytes(accepted[1], 20 * KiB));
    EXPECT_EQ(connection_bufferedBytes(con), 30 * KiB);

    // A queue that grew by doubling takes more than what waits in it.
    std::string piece(5 * KiB, 'z');
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peer_write(accepted[0], piece.data(), piece.size()));
    EXPECT_GT(connection_bufferedBytes(con), 30 * KiB + 15 * KiB);

    // Past the budget by what is held back: that peer, the biggest, goes.
    EXPECT_FALSE(peer_holdBytes(accepted[1], 90 * KiB));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0], accepted[1]);
    EXPECT_TRUE(ended(b));
    (void) a;
}

// A peer that held bytes and holds none now is never one to go, and one
// destroyed after holding bytes is no longer looked at.
TEST_F(BudgetTest, PeersThatHoldNothingNowStayPastTheBudget)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 100 * KiB));
    int emptied = client();
    int gone = client();
    int big = client();
    send_until(emptied, 10 * KiB, 10 * KiB);
    send_until(gone, 10 * KiB, 20 * KiB);
    ASSERT_TRUE(peer_consumeInput(accepted[0], 10 * KiB));
    EXPECT_EQ(connection_bufferedBytes(con), 10 * KiB);
    peer_destroy(accepted[1]);
    EXPECT_EQ(connection_bufferedBytes(con), 0u);
    ASSERT_EQ(closed.size(), 1u);

    // Passes run (the destroyed peer is freed), then one peer goes past.
    send_until(big, 90 * KiB, 90 * KiB);
    write_all(big, std::string(20 * KiB, 'x'));
    ASSERT_TRUE(run_until([&] { return closed.size() == 2; }));
    EXPECT_EQ(closed[1], accepted[2]);
    EXPECT_EQ(connection_bufferedBytes(con), 0u);
    EXPECT_TRUE(ended(big));

    // The emptied one is still read, and counted again.
    send_until(emptied, 1 * KiB, 1 * KiB);
    EXPECT_EQ(closed.size(), 2u);
    (void) gone;
}

namespace {

// A peer of a case: its principal (a key; reserved or not) and the bytes it
// holds before the last send.
struct Holder {
    uint64_t who;
    bool reserved;
    size_t kib;
};

struct ShareCase {
    const char* name;
    std::vector<Holder> holders;
    size_t grows;        // the peer whose send takes the total past 100 KiB
    size_t more_kib;
    std::vector<size_t> gone;  // the peers closed, in order
};

} // namespace

// Past the budget the principal most over its share pays, biggest peer
// first, never one within its share, and reserved principals only for
// their own bytes.
TEST_F(BudgetTest, ThePrincipalMostOverItsSharePaysAndNoOneWithinIt)
{
    const std::vector<ShareCase> cases = {
        // Equal shares of 50 KiB: A holds 65 and loses its biggest, though
        // B's one peer is bigger than any of A's.
        {"over its share, not the biggest peer", {{1, false, 30}, {1, false, 25}, {2, false, 40}, {1, false, 0}}, 3, 10, {0}},
        // Reserved bytes come off the budget first: A's share is 40 KiB.
        {"reserved bytes are not another's", {{9, true, 60}, {1, false, 20}, {1, false, 15}}, 2, 10, {2}},
        // The reserved alone past it: theirs go, biggest first.
        {"reserved alone past it", {{9, true, 50}, {9, true, 45}, {1, false, 3}}, 1, 10, {1}},
        // A is over its share by one peer and loses only that one; B, the
        // one that grew, goes next while the total is still past.
        {"each over its share in turn",
         {{1, false, 10}, {1, false, 10}, {1, false, 10}, {1, false, 10}, {1, false, 10}, {1, false, 10}, {2, false, 35}},
         6, 20, {0, 6}},
        // A reserved and an unreserved principal of the same key are two.
        {"reserved is a principal of its own", {{1, true, 60}, {1, false, 30}, {1, false, 5}}, 1, 10, {1}},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(connection_setBufferBudget(con, 100 * KiB));
        std::vector<int> fds;
        size_t total = 0;
        for (size_t i = 0; i < c.holders.size(); i++) {
            fds.push_back(client());
            charge(i, c.holders[i].who, c.holders[i].reserved);
            if (c.holders[i].kib) {
                total += c.holders[i].kib * KiB;
                send_until(fds[i], c.holders[i].kib * KiB, total);
            }
        }
        ASSERT_TRUE(closed.empty());
        write_all(fds[c.grows], std::string(c.more_kib * KiB, 'x'));
        ASSERT_TRUE(run_until([&] { return closed.size() >= c.gone.size(); }));
        // Nothing more goes on the passes after.
        for (int i = 0; i < 5; i++)
            pass(20);
        ASSERT_EQ(closed.size(), c.gone.size());
        for (size_t i = 0; i < c.gone.size(); i++)
            EXPECT_EQ(closed[i], accepted[c.gone[i]]) << "closed #" << i;
        EXPECT_LE(connection_bufferedBytes(con), 100 * KiB);
        // Those left are read on.
        for (size_t i = 0; i < fds.size(); i++) {
            if (std::find(c.gone.begin(), c.gone.end(), i) == c.gone.end()) {
                size_t before = connection_bufferedBytes(con);
                send_until(fds[i], 1, before + 1);
            }
        }
        EXPECT_EQ(closed.size(), c.gone.size());
    }
}

// A peer's bytes go with it to the principal it is charged to, the
// principal counts its peers until they are destroyed, and what is no
// principal is refused.
TEST_F(BudgetTest, APrincipalCountsItsPeersAndTheirBytes)
{
    int a = client();
    int b = client();
    send_until(a, 10 * KiB, 10 * KiB);
    send_until(b, 4 * KiB, 14 * KiB);
    peer_principal_t got{};
    ASSERT_TRUE(peer_getPrincipal(accepted[0], &got));
    EXPECT_EQ(got.kind, uint32_t(peer_principal_none));
    EXPECT_EQ(peer_principalPeers(accepted[0]), 2u);
    EXPECT_EQ(peer_principalBytes(accepted[0]), 14 * KiB);

    charge(0, 42);
    EXPECT_EQ(peer_principalBytes(accepted[0]), 10 * KiB);
    EXPECT_EQ(peer_principalPeers(accepted[0]), 1u);
    EXPECT_EQ(peer_principalBytes(accepted[1]), 4 * KiB);
    EXPECT_EQ(peer_principalPeers(accepted[1]), 1u);
    charge(1, 42);
    EXPECT_EQ(peer_principalBytes(accepted[1]), 14 * KiB);
    EXPECT_EQ(peer_principalPeers(accepted[0]), 2u);
    EXPECT_EQ(connection_bufferedBytes(con), 14 * KiB);
    ASSERT_TRUE(peer_getPrincipal(accepted[1], &got));
    EXPECT_EQ(got.kind, uint32_t(peer_principal_uid));
    EXPECT_EQ(got.key, 42u);
    EXPECT_EQ(got.flags, 0u);

    // Bytes taken leave the principal too; a destroyed peer leaves it.
    ASSERT_TRUE(peer_consumeInput(accepted[0], 6 * KiB));
    EXPECT_EQ(peer_principalBytes(accepted[1]), 8 * KiB);
    peer_destroy(accepted[0]);
    EXPECT_FALSE(peer_setPrincipal(accepted[0], nullptr));  // until the pass ends
    EXPECT_EQ(peer_principalPeers(accepted[1]), 1u);
    EXPECT_EQ(peer_principalBytes(accepted[1]), 4 * KiB);
    // Back to none: the principal goes with its last peer, and one made
    // again under that key starts from nothing.
    ASSERT_TRUE(peer_setPrincipal(accepted[1], nullptr));
    EXPECT_EQ(peer_principalBytes(accepted[1]), 4 * KiB);
    int c = client();
    charge(2, 42);
    EXPECT_EQ(peer_principalPeers(accepted[2]), 1u);
    EXPECT_EQ(peer_principalBytes(accepted[2]), 0u);

    const peer_principal_t bad_kind{7, 0, 1}, bad_flag{peer_principal_uid, 0x10, 1};
    EXPECT_FALSE(peer_setPrincipal(accepted[2], &bad_kind));
    EXPECT_FALSE(peer_setPrincipal(accepted[2], &bad_flag));
    EXPECT_FALSE(peer_setPrincipal(nullptr, &bad_kind));
    (void) b;
    (void) c;
}

// Bytes a peer keeps for another principal (requests a privileged peer
// waits to send for a user) are that principal's: the keeper never goes
// for them, a principal with nothing else is never chosen, and a peer of
// its own past its share still is.
TEST_F(BudgetTest, BytesKeptForAnotherAreItsAndNeverCloseTheKeeper)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 64 * KiB));
    int keeper = client();
    int user = client();
    int other = client();
    charge(0, 1, true);
    charge(1, 42);
    charge(2, 43);
    const peer_principal_t u42{peer_principal_uid, 0, 42}, u77{peer_principal_uid, 0, 77};
    ASSERT_TRUE(peer_holdBytesFor(accepted[0], &u42, 30 * KiB));
    EXPECT_EQ(peer_principalBytes(accepted[1]), 30 * KiB);
    EXPECT_EQ(peer_principalBytes(accepted[0]), 0u);
    EXPECT_EQ(connection_bufferedBytes(con), 30 * KiB);
    ASSERT_TRUE(peer_holdBytesFor(accepted[0], &u42, 20 * KiB));  // replaces
    EXPECT_EQ(peer_principalBytes(accepted[1]), 20 * KiB);

    // Past the budget by bytes kept for principals with nothing to close:
    // nobody goes (a uid with no peer at all among them).
    send_until(other, 20 * KiB, 40 * KiB);
    ASSERT_TRUE(peer_holdBytesFor(accepted[0], &u77, 40 * KiB));
    EXPECT_EQ(connection_bufferedBytes(con), 80 * KiB);
    EXPECT_TRUE(closed.empty());

    // A peer past its share goes as before; the keeper stays.
    write_all(other, std::string(20 * KiB, 'x'));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0], accepted[2]);
    EXPECT_TRUE(ended(other));
    EXPECT_FALSE(ended(keeper));

    // Given back, and with the keeper gone, nothing is left of them.
    ASSERT_TRUE(peer_holdBytesFor(accepted[0], &u77, 0));
    EXPECT_EQ(connection_bufferedBytes(con), 20 * KiB);
    peer_destroy(accepted[0]);
    EXPECT_EQ(peer_principalBytes(accepted[1]), 0u);
    EXPECT_EQ(connection_bufferedBytes(con), 0u);
    const peer_principal_t bad{peer_principal_uid, 0x10, 1};
    EXPECT_FALSE(peer_holdBytesFor(accepted[1], &bad, 1));
    EXPECT_FALSE(peer_holdBytesFor(accepted[1], nullptr, 1));
    (void) user;
}

// Output queued on behalf of another principal is that principal's until
// the socket took it, and never the keeper's: its share is what is left.
TEST_F(BudgetTest, OutputQueuedForAnotherIsItsUntilTheSocketTookIt)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 4096 * KiB));
    int keeper = client();
    int user = client();
    charge(0, 1, true);
    charge(1, 42);
    const peer_principal_t u42{peer_principal_uid, 0, 42}, u77{peer_principal_uid, 0, 77};
    peer_info_t* k = accepted[0];
    // Charged just before the write: the budget judges the write as uid 42's.
    std::string answer(600 * KiB, 'a');
    ASSERT_TRUE(peer_holdOutputFor(k, &u42, answer.size()));
    EXPECT_EQ(peer_principalBytes(accepted[1]), answer.size());
    ASSERT_TRUE(peer_write(k, answer.data(), answer.size()));
    std::string small(KiB, 's');
    ASSERT_TRUE(peer_write(k, small.data(), small.size()));
    size_t total = connection_bufferedBytes(con);
    EXPECT_EQ(peer_principalBytes(accepted[1]), answer.size());
    EXPECT_EQ(peer_principalBytes(k), total - answer.size());
    // Another's bytes after the keeper's own.
    ASSERT_TRUE(peer_holdOutputFor(k, &u77, small.size()));
    ASSERT_TRUE(peer_write(k, small.data(), small.size()));
    size_t held = 0, share = 0;
    ASSERT_TRUE(peer_principalShare(k, &u77, &held, &share));
    EXPECT_EQ(held, small.size());
    // Its share: the budget less the keeper's (reserved) bytes, between
    // the two users holding some.
    EXPECT_EQ(share, (4096 * KiB - peer_principalBytes(k)) / 2);

    // As the socket takes them, each is charged what is left of its bytes.
    ASSERT_TRUE(run_until([&] { return peer_outputPending(k) < answer.size(); }));
    size_t pending = peer_outputPending(k);
    EXPECT_EQ(peer_principalBytes(accepted[1]), pending > 2 * KiB ? pending - 2 * KiB : 0);
    ASSERT_TRUE(run_until([&] {
        char buf[64 * 1024];
        while (recv(keeper, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        return peer_outputPending(k) == 0;
    }));
    EXPECT_EQ(peer_principalBytes(accepted[1]), 0u);
    ASSERT_TRUE(peer_principalShare(k, &u77, &held, &share));
    EXPECT_EQ(held, 0u);

    // What a closed peer had queued is nobody's.
    ASSERT_TRUE(peer_holdOutputFor(k, &u42, answer.size()));
    ASSERT_TRUE(peer_write(k, answer.data(), answer.size()));
    EXPECT_EQ(peer_principalBytes(accepted[1]), answer.size());
    peer_close(k);
    EXPECT_EQ(peer_principalBytes(accepted[1]), 0u);
    EXPECT_FALSE(peer_holdOutputFor(k, &u42, 1));
    const peer_principal_t bad{peer_principal_uid, 0x10, 1};
    EXPECT_FALSE(peer_holdOutputFor(accepted[1], &bad, 1));
    EXPECT_FALSE(peer_holdOutputFor(accepted[1], nullptr, 1));
    EXPECT_FALSE(peer_principalShare(accepted[1], &u42, nullptr, &share));
    EXPECT_FALSE(peer_principalShare(nullptr, &u42, &held, &share));
    (void) user;
}

// What a socket names: the far uid for a local peer, the address for TCP
// (an IPv4 client of a dual-stack listener as IPv4, an IPv6 one by its /64).
TEST_F(BudgetTest, ASocketNamesItsUidOrItsAddress)
{
    client();
    peer_principal_t got{};
    ASSERT_TRUE(peer_socketPrincipal(accepted[0], &got));
    EXPECT_EQ(got.kind, uint32_t(peer_principal_uid));
    EXPECT_EQ(got.key, uint64_t(geteuid()));

    struct Case {
        const char* listen;
        int family;
        const char* from;
        uint32_t kind;
        uint64_t key;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", peer_principal_ipv4, 0x7F000001u},
        {"::", AF_INET, "127.0.0.1", peer_principal_ipv4, 0x7F000001u},
        {"::1", AF_INET6, "::1", peer_principal_ipv6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        peer_info_t* l = connection_listenOnTCP(con, c.listen, "0", 0);
        if (!l && c.family == AF_INET6) {
            GTEST_LOG_(INFO) << "no IPv6 loopback here";
            continue;
        }
        ASSERT_NE(l, nullptr);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ASSERT_EQ(getsockname(peer_getFd(l), reinterpret_cast<sockaddr*>(&ss), &len), 0);
        uint16_t port = ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
        int fd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fars.push_back(fd);
        if (c.family == AF_INET) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = port;
            inet_pton(AF_INET, c.from, &sa.sin_addr);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        } else {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = port;
            inet_pton(AF_INET6, c.from, &sa.sin6_addr);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        }
        size_t want = accepted.size() + 1;
        ASSERT_TRUE(run_until([&] { return accepted.size() == want; }));
        ASSERT_TRUE(peer_socketPrincipal(accepted.back(), &got));
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.key, c.key);
        EXPECT_EQ(got.flags, 0u);
        peer_destroy(l);
    }
}

namespace {

std::vector<std::string> trace_lines;
void capture(int, const char*, const char* line, void*)
{
    trace_lines.emplace_back(line);
}

} // namespace

// A principal that opens a peer again each time one is closed past the
// budget gets one full line an interval however often it comes back (its
// record outlives its last peer); the rest are counted, and said in one
// line at the latest as the connection goes.
TEST_F(BudgetTest, OneLineAnIntervalForAPrincipalHoweverOftenItComesBack)
{
    trace_lines.clear();
    tvrTraceSetLevel(500);
    tvrTraceSetCaptureHandler(capture, nullptr);
    ASSERT_TRUE(connection_setBufferBudget(con, 100 * KiB));
    // Another principal within its share, holding all along.
    int keep = client();
    charge(0, 7);
    send_until(keep, 30 * KiB, 30 * KiB);

    constexpr size_t kTimes = 40;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kTimes; i++) {
        int fd = client();
        charge(accepted.size() - 1, 42);
        // Its record went with its last peer: this one starts it again.
        ASSERT_EQ(peer_principalPeers(accepted.back()), 1u) << "round " << i;
        write_all(fd, std::string(90 * KiB, 'x'));
        ASSERT_TRUE(run_until([&] { return closed.size() == i + 1; })) << "round " << i;
        ASSERT_TRUE(ended(fd));
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(closed.size(), kTimes);
    EXPECT_FALSE(std::count(closed.begin(), closed.end(), accepted[0]));

    auto count = [](const std::string& what) {
        return size_t(std::count_if(trace_lines.begin(), trace_lines.end(),
                                    [&](const std::string& l) { return l.find(what) != std::string::npos; }));
    };
    // One line an interval of 10 s: one however loaded the machine that
    // took the rounds.
    size_t full = count("as its uid 42 holds");
    EXPECT_GE(full, 1u);
    EXPECT_LE(full, size_t(1 + seconds / 10));
    EXPECT_EQ(count("uid 7"), 0u);

    // The rest, counted, said as the connection goes.
    TearDown();
    tvrTraceSetCaptureHandler(nullptr, nullptr);
    size_t counted = 0;
    for (const std::string& l : trace_lines) {
        size_t at = l.find("uid 42: ");
        if (at != std::string::npos && l.find(" more peers closed past the buffer budget in the last 10 s") != std::string::npos)
            counted += std::stoul(l.substr(at + 8));
    }
    EXPECT_EQ(full + counted, kTimes);
    SetUp();
}
