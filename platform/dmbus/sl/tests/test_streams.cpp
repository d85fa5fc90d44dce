// The peers' input streams are buffered: what their buffer holds still
// raises read events, no data is EAGAIN, the end is end of file only once
// the peer is closed and everything was read.
#include "sl_fixture.h"

#include <errno.h>

#include <vector>

namespace {

struct log_t {
    std::string got;
    std::vector<std::string> ends;
    int reads = 0;
    int closed = 0;
    bool push_back = false;
};
log_t L;

std::string end_of(FILE* in)
{
    if (feof(in))
        return "eof";
    return ferror(in) && errno == EAGAIN ? "eagain" : "other";
}

// One byte per read event, however much is there.
bool one_byte(peer_info_t* p)
{
    L.reads++;
    FILE* in = peer_inStream(p);
    int c = fgetc(in);
    if (c == EOF)
        L.ends.push_back(end_of(in));
    else
        L.got.push_back(static_cast<char>(c));
    return true;
}

// Byte by byte until the stream says why it stops.
bool until_stop(peer_info_t* p)
{
    L.reads++;
    FILE* in = peer_inStream(p);
    int c;
    while ((c = fgetc(in)) != EOF)
        L.got.push_back(static_cast<char>(c));
    L.ends.push_back(end_of(in));
    return true;
}

// Takes two bytes and pushes a different one back, then one byte per event.
bool two_and_unget(peer_info_t* p)
{
    if (!L.push_back)
        return one_byte(p);
    L.push_back = false;
    FILE* in = peer_inStream(p);
    for (int i = 0; i < 2; ++i)
        L.got.push_back(static_cast<char>(fgetc(in)));
    ungetc('#', in);
    return true;
}

bool count_close(peer_info_t*)
{
    L.closed++;
    return true;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace

class StreamTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        L = log_t{};
    }
    void TearDown() override
    {
        if (far >= 0)
            close(far);
        LoopTest::TearDown();
    }
    int far = -1;
};

TEST_F(StreamTest, BytesHeldInTheStreamBufferRaiseReadEventsToTheEnd)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, one_byte));
    ASSERT_TRUE(peer_addCloseHandler(c, count_close));
    // More than the stream's buffer, then the end: every byte comes, one
    // per event, before the end of file.
    std::string data = pattern(3000);
    write_all(far, data);
    close(far);
    far = -1;
    ASSERT_TRUE(run_until([] { return L.closed > 0; }, 10000));
    EXPECT_EQ(L.got, data);
    EXPECT_EQ(L.ends, std::vector<std::string>{"eof"});
    EXPECT_EQ(L.reads, 3001);
}

TEST_F(StreamTest, ByteWiseReaderGetsEverythingThenEagainNeverAStickyEnd)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, until_stop));
    std::string data = pattern(200000);
    size_t sent = 0;
    // The far end writes as the socket takes it.
    ASSERT_TRUE(run_until(
        [&] {
            if (sent < data.size()) {
                ssize_t n = send(far, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
            return L.got.size() == data.size();
        },
        10000));
    EXPECT_EQ(L.got, data);
    for (const std::string& e : L.ends)
        EXPECT_EQ(e, "eagain");
    write_all(far, "!");
    ASSERT_TRUE(run_until([&] { return L.got.size() == data.size() + 1; }));
    EXPECT_EQ(L.ends.back(), "eagain");
}

TEST_F(StreamTest, PushedBackByteComesWithTheNextReadEvent)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    L.push_back = true;
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, two_and_unget));
    write_all(far, "abcd");
    ASSERT_TRUE(run_until([] { return L.got.size() >= 5; }));
    EXPECT_EQ(L.got, "ab#cd");
}

namespace {

bool noted_read(peer_info_t*)
{
    L.reads++;
    return true;
}

void read_one_from_timer(dmbus_timer_t*, void* peer)
{
    int c = fgetc(peer_inStream(static_cast<peer_info_t*>(peer)));
    if (c != EOF)
        L.got.push_back(static_cast<char>(c));
}

} // namespace

// A reader outside the read handler (here a timer) may leave bytes in the
// stream's buffer: they come back as a read event.
TEST_F(StreamTest, BytesLeftByAReaderOutsideTheHandlerRaiseAReadEvent)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    write_all(far, "xyz");
    // Not read by anybody yet: registering the handler late still sees it.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, noted_read));
    ASSERT_TRUE(run_until([] { return L.reads > 0; }));
    size_t len = 0;
    ASSERT_NE(peer_inputData(c, &len), nullptr);
    ASSERT_EQ(len, 3u);   // the handler took nothing
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, nullptr));

    dmbus_timer_t* t = dmbus_timer_create();
    dmbus_timer_setHandler(t, read_one_from_timer);
    dmbus_timer_setUserData(t, c);
    dmbus_timer_start(t, 0);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(L.got, "x");
    peer_inputData(c, &len);
    EXPECT_EQ(len, 0u);   // "yz" wait in the stream's buffer

    L.reads = 0;
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, one_byte));
    ASSERT_TRUE(run_until([] { return L.got.size() == 3; }));
    EXPECT_EQ(L.got, "xyz");
    dmbus_timer_destroy(t);
}

namespace {

peer_info_t* reader = nullptr;

// Leaves the first peer's stream with bytes in its buffer, a pushed-back
// byte and the error flag of an empty read.
bool read_one_and_push_back(peer_info_t* p)
{
    FILE* in = peer_inStream(p);
    L.got.push_back(static_cast<char>(fgetc(in)));
    ungetc('#', in);
    reader = p;
    return true;
}

} // namespace

// The streams of a freed peer serve the next peer: nothing the first one
// left in them (buffered or pushed-back bytes, a flag) reaches the second,
// and its output goes to its own socket.
TEST_F(StreamTest, AStreamKeptFromAFreedPeerCarriesNothingToTheNext)
{
    int far1 = -1;
    peer_info_t* c1 = client_peer(con, path("s1"), &far1);
    ASSERT_NE(c1, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c1, peer_event_read, 1, read_one_and_push_back));
    ASSERT_TRUE(peer_addCloseHandler(c1, count_close));
    write_all(far1, "first peer's bytes");
    ASSERT_TRUE(run_until([] { return reader != nullptr; }));
    FILE* in1 = peer_inStream(c1);
    FILE* out1 = peer_outStream(c1, false);
    ASSERT_NE(out1, nullptr);
    ASSERT_GE(fputs("to the first", out1), 0);
    ASSERT_GE(pass(10), 0);
    ASSERT_EQ(read_some(far1), "to the first");
    ASSERT_TRUE(peer_setEventHandler(c1, peer_event_read, 1, nullptr));
    peer_close(c1);
    ASSERT_TRUE(run_until([] { return L.closed > 0; }));
    ASSERT_GE(pass(10), 0);   // freed at the end of a pass
    close(far1);

    L.got.clear();
    peer_info_t* c2 = client_peer(con, path("s2"), &far);
    ASSERT_NE(c2, nullptr);
    // The same streams come back (else this test shows nothing).
    ASSERT_EQ(peer_inStream(c2), in1);
    ASSERT_EQ(peer_outStream(c2, false), out1);
    EXPECT_FALSE(ferror(in1) || feof(in1));
    ASSERT_TRUE(peer_setEventHandler(c2, peer_event_read, 1, until_stop));
    write_all(far, "second");
    ASSERT_TRUE(run_until([] { return L.got.size() >= 6; }));
    EXPECT_EQ(L.got, "second");
    EXPECT_EQ(L.ends.back(), "eagain");
    ASSERT_GE(fputs("to the second", peer_outStream(c2, false)), 0);
    ASSERT_GE(pass(10), 0);
    EXPECT_EQ(read_some(far), "to the second");
}
