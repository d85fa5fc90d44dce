// The framing on the loop's peers: frames cut across reads arrive whole, a
// malformed frame ends its own peer only, frames go out under the cap.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include "frame_bytes.h"
#include "link.h"

namespace wire = dmbus::wire;
using namespace wiretest;

namespace {

// A link that records each callback and accepts every peer and every message; the message types
// are kept per peer in arrival order, and closed peers in the order they were closed.
class Recorder final : public wire::Link {
public:
    std::vector<peer_info_t*> peers;
    std::map<peer_info_t*, std::vector<int>> types;
    std::vector<peer_info_t*> gone;
    bool opened(peer_info_t* peer) override
    {
        peers.push_back(peer);
        return true;
    }
    bool message(peer_info_t* peer, dmbus_message_t* msg) override
    {
        types[peer].push_back(dmbus_message_type(msg));
        return true;
    }
    void closed(peer_info_t* peer) override { gone.push_back(peer); }
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The connection's iterator goes into list, which runUntil and the tests below drive by
        // hand through wait and handle rounds.
        ASSERT_TRUE(connection_initLibrary());
        con = connection_create();
        ASSERT_NE(con, nullptr);
        llist_initialize(&list);
        llist_append(&list, connection_getIterator(con));
        // mkdtemp fills in the XXXXXX of tmpl in place; the socket is created as dir/sock and is
        // removed, with the directory, in TearDown.
        char tmpl[] = "/tmp/wire-link-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(link.attach(con));
        ASSERT_NE(connection_listenOnIPC(con, (dir + "/sock").c_str()), nullptr);
    }

    void TearDown() override
    {
        // The socket file is unlinked before rmdir, because rmdir only removes an empty directory.
        for (int fd : fds)
            close(fd);
        llist_cleanup(&list);
        connection_destroy(con);
        connection_exitLibrary();
        unlink((dir + "/sock").c_str());
        rmdir(dir.c_str());
    }

    // Connects a new client to the listening socket; the server side only sees it once the loop
    // runs, so callers wait on peers.size().
    int client()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = dir + "/sock";
        // At most sizeof sun_path - 1 bytes are copied, so the zeroed addr{} keeps a terminating
        // NUL.
        p.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fds.push_back(fd);
        return fd;
    }

    // Runs at most 200 wait and handle rounds while cond is false; a failed wait ends at once with
    // false, and otherwise cond's last value is the answer.
    bool runUntil(const std::function<bool()>& cond)
    {
        for (int i = 0; i < 200 && !cond(); i++) {
            fd_set rd, wr;
            if (connection_waitForEvents_r(&list, 100, &rd, &wr) < 0)
                return false;
            connection_handleEvents_r(&list, &rd, &wr);
        }
        return cond();
    }

    Recorder link;
    connection_info_t* con = nullptr;
    llist_t list{};
    std::string dir;
    std::vector<int> fds;
};

TEST_F(LinkTest, FramesCutAcrossReadsArriveWhole)
{
    int fd = client();
    ASSERT_TRUE(runUntil([&] { return link.peers.size() == 1; }));
    Bytes two = frame(dmbus_msg_done, {});
    Bytes close = frame(dmbus_msg_close, {});
    two.insert(two.end(), close.begin(), close.end());
    for (uint8_t b : two) {
        ASSERT_EQ(write(fd, &b, 1), 1);
        ASSERT_TRUE(runUntil([&] { return true; }));
    }
    ASSERT_TRUE(runUntil([&] { return link.types[link.peers[0]].size() == 2; }));
    EXPECT_EQ(link.types[link.peers[0]], (std::vector<int>{dmbus_msg_done, dmbus_msg_close}));
}

TEST_F(LinkTest, AMalformedFrameEndsItsPeerOnly)
{
    int good = client();
    ASSERT_TRUE(runUntil([&] { return link.peers.size() == 1; }));
    int bad = client();
    ASSERT_TRUE(runUntil([&] { return link.peers.size() == 2; }));
    // 0xc0 is msgpack nil: a done frame with a one-byte body.
    Bytes junk = frame(dmbus_msg_done, {0xc0});  // done carries no body
    ASSERT_EQ(write(bad, junk.data(), junk.size()), ssize_t(junk.size()));
    ASSERT_TRUE(runUntil([&] { return link.gone.size() == 1; }));
    // Peers are recorded in accept order, so peers[1] is the bad client; the good one must not be
    // among the closed.
    EXPECT_EQ(link.gone[0], link.peers[1]);
    Bytes done = frame(dmbus_msg_done, {});
    ASSERT_EQ(write(good, done.data(), done.size()), ssize_t(done.size()));
    ASSERT_TRUE(runUntil([&] { return link.types[link.peers[0]].size() == 1; }));
    char c;
    // read returning 0 is end of file: the server has closed its end of the bad socket.
    EXPECT_EQ(read(bad, &c, 1), 0);  // the far side sees the end
}

TEST_F(LinkTest, FramesGoOutAndAnOversizedOneIsRefused)
{
    int fd = client();
    ASSERT_TRUE(runUntil([&] { return link.peers.size() == 1; }));
    ASSERT_TRUE(wire::sendEmpty(link.peers[0], dmbus_msg_cancel, 77));
    std::string huge(DMBUS_WIRE_MAX_FRAME + 1, '\0');
    // One byte over DMBUS_WIRE_MAX_FRAME, so sendFrame returns false and only the cancel frame
    // goes out.
    EXPECT_FALSE(wire::sendFrame(link.peers[0], huge));
    // Waiting until the peer's output queue is empty ensures the read below finds the whole frame
    // already sent.
    ASSERT_TRUE(runUntil([&] { return peer_outputPending(link.peers[0]) == 0; }));
    uint8_t got[DMBUS_WIRE_HEADER_SIZE];
    ASSERT_EQ(read(fd, got, sizeof got), ssize_t(sizeof got));
    dmbus_message_t* msg = nullptr;
    // parse returns the bytes it consumed; a header-sized count means the cancel frame has no
    // body.
    ASSERT_EQ(dmbus_message_parse(got, sizeof got, &msg), long(sizeof got));
    EXPECT_EQ(dmbus_message_type(msg), dmbus_msg_cancel);
    EXPECT_EQ(dmbus_message_id(msg), 77u);
    dmbus_message_destroy(msg);
}

TEST_F(LinkTest, AStartedFrameMustCompleteInTimeAndIdlePeersStay)
{
    // The limits are set before any peer connects; idle never writes and whole finishes its frame,
    // and the checks below show that both stay connected.
    link.setLimits({0, 200});
    int idle = client();
    int whole = client();
    int stalled = client();
    int trickle = client();
    ASSERT_TRUE(runUntil([&] { return link.peers.size() == 4; }));
    Bytes done = frame(dmbus_msg_done, {});
    ASSERT_EQ(write(whole, done.data(), done.size()), ssize_t(done.size()));
    // stalled sends all but the last byte of a frame, then nothing more.
    ASSERT_EQ(write(stalled, done.data(), done.size() - 1), ssize_t(done.size() - 1));

    // One byte of a frame every 40 ms: each read is progress, but the frame
    // is not done within the time.
    Bytes slow = frame(dmbus_msg_done, {});
    // Two done frames back to back, so even a frame that completes in time still leaves a second
    // one for the trickle to be caught in.
    slow.insert(slow.end(), done.begin(), done.end());
    size_t sent = 0;
    auto trickleGone = [&] { return link.gone.size() == 2; };
    while (!trickleGone() && sent < slow.size()) {
        // MSG_NOSIGNAL makes a send to a socket the server has closed return an error instead of
        // raising SIGPIPE, which ends the loop.
        if (send(trickle, &slow[sent], 1, MSG_NOSIGNAL) != 1)
            break;  // closed between two bytes
        sent++;
        for (int i = 0; i < 4 && !trickleGone(); i++) {
            fd_set rd, wr;
            ASSERT_EQ(connection_waitForEvents_r(&list, 10, &rd, &wr), 0);
            connection_handleEvents_r(&list, &rd, &wr);
        }
    }
    ASSERT_TRUE(runUntil(trickleGone)) << sent << " bytes sent";
    // The trickle peer was dropped before all of its bytes were sent.
    EXPECT_LT(sent, slow.size());
    // stalled and trickle are both among the two gone peers, in either order.
    std::vector<peer_info_t*> gone = link.gone;
    EXPECT_NE(std::find(gone.begin(), gone.end(), link.peers[2]), gone.end());
    EXPECT_NE(std::find(gone.begin(), gone.end(), link.peers[3]), gone.end());
    char c;
    EXPECT_EQ(read(stalled, &c, 1), 0);

    // The idle peer and the one whose frame came whole are still there,
    // and still served.
    EXPECT_EQ(link.types[link.peers[1]], std::vector<int>{dmbus_msg_done});
    for (int fd : {idle, whole})
        ASSERT_EQ(write(fd, done.data(), done.size()), ssize_t(done.size()));
    // idle's first frame and whole's second both arrive, and still only two peers are gone.
    ASSERT_TRUE(runUntil([&] { return link.types[link.peers[0]].size() == 1 && link.types[link.peers[1]].size() == 2; }));
    EXPECT_EQ(link.gone.size(), 2u);
}

}  // namespace
