// The buffer budget: what a connection's peers hold together. Past it the
// biggest holders are closed, input or output alike, and the others stay.
#include "sl_fixture.h"

#include <algorithm>
#include <cerrno>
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
        LoopTest::TearDown();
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
