// Out of descriptors: a listener whose accept fails for want of one is not
// watched (the wait does not come back for it again and again) until a peer
// of the loop closes its descriptor or a short timer fires.
#include "sl_fixture.h"

#include <sys/resource.h>

#include <vector>

namespace {

std::vector<peer_info_t*> accepted;

bool on_accept(peer_info_t* p)
{
    accepted.push_back(p);
    return true;
}

} // namespace

class DescriptorTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        accepted.clear();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        listener = connection_listenOnIPC(con, path("sock").c_str());
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(peer_setEventHandler(listener, peer_event_accepted, 0, on_accept));
    }
    void TearDown() override
    {
        for (int fd : fills)
            close(fd);
        for (int fd : clients)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
        LoopTest::TearDown();
    }

    int client_socket()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        clients.push_back(fd);
        return fd;
    }

    bool connect_to(int fd)
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path("sock").c_str());
        return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }

    // Takes every descriptor the soft limit leaves.
    void exhaust()
    {
        rlimit low = saved;
        low.rlim_cur = 128;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            int fd = dup(0);
            if (fd < 0) {
                ASSERT_EQ(errno, EMFILE);
                break;
            }
            fills.push_back(fd);
        }
        ASSERT_FALSE(fills.empty());
    }

    bool listener_reported(int cap_ms)
    {
        fd_set rd, wr;
        EXPECT_EQ(connection_waitForEvents_r(&list, cap_ms, &rd, &wr), 0);
        bool seen = FD_ISSET(peer_getFd(listener), &rd);
        EXPECT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
        return seen;
    }

    rlimit saved{};
    peer_info_t* listener = nullptr;
    std::vector<int> fills;
    std::vector<int> clients;
};

TEST_F(DescriptorTest, AListenerOutOfDescriptorsWaitsForOneInsteadOfSpinning)
{
    int first = client_socket();
    ASSERT_TRUE(connect_to(first));
    ASSERT_TRUE(run_until([] { return accepted.size() == 1; }));
    int second = client_socket();
    int third = client_socket();
    exhaust();
    ASSERT_TRUE(connect_to(second));
    ASSERT_TRUE(connect_to(third));

    // The accept fails once; then the listener is out of the wait.
    EXPECT_TRUE(listener_reported(2000));
    EXPECT_EQ(accepted.size(), 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(listener_reported(20)) << "wait " << i;
    EXPECT_EQ(accepted.size(), 1u);

    // A peer of the loop gives its descriptor back: the next client comes in.
    peer_destroy(accepted[0]);
    ASSERT_TRUE(run_until([] { return accepted.size() == 2; }));

    // A descriptor freed behind the loop's back is found by the timer.
    close(fills.back());
    fills.pop_back();
    ASSERT_TRUE(run_until([] { return accepted.size() == 3; }));
    EXPECT_GE(peer_getFd(accepted[2]), 0);
}
