// What a protocol on top of the loop relies on: how a peer ends, when
// write done comes, and output written before a connect completes.
#include "sl_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <vector>

namespace {

struct log_t {
    std::vector<std::string> events;
    int closes = 0;
    int close_handlers = 0;
    int other_close_handlers = 0;
    int after_failure = 0;      // handler calls after one returned false
    bool failed = false;
    int failing_event = 0;
    int close_type = -1;
};
log_t L;

bool note(const char* what)
{
    if (L.failed)
        L.after_failure++;
    L.events.push_back(what);
    return true;
}

// Fails once, on the event under test.
bool maybe_fail(int event, const char* what)
{
    note(what);
    if (event != L.failing_event || L.failed)
        return true;
    L.failed = true;
    return false;
}

bool on_read(peer_info_t* p)
{
    char buf[256];
    while (fread(buf, 1, sizeof buf, peer_inStream(p)) > 0) {
    }
    return maybe_fail(peer_event_read, "read");
}
bool on_write(peer_info_t*) { return maybe_fail(peer_event_write, "write"); }
bool on_write_done(peer_info_t*) { return maybe_fail(peer_event_write_done, "done"); }
bool on_connected(peer_info_t*) { return maybe_fail(peer_event_connected, "connected"); }

bool on_close_event(peer_info_t* p)
{
    L.closes++;
    L.close_type = peer_type(p);
    return true;
}

bool close_handler(peer_info_t*)
{
    L.close_handlers++;
    return true;
}

bool other_close_handler(peer_info_t*)
{
    L.other_close_handlers++;
    return true;
}

void watch_end(peer_info_t* p)
{
    ASSERT_TRUE(peer_setEventHandler(p, peer_event_close, 0, on_close_event));
    ASSERT_TRUE(peer_addCloseHandler(p, close_handler));
    ASSERT_TRUE(peer_addCloseHandler(p, other_close_handler));
}

// The far end of a socket sees the close (read gives 0) within a while.
bool far_sees_close(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
        if (poll(&pfd, 1, 20) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
    }
    return false;
}

} // namespace

class LifecycleTest : public LoopTest {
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

class FailingHandlerTest : public LifecycleTest, public ::testing::WithParamInterface<int> {};

// A handler's false result ends the peer: its socket is closed, its close
// event and every close handler run once, and no handler of it runs again.
TEST_P(FailingHandlerTest, FalseClosesThenDestroysWithCloseHandlingOnce)
{
    L.failing_event = GetParam();
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    watch_end(c);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_connected, 0, on_connected));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, on_read));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    if (L.failing_event == peer_event_write) {
        ASSERT_TRUE(peer_setEventHandler(c, peer_event_write, 2, on_write));
    }
    write_all(far, "input");
    ASSERT_TRUE(run_until([] { return L.failed; }));
    EXPECT_EQ(L.closes, 1);
    EXPECT_EQ(L.close_handlers, 1);
    EXPECT_EQ(L.other_close_handlers, 1);
    EXPECT_EQ(L.close_type, peer_type_deleted);
    EXPECT_TRUE(far_sees_close(far));
    send(far, "more", 4, MSG_NOSIGNAL);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.after_failure, 0);
    EXPECT_EQ(L.closes, 1);
    EXPECT_EQ(L.close_handlers, 1);
}

INSTANTIATE_TEST_SUITE_P(Events, FailingHandlerTest,
                         ::testing::Values(peer_event_connected, peer_event_read, peer_event_write,
                                           peer_event_write_done));

namespace {

bool refuse_accept(peer_info_t* p)
{
    peer_setEventHandler(p, peer_event_close, 0, on_close_event);
    peer_addCloseHandler(p, close_handler);
    peer_addCloseHandler(p, other_close_handler);
    return false;
}

} // namespace

TEST_F(LifecycleTest, FalseFromTheAcceptedHandlerEndsTheNewPeerOnce)
{
    peer_info_t* l = connection_listenOnIPC(con, path("l").c_str());
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(peer_setEventHandler(l, peer_event_accepted, 1, refuse_accept));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path("l").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    far = fd;
    ASSERT_TRUE(run_until([] { return L.close_handlers > 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.closes, 1);
    EXPECT_EQ(L.close_handlers, 1);
    EXPECT_EQ(L.other_close_handlers, 1);
    EXPECT_TRUE(far_sees_close(far));
    EXPECT_EQ(peer_type(l), peer_type_listen);
}

namespace {

enum class ending { close_call, destroy_call, far_closes, failed_write, connection_destroy };

struct ending_case {
    const char* name;
    ending how;
};

} // namespace

class EndingTest : public LifecycleTest, public ::testing::WithParamInterface<ending_case> {};

// Whichever way a peer ends, the close event and the close-handler list
// each run exactly once.
TEST_P(EndingTest, CloseEventAndCloseHandlersRunOnce)
{
    ending how = GetParam().how;
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    watch_end(c);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, on_read));
    ASSERT_EQ(pass(5), 0);
    switch (how) {
    case ending::close_call:
        peer_close(c);
        EXPECT_EQ(L.closes, 0);   // the next pass destroys it
        peer_close(c);
        break;
    case ending::destroy_call:
        peer_destroy(c);
        peer_destroy(c);
        break;
    case ending::far_closes:
        close(far);
        far = -1;
        break;
    case ending::failed_write: {
        close(far);
        far = -1;
        std::string big(1 << 20, 'w');
        ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, nullptr));   // only the write notices
        ASSERT_TRUE(peer_write(c, big.data(), big.size()));
        break;
    }
    case ending::connection_destroy:
        llist_cleanup(&list);
        connection_destroy(con);
        EXPECT_EQ(L.closes, 1);
        EXPECT_EQ(L.close_handlers, 1);
        EXPECT_EQ(L.other_close_handlers, 1);
        con = connection_create();   // for TearDown
        llist_append(&list, connection_getIterator(con));
        return;
    }
    ASSERT_TRUE(run_until([] { return L.closes > 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.closes, 1);
    EXPECT_EQ(L.close_handlers, 1);
    EXPECT_EQ(L.other_close_handlers, 1);
    EXPECT_EQ(L.close_type, peer_type_deleted);
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingTest,
                         ::testing::Values(ending_case{"close", ending::close_call},
                                           ending_case{"destroy", ending::destroy_call},
                                           ending_case{"far_closes", ending::far_closes},
                                           ending_case{"failed_write", ending::failed_write},
                                           ending_case{"connection_destroy", ending::connection_destroy}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

bool arm_write_done_twice(peer_info_t* p)
{
    note("read");
    char buf[64];
    while (fread(buf, 1, sizeof buf, peer_inStream(p)) > 0) {
    }
    peer_setEventHandler(p, peer_event_write_done, 2, on_write_done);
    peer_setEventHandler(p, peer_event_write_done, 2, on_write_done);
    return true;
}

} // namespace

// Write done is raised once, on the next pass, when its handler is set
// while nothing is queued: outside the loop, twice, or inside a handler.
TEST_F(LifecycleTest, WriteDoneOnceWhenSetOnAnEmptyOutput)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pass(5), 0);

    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    EXPECT_TRUE(L.events.empty());   // never inside the call
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(L.events, std::vector<std::string>{"done"});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.events.size(), 1u);

    // Set and cleared before the pass: nothing.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, nullptr));
    ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.events.size(), 1u);

    // Set (twice) inside the peer's own read handler.
    L.events.clear();
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, arm_write_done_twice));
    write_all(far, "x");
    ASSERT_TRUE(run_until([] { return L.events.size() >= 2; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.events, (std::vector<std::string>{"read", "done"}));
}

namespace {

// Answers each request; the answer's write done is logged.
bool answer(peer_info_t* p)
{
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, peer_inStream(p));
    std::string req(buf, n);
    L.events.push_back("read:" + req);
    fputs(("re:" + req).c_str(), peer_outStream(p, false));
    return true;
}

bool log_done(peer_info_t*)
{
    L.events.push_back("done");
    return true;
}

} // namespace

// The write done of an answer comes before the read event of the next
// request, even when both are due in the same pass.
TEST_F(LifecycleTest, WriteDoneComesBeforeTheNextReadOfThePeer)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, answer));
    ASSERT_EQ(pass(5), 0);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, log_done));
    ASSERT_TRUE(run_until([] { return !L.events.empty(); }));   // the write done of nothing
    L.events.clear();

    write_all(far, "one");
    ASSERT_TRUE(run_until([] { return !L.events.empty(); }));
    // The answer left in that pass; its write done is due in the next one.
    EXPECT_EQ(read_some(far), "re:one");
    write_all(far, "two");
    ASSERT_EQ(pass(), 0);
    ASSERT_TRUE(run_until([] { return L.events.size() >= 3; }));
    EXPECT_EQ(L.events, (std::vector<std::string>{"read:one", "done", "read:two"}));
}

// Output written while a non-blocking connect is in progress waits in the
// peer's queue and goes out, in order, once the connect completes.
TEST_F(LifecycleTest, NonBlockingConnectBuffersOutputUntilConnected)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    std::string port = std::to_string(ntohs(sa.sin_port));

    peer_info_t* c = connection_connectToTCP(con, "127.0.0.1", port.c_str(), 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(fputs("stream;", peer_outStream(c, false)), 1);
    ASSERT_TRUE(peer_write(c, "bytes;", 6));
    ASSERT_GT(fprintf(peer_outStream(c, false), "%s", "more"), 0);
    EXPECT_EQ(peer_outputPending(c), 17u);   // nothing sent inside the calls
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_connected, 0, on_connected));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    far = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    ASSERT_GE(far, 0);
    EXPECT_EQ(read_some(far, 50), "");   // the loop has not run yet

    std::string seen;
    ASSERT_TRUE(run_until([&] {
        seen += read_some(far, 5);
        return seen.size() >= 17 && L.events.size() >= 2;
    }));
    EXPECT_EQ(seen, "stream;bytes;more");
    EXPECT_EQ(L.events, (std::vector<std::string>{"connected", "done"}));
}
