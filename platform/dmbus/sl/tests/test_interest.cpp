// What the loop watches: a peer with work is served no later among a crowd
// of idle peers, and a change of interest reaches the very next wait.
#include "sl_fixture.h"

#include <sys/resource.h>

#include <memory>
#include <vector>

namespace {

struct counts {
    int reads = 0;
    int writes = 0;
    int idle_reads = 0;
    std::string got;
};
counts C;

bool count_read(peer_info_t* p)
{
    C.reads++;
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, peer_inStream(p));
    C.got.append(buf, n);
    return true;
}

bool idle_read(peer_info_t*)
{
    C.idle_reads++;
    return true;
}

bool count_write(peer_info_t*)
{
    C.writes++;
    return true;
}

// Room for `fds` more descriptors, or false when the hard limit is lower.
bool room_for(rlim_t fds)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur >= fds + 64)
        return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < fds + 64)
        return false;
    rl.rlim_cur = fds + 64;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

} // namespace

class InterestTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        C = counts{};
    }
    void TearDown() override
    {
        for (int fd : fars)
            close(fd);
        LoopTest::TearDown();
    }

    // One wait (capped) and one pass; whether the peer's descriptor was
    // reported readable and writable.
    void watched_pass(peer_info_t* p, bool* readable, bool* writable, int cap_ms)
    {
        int fd = peer_getFd(p);
        fd_set rd, wr;
        ASSERT_EQ(connection_waitForEvents_r(&list, cap_ms, &rd, &wr), 0);
        *readable = FD_ISSET(fd, &rd);
        *writable = FD_ISSET(fd, &wr);
        ASSERT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
    }

    peer_info_t* client(int* far)
    {
        peer_info_t* p = client_peer(con, path(("c" + std::to_string(fars.size())).c_str()), far);
        fars.push_back(*far);
        return p;
    }

    // Passes until nothing is left to do (a short wait reports nothing).
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(pass(5), 0);
    }

    std::vector<int> fars;
};

class IdleCrowdTest : public InterestTest, public ::testing::WithParamInterface<int> {};

TEST_P(IdleCrowdTest, ReadablePeerIsServedInTheSamePassAsWithoutIdlePeers)
{
    int idle = GetParam();
    if (!room_for(static_cast<rlim_t>(2 * idle + 16)))
        GTEST_SKIP() << "the descriptor limit does not allow " << idle << " idle peers";
    // Idle peers with read handlers, all watched, none ever readable.
    std::string lpath = path("idle");
    int l = plain_listener(lpath);
    ASSERT_GE(l, 0);
    for (int i = 0; i < idle; ++i) {
        peer_info_t* p = connection_connectToIPC(con, lpath.c_str());
        ASSERT_NE(p, nullptr) << i;
        int far = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(far, 0);
        fars.push_back(far);
        ASSERT_TRUE(peer_setEventHandler(p, peer_event_read, 1, idle_read));
    }
    close(l);
    int far = -1;
    peer_info_t* busy = client(&far);
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(peer_setEventHandler(busy, peer_event_read, 1, count_read));
    settle();

    for (int round = 0; round < 3; ++round) {
        write_all(far, "ping");
        int passes = 0;
        while (C.reads == round && passes < 10) {
            ASSERT_EQ(pass(), 0);
            passes++;
        }
        EXPECT_EQ(passes, 1) << "round " << round;
    }
    EXPECT_EQ(C.got, "pingpingping");
    EXPECT_EQ(C.idle_reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Idle, IdleCrowdTest, ::testing::Values(0, 1000));

TEST_F(InterestTest, ReadHandlerSetOrClearedIsSeenByTheNextWait)
{
    int far = -1;
    peer_info_t* c = client(&far);
    ASSERT_NE(c, nullptr);
    settle();
    bool readable = false, writable = false;

    // Not read yet: nothing watches it.
    write_all(far, "one");
    watched_pass(c, &readable, &writable, 20);
    EXPECT_FALSE(readable);
    EXPECT_EQ(C.reads, 0);

    // Set outside a pass: the next wait watches it and the pass reads.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, count_read));
    watched_pass(c, &readable, &writable, 2000);
    EXPECT_TRUE(readable);
    EXPECT_EQ(C.got, "one");

    // Cleared: new bytes stay in the socket.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, nullptr));
    write_all(far, "two");
    watched_pass(c, &readable, &writable, 20);
    EXPECT_FALSE(readable);
    size_t len = 1;
    peer_inputData(c, &len);
    EXPECT_EQ(len, 0u);

    // Set from inside another handler (a timer): seen by the next wait.
    dmbus_timer_t* t = dmbus_timer_create();
    dmbus_timer_setUserData(t, c);
    dmbus_timer_setHandler(t, [](dmbus_timer_t*, void* p) {
        peer_setEventHandler(static_cast<peer_info_t*>(p), peer_event_read, 1, count_read);
    });
    dmbus_timer_start(t, 0);
    ASSERT_EQ(pass(), 0);   // the timer runs
    watched_pass(c, &readable, &writable, 2000);
    EXPECT_TRUE(readable);
    EXPECT_EQ(C.got, "onetwo");
    dmbus_timer_destroy(t);
}

TEST_F(InterestTest, QueuedOutputIsWatchedUntilDrainedAndNoLonger)
{
    int far = -1;
    peer_info_t* c = client(&far);
    ASSERT_NE(c, nullptr);
    settle();
    bool readable = false, writable = false;

    // Nothing queued, no write handler: a writable socket is not reported.
    watched_pass(c, &readable, &writable, 20);
    EXPECT_FALSE(writable);

    // More than the socket takes: the rest goes out as the far end reads,
    // each time the next wait reports the socket writable.
    std::string big(1 << 20, 'q');
    ASSERT_TRUE(peer_write(c, big.data(), big.size()));
    ASSERT_EQ(pass(), 0);
    ASSERT_GT(peer_outputPending(c), 0u);
    size_t seen = 0;
    int writable_waits = 0;
    char buf[65536];
    for (int i = 0; i < 2000 && seen < big.size(); ++i) {
        ssize_t n;
        while ((n = recv(far, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            seen += static_cast<size_t>(n);
        if (peer_outputPending(c) == 0)
            continue;
        watched_pass(c, &readable, &writable, 2000);
        writable_waits += writable;
    }
    ASSERT_EQ(seen, big.size());
    EXPECT_GT(writable_waits, 0);
    EXPECT_EQ(peer_outputPending(c), 0u);

    // Drained: no longer watched for writing.
    ASSERT_EQ(pass(5), 0);
    watched_pass(c, &readable, &writable, 20);
    EXPECT_FALSE(writable);
}

TEST_F(InterestTest, OutputQueuedOutsideAPassLeavesWithTheWait)
{
    // A client's request: written between passes, it is on its way before
    // the wait sleeps, and nothing watches the socket for writing.
    int far = -1;
    peer_info_t* c = client(&far);
    ASSERT_NE(c, nullptr);
    settle();
    ASSERT_TRUE(peer_write(c, "request", 7));
    fd_set rd, wr;
    ASSERT_EQ(connection_waitForEvents_r(&list, 20, &rd, &wr), 0);
    EXPECT_FALSE(FD_ISSET(peer_getFd(c), &wr));
    EXPECT_EQ(peer_outputPending(c), 0u);
    char buf[16];
    EXPECT_EQ(recv(far, buf, sizeof buf, MSG_DONTWAIT), 7);
    ASSERT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
}

TEST_F(InterestTest, WriteHandlerSetOrClearedIsSeenByTheNextWait)
{
    int far = -1;
    peer_info_t* c = client(&far);
    ASSERT_NE(c, nullptr);
    settle();
    bool readable = false, writable = false;
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write, 2, count_write));
    watched_pass(c, &readable, &writable, 2000);
    EXPECT_TRUE(writable);
    EXPECT_EQ(C.writes, 1);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write, 2, nullptr));
    watched_pass(c, &readable, &writable, 20);
    EXPECT_FALSE(writable);
    EXPECT_EQ(C.writes, 1);
}

TEST_F(InterestTest, TwoCustomPeersShareOneDescriptor)
{
    // A read watch and a write watch on one descriptor, as a D-Bus
    // connection makes them: each gets its own events.
    int fds[2];
    make_pair(fds);
    fars.push_back(fds[0]);
    fars.push_back(fds[1]);
    peer_info_t* r = connection_addCustom(con, fds[0]);
    peer_info_t* w = connection_addCustom(con, fds[0]);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(peer_setEventHandler(r, peer_event_read, 1, idle_read));
    ASSERT_TRUE(peer_setEventHandler(w, peer_event_write, 2, count_write));
    ASSERT_EQ(pass(), 0);
    EXPECT_GE(C.writes, 1);
    EXPECT_EQ(C.idle_reads, 0);

    write_all(fds[1], "x");
    ASSERT_TRUE(run_until([] { return C.idle_reads > 0; }));

    // The write watch goes; the read watch keeps its registration.
    ASSERT_TRUE(peer_setEventHandler(w, peer_event_write, 2, nullptr));
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ASSERT_EQ(pass(5), 0);
    int writes = C.writes;
    int reads = C.idle_reads;
    peer_destroy(w);
    write_all(fds[1], "y");
    ASSERT_TRUE(run_until([&] { return C.idle_reads > reads; }));
    EXPECT_EQ(C.writes, writes);
    peer_destroy(r);
}

namespace {

struct nested_state {
    llist_t* list = nullptr;
    std::vector<peer_info_t*> order;
    bool inside = false;
    bool other_seen_inside = false;
};
nested_state N;

bool nested_read(peer_info_t* p)
{
    N.order.push_back(p);
    char buf[64];
    while (fread(buf, 1, sizeof buf, peer_inStream(p)) > 0) {
    }
    if (N.order.size() != 1)
        return true;
    // A synchronous call: the handler runs the loop itself until the other
    // peer, ready in the same outer pass, has been served.
    N.inside = true;
    for (int i = 0; i < 20 && N.order.size() < 2; ++i) {
        fd_set rd, wr;
        if (connection_waitForEvents_r(N.list, 200, &rd, &wr) == 0)
            connection_handleEvents_r(N.list, &rd, &wr);
    }
    N.other_seen_inside = N.order.size() >= 2;
    N.inside = false;
    return true;
}

} // namespace

TEST_F(InterestTest, LoopRunInsideAHandlerServesPeersReadyInTheOuterPass)
{
    N = nested_state{};
    N.list = &list;
    int fa = -1, fb = -1;
    peer_info_t* a = client(&fa);
    peer_info_t* b = client(&fb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(peer_setEventHandler(a, peer_event_read, 1, nested_read));
    ASSERT_TRUE(peer_setEventHandler(b, peer_event_read, 1, nested_read));
    settle();
    write_all(fa, "a");
    write_all(fb, "b");
    ASSERT_EQ(pass(), 0);
    ASSERT_EQ(N.order.size(), 2u);
    EXPECT_NE(N.order[0], N.order[1]);
    EXPECT_TRUE(N.other_seen_inside);
    // Nothing is served twice afterwards.
    settle();
    EXPECT_EQ(N.order.size(), 2u);
}
