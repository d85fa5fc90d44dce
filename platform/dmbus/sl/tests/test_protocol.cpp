// The protocol hook: which peers it gets, its byte access, pass hook,
// pending work and the lifetime of bus client peers.
#include "sl_fixture.h"

#include <algorithm>
#include <vector>

namespace {

// Record of the protocol callbacks; ProtocolTest::SetUp resets it before each test.
struct proto_log {
    std::vector<peer_info_t*> accepted;
    std::vector<peer_info_t*> connected;
    std::vector<std::string> frames;   // newline-terminated frames
    std::vector<peer_info_t*> readable_on;
    std::vector<peer_info_t*> closed;
    int passes = 0;
    // Makes p_readable answer each frame, on non-client peers only.
    bool reply = false;
    // When false, p_readable only notes the peer and leaves its bytes buffered.
    bool consume = true;
};
proto_log P;

bool p_accepted(peer_info_t* p, void*)
{
    P.accepted.push_back(p);
    return true;
}

bool p_connected(peer_info_t* p, void*)
{
    P.connected.push_back(p);
    return true;
}

// Takes whole lines only; a partial line stays buffered.
bool p_readable(peer_info_t* p, void*)
{
    P.readable_on.push_back(p);
    if (!P.consume)
        return true;
    size_t len;
    // peer_inputData gives the buffered bytes in place; start marks where the unfinished line
    // begins. "one\ntw" yields frame "one" and start 4, so "tw" waits until "o\n" completes "two".
    const char* data = static_cast<const char*>(peer_inputData(p, &len));
    size_t start = 0;
    for (size_t i = 0; i < len; ++i) {
        if (data[i] != '\n')
            continue;
        std::string frame(data + start, i - start);
        P.frames.push_back(frame);
        // Only the accepting side replies, so the client gets "re:" frames without answering them
        // in turn.
        if (P.reply && !peer_isClient(p)) {
            std::string answer = "re:" + frame + "\n";
            peer_write(p, answer.data(), answer.size());
        }
        start = i + 1;
    }
    // Consumes whole lines only; without any newline start stays 0 and nothing is taken.
    peer_consumeInput(p, start);
    return true;
}

void p_closed(peer_info_t* p, void*) { P.closed.push_back(p); }

void p_pass(connection_info_t*, void*) { P.passes++; }

std::vector<peer_info_t*> drained_on;
void p_drained(peer_info_t* p, void*) { drained_on.push_back(p); }

// Aggregate initialisation fills connection_protocol_t's fields in declaration order, so the
// callbacks must stay in this order.
const connection_protocol_t ops = {p_accepted, p_connected, p_readable, p_closed, p_pass, p_drained};

std::string raw_got;
// Raw read handler: takes up to 64 bytes per event from the input stream.
bool raw_read(peer_info_t* p)
{
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, peer_inStream(p));
    raw_got.append(buf, n);
    return true;
}

// Its mere presence makes peers accepted by that listener raw, so the protocol never sees them.
bool raw_accept(peer_info_t* p) { return true; }

} // namespace

class ProtocolTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        P = proto_log{};
        raw_got.clear();
        drained_on.clear();
        // The protocol is installed for every test, with ctx_tag's address as the context
        // connection_protocolContext returns.
        ASSERT_TRUE(connection_setProtocol(con, &ops, &ctx_tag));
        EXPECT_EQ(connection_protocolContext(con), &ctx_tag);
    }
    int ctx_tag = 0;
};

TEST_F(ProtocolTest, BusPeersAreAcceptedConnectedReadAndAnswered)
{
    peer_info_t* l = connection_listenOnIPC(con, path("bus").c_str());
    ASSERT_NE(l, nullptr);
    peer_info_t* c = connection_connectToIPC(con, path("bus").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(peer_isRaw(c));
    P.reply = true;
    // The second line is cut in half; p_readable keeps "tw" buffered until "o\n" arrives.
    ASSERT_TRUE(peer_write(c, "one\ntw", 6));
    ASSERT_TRUE(run_until([] { return P.frames.size() >= 2; }));
    ASSERT_TRUE(peer_write(c, "o\n", 2));
    ASSERT_TRUE(run_until([] { return P.frames.size() >= 4; }));
    // Each side's frames land in one list: the server reads "one" and the client reads the
    // "re:one" reply.
    EXPECT_EQ(P.frames, (std::vector<std::string>{"one", "re:one", "two", "re:two"}));
    ASSERT_EQ(P.accepted.size(), 1u);
    EXPECT_FALSE(peer_isRaw(P.accepted[0]));
    EXPECT_EQ(P.connected, std::vector<peer_info_t*>{c});
    EXPECT_GT(P.passes, 0);
    pid_t pid = 0;
    uid_t uid = 1;
    // Both ends live in this process, so the accepted peer's credentials are this process's pid
    // and uid.
    ASSERT_TRUE(peer_getCredentials(P.accepted[0], &pid, &uid, nullptr));
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
}

TEST_F(ProtocolTest, RawPeersAreNeverGivenToTheProtocol)
{
    peer_info_t* l = connection_listenOnIPC(con, path("http").c_str());
    ASSERT_TRUE(peer_setEventHandler(l, peer_event_accepted, 1, raw_accept));
    int far = -1;
    peer_info_t* c = client_peer(con, path("plain"), &far);
    ASSERT_NE(c, nullptr);
    // Installing any handler on the client, even a null one, makes it raw, as the next check
    // shows.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, nullptr));   // raw now
    EXPECT_TRUE(peer_isRaw(c));
    write_all(far, "GET / HTTP/1.1\n");
    // A bus client connecting to the listener whose accepted peers are raw.
    peer_info_t* other = connection_connectToIPC(con, path("http").c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(peer_write(other, "x\n", 2));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(pass(5), 0);
    // The accepted peer is raw (the listener has an accepted handler) and
    // has no read handler: nothing reads it. The raw client is not read.
    for (peer_info_t* p : P.readable_on)
        EXPECT_NE(p, c);
    // The peer accepted by that listener was never passed to the protocol's accepted callback.
    EXPECT_TRUE(P.accepted.empty());
    EXPECT_TRUE(P.frames.empty());
    // Once the program reads it, the bytes are there.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, raw_read));
    ASSERT_TRUE(run_until([] { return raw_got == "GET / HTTP/1.1\n"; }));
    close(far);
}

TEST_F(ProtocolTest, BytesLeftByTheProtocolGoToALaterRawReadHandler)
{
    int far = -1;
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    // No newline, so p_readable sees the bytes but consumes none.
    write_all(far, "partial");
    ASSERT_TRUE(run_until([] { return !P.readable_on.empty(); }));
    EXPECT_TRUE(P.frames.empty());
    size_t len = 0;
    ASSERT_NE(peer_inputData(c, &len), nullptr);
    // All seven bytes remain buffered in the peer.
    EXPECT_EQ(len, 7u);
    // A raw read handler installed later gets those bytes through its stream.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, raw_read));
    ASSERT_TRUE(run_until([] { return raw_got == "partial"; }));
    close(far);
}

TEST_F(ProtocolTest, PendingWorkMakesTheWaitReturnAndRunsThePassHook)
{
    // A guard: if a wait blocked, SIGALRM's default action ends the process after 10 seconds.
    alarm(10);
    peer_info_t* l = connection_listenOnIPC(con, path("bus").c_str());
    ASSERT_NE(l, nullptr);
    int before = P.passes;
    // With work marked pending the wait returns at once, and handling the events runs the pass
    // hook exactly once.
    connection_markPending();
    fd_set rd, wr;
    ASSERT_EQ(connection_waitForEvents_r(&list, 0, &rd, &wr), 0);
    ASSERT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
    EXPECT_EQ(P.passes, before + 1);
    // Output queued outside the loop (a stop notification) is not waited on
    // either.
    peer_info_t* c = connection_connectToIPC(con, path("bus").c_str());
    ASSERT_TRUE(run_until([] { return !P.connected.empty(); }));
    // Queued outside the loop; a single wait and handle must send all of it.
    ASSERT_TRUE(peer_write(c, "stopping\n", 9));
    ASSERT_EQ(connection_waitForEvents_r(&list, 0, &rd, &wr), 0);
    ASSERT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
    EXPECT_EQ(peer_outputPending(c), 0u);
    alarm(0);
}

TEST_F(ProtocolTest, DestroyedBusClientStaysSafeUntilTheConnectionEnds)
{
    peer_info_t* l = connection_listenOnIPC(con, path("bus").c_str());
    ASSERT_NE(l, nullptr);
    peer_info_t* sys = connection_connectToIPC(con, path("bus").c_str());
    ASSERT_NE(sys, nullptr);
    int data;
    // The protocol data must still be readable after the peer is deleted.
    ASSERT_TRUE(peer_setProtocolData(sys, &data));
    ASSERT_TRUE(run_until([] { return P.accepted.size() == 1; }));
    // The far side goes away: the loop destroys the client peer.
    peer_destroy(P.accepted[0]);
    ASSERT_TRUE(run_until([&] { return peer_type(sys) == peer_type_deleted; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    // Still safe passes later: a program holds such pointers for its whole run.
    EXPECT_EQ(peer_type(sys), peer_type_deleted);
    EXPECT_EQ(peer_getFd(sys), -1);
    EXPECT_EQ(peer_getProtocolData(sys), &data);
    EXPECT_FALSE(peer_write(sys, "x", 1));
    // The protocol's closed callback ran exactly once for sys.
    EXPECT_EQ(std::count(P.closed.begin(), P.closed.end(), sys), 1);
}

// A protocol that holds output back for a peer learns when the peer's queue
// went empty, only for the peers it asked about, and how much left so far.
TEST_F(ProtocolTest, APeerThatAskedIsReportedDrainedWithTheBytesThatLeft)
{
    int far = -1;
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([] { return !P.connected.empty(); }));
    // Nothing sent yet on this peer.
    EXPECT_EQ(peer_outputSent(c), 0u);
    ASSERT_TRUE(peer_write(c, "abc\n", 4));
    ASSERT_TRUE(run_until([&] { return peer_outputPending(c) == 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_TRUE(drained_on.empty()) << "it did not ask";
    EXPECT_EQ(peer_outputSent(c), 4u);

    // Opting in: the next time this peer's queue empties, the drained callback runs for it.
    ASSERT_TRUE(peer_notifyDrained(c, true));
    ASSERT_TRUE(peer_write(c, "defgh\n", 6));
    ASSERT_TRUE(run_until([&] { return !drained_on.empty(); }));
    EXPECT_EQ(drained_on, std::vector<peer_info_t*>{c});
    // Counts every byte sent so far: 4 earlier plus 6 now is 10.
    EXPECT_EQ(peer_outputSent(c), 10u);
    EXPECT_EQ(read_some(far, 2000), "abc\ndefgh\n");
    close(far);
}
