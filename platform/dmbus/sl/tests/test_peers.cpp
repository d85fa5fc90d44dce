// Peers over real sockets: accept and connect, streams, events, lifetime.
#include "sl_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

namespace {

// Handlers are plain function pointers; the tests reach their state here.
struct log_t {
    // Bytes gathered by the read handlers in arrival order; tests wait with run_until until it
    // equals the whole expected text.
    std::string got;
    std::vector<std::string> ends;   // how each read call ended: "eof" or "eagain"
    int reads = 0;
    int writes = 0;
    int write_dones = 0;
    int closes = 0;
    int close_handlers = 0;
    int accepted = 0;
    int connected = 0;
    void* accepted_user = nullptr;
    // Starts true, so a test can tell that close_handler ran and that its peer_setUserData call
    // failed; it turns false only through that call's result.
    bool set_user_on_close = true;
    // -1 and -2 differ from every value the tests expect, including the 0 and -1 that
    // peer_closeReason can give, so a check against them fails if no handler ran.
    int close_type = -1;
    int close_reason = -2;
};
// The single shared record; PeerTest::SetUp resets it before each test, or counts would carry over
// from one test to the next.
log_t L;

// Drains the input stream until fgetc stops, then notes why it stopped; StreamEndTest relies on
// this to see EAGAIN while the far side is open and end of file only after it closed.
bool read_all(peer_info_t* p)
{
    L.reads++;
    FILE* in = peer_inStream(p);
    int c;
    while ((c = fgetc(in)) != EOF)
        L.got.push_back(static_cast<char>(c));
    // feof is tested first, so end of file wins. EAGAIN counts only together with ferror, because
    // errno is not cleared by successful calls and may hold an older value.
    L.ends.push_back(feof(in) ? "eof" : errno == EAGAIN && ferror(in) ? "eagain" : "other");
    return true;
}

// Takes a single byte per event, so all the bytes only arrive if the loop raises the read event
// again while bytes are still buffered in the stream.
bool read_one(peer_info_t* p)
{
    L.reads++;
    FILE* in = peer_inStream(p);
    int c = fgetc(in);
    if (c != EOF) {
        L.got.push_back(static_cast<char>(c));
    } else {
        // An end is noted only when fgetc finds nothing, so events that delivered a byte leave
        // ends unchanged.
        L.ends.push_back(feof(in) ? "eof" : errno == EAGAIN ? "eagain" : "other");
    }
    return true;
}

// Read handler for accepted peers: sends back, through the buffered output stream, whatever fread
// could take in one call (up to 256 bytes); an empty read writes nothing and still returns true,
// so the peer stays.
bool echo(peer_info_t* p)
{
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, peer_inStream(p));
    if (n)
        fwrite(buf, 1, n, peer_outStream(p, false));
    return true;
}

// Accepted handler: at this point the new peer's user data is the listening peer's, which the IPC
// test checks through accepted_user; it is then cleared on the new peer.
bool on_accept(peer_info_t* p)
{
    L.accepted++;
    L.accepted_user = peer_getUserData(p);
    peer_setUserData(p, nullptr);
    // Its result becomes the accept handler's result, so a failure to install the echo handler
    // makes the accept handler return false.
    return peer_setEventHandler(p, peer_event_read, 1, echo);
}

bool on_connected(peer_info_t*)
{
    L.connected++;
    return true;
}

bool on_write(peer_info_t*)
{
    L.writes++;
    return true;
}

bool on_write_done(peer_info_t*)
{
    L.write_dones++;
    return true;
}

// Close event handler; it records peer_type as it stands while the close event runs.
bool on_close_event(peer_info_t* p)
{
    L.closes++;
    L.close_type = peer_type(p);
    return true;
}

// Close handler added with peer_addCloseHandler: records the type at that moment, the close
// reason, and whether user data can still be set; the tests expect peer_type_deleted and a failed
// set.
bool close_handler(peer_info_t* p)
{
    L.close_handlers++;
    L.close_type = peer_type(p);
    L.close_reason = peer_closeReason(p);
    L.set_user_on_close = peer_setUserData(p, nullptr);
    return true;
}

// Destroys its own peer inside a read event; used to show that none of that peer's other handlers
// run afterwards.
bool destroy_in_read(peer_info_t* p)
{
    L.reads++;
    peer_destroy(p);
    return true;
}

// Returning false from a handler: a socket peer is then destroyed, a custom-descriptor peer only
// has it noted.
bool fail_read(peer_info_t*)
{
    L.reads++;
    return false;
}

} // namespace

class PeerTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        // L is global, so it is reset here rather than by construction.
        L = log_t{};
    }
    void TearDown() override
    {
        // far is the test's own end from client_peer; tests that close it themselves set it to -1
        // so it is not closed twice.
        if (far >= 0)
            close(far);
        LoopTest::TearDown();
    }
    int far = -1;
};

TEST_F(PeerTest, IpcListenAcceptAndEcho)
{
    // Its address is the listening peer's user data; on_accept reports whether the accepted peer
    // started with the same pointer.
    int tag = 0;
    peer_info_t* l = connection_listenOnIPC(con, path("sock").c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(peer_type(l), peer_type_listen);
    ASSERT_TRUE(peer_setUserData(l, &tag));
    ASSERT_TRUE(peer_setEventHandler(l, peer_event_accepted, 1, on_accept));

    peer_info_t* c = connection_connectToIPC(con, path("sock").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(peer_isClient(c));
    // Exact comparison: a Unix-socket client advertises sendfile and nothing else.
    EXPECT_EQ(peer_capabilities(c), PEER_CAP_SENDFILE);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_connected, 0, on_connected));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, read_all));
    ASSERT_GT(fprintf(peer_outStream(c, false), "hello %d", 42), 0);
    // The text travels client to accepted peer, the echo handler sends it back, and the client's
    // read_all collects it.
    ASSERT_TRUE(run_until([] { return L.got == "hello 42"; })) << L.got;
    EXPECT_EQ(L.accepted, 1);
    EXPECT_EQ(L.accepted_user, &tag);   // the listening peer's user data
    EXPECT_EQ(L.connected, 1);
    // The accepted peer and the client are in the connections list; the
    // listening peer is not.
    size_t n = 0;
    // llist_item_data turns each list node into its connection_t, whose peer is checked.
    for (llist_iterator_t* it = llist_first(&con->connections); it; it = llist_iterator_next(it)) {
        auto* entry = llist_item_data(it, connection_t, it);
        EXPECT_EQ(peer_type(entry->peer), peer_type_connection);
        n++;
    }
    EXPECT_EQ(n, 2u);
    // A live socket is not taken over by a second listener.
    EXPECT_EQ(connection_listenOnIPC(con, path("sock").c_str()), nullptr);
    EXPECT_EQ(dmbus_error, EADDRINUSE);
}

// A plain blocking socket connected to the TCP listening peer l, or -1.
int connect_plain(peer_info_t* l)
{
    // getsockname reads back the address the listener really got, including the port chosen when
    // it listened on port "0"; if socket() fails, its -1 is returned as is.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(peer_getFd(l), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepted handler that installs read_all at once, so bytes that came in before the accept are
// read in the same pass.
bool accept_reading(peer_info_t* p)
{
    L.accepted++;
    return peer_setEventHandler(p, peer_event_read, 1, read_all);
}

TEST_F(PeerTest, WhatCameBeforeTheAcceptIsReadInTheSamePass)
{
    // Port "0" lets the system choose a free port; connect_plain finds it again.
    peer_info_t* l = connection_listenOnTCP(con, "127.0.0.1", "0", 0);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(peer_setEventHandler(l, peer_event_accepted, 1, accept_reading));
    int fd = connect_plain(l);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "ping", 4, 0), 4);
    // One wait and one pass: the accept and the read of what had come.
    ASSERT_TRUE(run_until([] { return L.accepted == 1; }));
    EXPECT_EQ(L.got, "ping");
    EXPECT_EQ(L.reads, 1);
    // What comes later still comes by the read events.
    ASSERT_EQ(send(fd, "pong", 4, 0), 4);
    EXPECT_TRUE(run_until([] { return L.got == "pingpong"; }));
    close(fd);
    // After the close, read_all finds end of file; the loop runs until the last recorded end is
    // "eof".
    EXPECT_TRUE(run_until([] { return !L.ends.empty() && L.ends.back() == "eof"; }));
}

// Global because accept_once only gets the accepted peer and must reach the listener.
peer_info_t* limited = nullptr;

// Accepted handler that removes the listener's accepted handler while it runs, so later
// connections wait until a test installs it again.
bool accept_once(peer_info_t* p)
{
    L.accepted++;
    peer_setEventHandler(limited, peer_event_accepted, 1, nullptr);
    return peer_setEventHandler(p, peer_event_read, 1, read_all);
}

TEST_F(PeerTest, AnAcceptedHandlerThatRemovesItselfLeavesTheRestWaiting)
{
    limited = connection_listenOnTCP(con, "127.0.0.1", "0", 0);
    ASSERT_NE(limited, nullptr);
    ASSERT_TRUE(peer_setEventHandler(limited, peer_event_accepted, 1, accept_once));
    int fds[2];
    for (int& fd : fds) {
        fd = connect_plain(limited);
        ASSERT_GE(fd, 0);
    }
    ASSERT_TRUE(run_until([] { return L.accepted == 1; }));
    // Further passes give the loop time to take the second connection if it still watched the
    // listener.
    for (int i = 0; i < 3; ++i)
        pass(10);
    // Nobody takes the second connection: it waits in the backlog.
    size_t n = 0;
    for (llist_iterator_t* it = llist_first(&con->connections); it; it = llist_iterator_next(it))
        n++;
    // Only the first accepted connection is listed; listeners never appear in this list.
    EXPECT_EQ(n, 1u);
    // Installing the handler again resumes accepting, and the connection waiting in the backlog is
    // taken.
    ASSERT_TRUE(peer_setEventHandler(limited, peer_event_accepted, 1, accept_once));
    EXPECT_TRUE(run_until([] { return L.accepted == 2; }));
    for (int fd : fds)
        close(fd);
}

// What listening finds at its path, judged by connecting: a socket that
// refuses is left over and replaced; a live one, one whose backlog is full
// and anything that is no socket stay, with EADDRINUSE in errno too.
TEST_F(PeerTest, ListeningJudgesTheFileAtItsPathByConnecting)
{
    // Makes a Unix socket bound at the path; a backlog of -1 means bind only, no listen, so
    // connects to it are refused.
    auto bound = [](const std::string& at, int backlog) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", at.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << at;
        if (backlog >= 0) {
            EXPECT_EQ(listen(fd, backlog), 0);
        }
        return fd;
    };
    std::vector<int> keep;
    // Each case builds something at the path and says whether listenOnIPC should replace it with a
    // working listener.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, true},
        {"dead listener", [&](const std::string& at) { close(bound(at, 4)); }, true},
        {"bound, never listened", [&](const std::string& at) { keep.push_back(bound(at, -1)); }, true},
        {"live listener", [&](const std::string& at) { keep.push_back(bound(at, 4)); }, false},
        {"full backlog",
         [&](const std::string& at) {
             // A listener with backlog 0, then non-blocking connects until one fails: the queue is
             // full, so a probe connect cannot succeed although the socket is live.
             keep.push_back(bound(at, 0));
             sockaddr_un sa{};
             sa.sun_family = AF_UNIX;
             snprintf(sa.sun_path, sizeof sa.sun_path, "%s", at.c_str());
             // At most four attempts; each socket is kept so the queued connects stay in place.
             for (int i = 0; i < 4; ++i) {
                 int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                 keep.push_back(c);
                 if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                     break;
             }
         },
         false},
        {"regular file", [](const std::string& at) { fclose(fopen(at.c_str(), "w")); }, false},
        {"directory", [](const std::string& at) { mkdir(at.c_str(), 0700); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own path (c0, c1, ...), so what one case leaves does not affect the
        // next.
        std::string at = path(("c" + std::to_string(n++)).c_str());
        c.make(at);
        struct stat before{};
        // The inode is taken before listening so a kept file can be shown to be the same file, not
        // removed and recreated.
        lstat(at.c_str(), &before);
        // Cleared so the errno check below can only pass if listenOnIPC itself left EADDRINUSE.
        errno = 0;
        peer_info_t* l = connection_listenOnIPC(con, at.c_str());
        if (c.replaced) {
            ASSERT_NE(l, nullptr) << c.name;
            // A fresh socket connecting successfully shows that a live listener now sits at the
            // path.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", at.c_str());
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << c.name;
            close(fd);
            peer_destroy(l);
        } else {
            EXPECT_EQ(l, nullptr) << c.name;
            EXPECT_EQ(dmbus_error, EADDRINUSE) << c.name;
            EXPECT_EQ(errno, EADDRINUSE) << c.name;
            struct stat after{};
            EXPECT_EQ(lstat(at.c_str(), &after), 0) << c.name;
            // An unchanged inode shows the original file was left in place.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        }
    }
    // Closed only after all cases, so live and full listeners stay live while listenOnIPC looks at
    // them.
    for (int fd : keep)
        close(fd);
}

TEST_F(PeerTest, TcpConnectQueuesOutputUntilConnected)
{
    peer_info_t* l = connection_listenOnTCP(con, "127.0.0.1", "0", 0);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(peer_setEventHandler(l, peer_event_accepted, 1, on_accept));
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(peer_getFd(l), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    // sin_port is in network byte order; ntohs gives the number to pass as the port string.
    std::string port = std::to_string(ntohs(sa.sin_port));

    peer_info_t* c = connection_connectToTCP(con, "127.0.0.1", port.c_str(), 0);
    ASSERT_NE(c, nullptr);
    // Written before the connect completed: queued, sent once connected.
    ASSERT_EQ(fputs("queued-before-connect", peer_outStream(c, false)), 1);
    ASSERT_TRUE(peer_write(c, "+more", 5));
    // Still pending right after: nothing can be sent before the connect completes.
    EXPECT_GT(peer_outputPending(c), 0u);
    // Installed after the writes; the connected event still comes, because the connect completes
    // inside the loop.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_connected, 0, on_connected));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, read_all));
    // The accepted peer's echo handler returns everything, so the client reads both parts joined.
    ASSERT_TRUE(run_until([] { return L.got == "queued-before-connect+more"; })) << L.got;
    EXPECT_EQ(L.connected, 1);
}

TEST_F(PeerTest, FailedConnectAndLookupErrors)
{
    // Nothing listens there: the connect fails, in the call or in the loop.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string port = std::to_string(ntohs(sa.sin_port));
    close(probe);
    peer_info_t* c = connection_connectToTCP(con, "127.0.0.1", port.c_str(), 0);
    // A refused connect may be reported at once (null with dmbus_error) or later in the loop,
    // where the peer is closed and its close reason kept.
    if (c) {
        ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
        ASSERT_TRUE(run_until([] { return L.close_handlers == 1; }));
        // Why it ended, for whoever is told of it later.
        EXPECT_EQ(L.close_reason, ECONNREFUSED);
    } else {
        EXPECT_EQ(dmbus_error, ECONNREFUSED);
    }
    // A service name that cannot be resolved fails the call at once with a lookup error in
    // dmbus_error.
    EXPECT_EQ(connection_connectToTCP(con, "127.0.0.1", "no-such-service-name", 0), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_address_lookup + 8);   // EAI_SERVICE
    // No socket file at the path: the call fails with ENOENT.
    EXPECT_EQ(connection_connectToIPC(con, path("nobody").c_str()), nullptr);
    EXPECT_EQ(dmbus_error, ENOENT);
}

TEST_F(PeerTest, RawClientIsNotReadBeforeItHasAReadHandler)
{
    // client_peer gives a client peer for one end of a connected pair and puts the other end in
    // far.
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    // The write-done handler tells the test when "request" has left the queue.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    ASSERT_EQ(fputs("request", peer_outStream(c, false)), 1);
    write_all(far, "early reply");
    ASSERT_TRUE(run_until([] { return L.write_dones > 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(read_some(far), "request");
    // Preset to 1 so the check proves peer_inputData set the length to 0.
    size_t n = 1;
    peer_inputData(c, &n);
    EXPECT_EQ(n, 0u);   // still in the socket
    EXPECT_EQ(L.reads, 0);
    // Installing a read handler starts reading, and the reply that waited in the socket is
    // delivered.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, read_all));
    ASSERT_TRUE(run_until([] { return L.got == "early reply"; }));
}

// The parameter picks the reader: true uses read_one, false uses read_all.
class StreamEndTest : public PeerTest, public ::testing::WithParamInterface<bool> {};

// One byte per event (the read event comes again while bytes are buffered)
// or a loop until the stream says why it stopped: EAGAIN while the peer is
// open, end of file once the far side closed, never a sticky end.
TEST_P(StreamEndTest, EagainWhileOpenEndOfFileWhenClosed)
{
    bool one_per_event = GetParam();
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, one_per_event ? read_one : read_all));
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    write_all(far, "abc");
    ASSERT_TRUE(run_until([] { return L.got == "abc"; }));
    // Only read_all loops until the stream stops, so only it surely noted an end after "abc";
    // read_one notes one only when a call finds nothing.
    if (!one_per_event) {
        ASSERT_FALSE(L.ends.empty());
        EXPECT_EQ(L.ends.back(), "eagain");
    }
    // An extra pass between the writes; "de" must still be read afterwards, so no end noted before
    // it may stick.
    ASSERT_EQ(pass(5), 0);
    write_all(far, "de");
    ASSERT_TRUE(run_until([] { return L.got == "abcde"; }));
    // Every end so far is EAGAIN, since the far side is still open.
    for (const std::string& e : L.ends)
        EXPECT_EQ(e, "eagain");
    // "f" goes just before the close, so the last byte must still be delivered before end of file.
    write_all(far, "f");
    close(far);
    // Already closed; -1 keeps TearDown from closing it again.
    far = -1;
    ASSERT_TRUE(run_until([] { return L.close_handlers == 1; }));
    EXPECT_EQ(L.got, "abcdef");
    ASSERT_FALSE(L.ends.empty());
    EXPECT_EQ(L.ends.back(), "eof");
    // By the time the close handler runs, the peer is already deleted.
    EXPECT_EQ(L.close_type, peer_type_deleted);
}

INSTANTIATE_TEST_SUITE_P(Reads, StreamEndTest, ::testing::Values(true, false));

TEST_F(PeerTest, WriteDoneAfterTheQueueDrainsAndWhenArmedLate)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    // More than a socket buffer takes at once, so the data is queued and leaves over several
    // passes.
    std::string big(200000, 'x');   // more than the socket takes at once
    ASSERT_EQ(fwrite(big.data(), 1, big.size(), peer_outStream(c, false)), big.size());
    std::string seen;
    // Up to 400 passes, each followed by reading what reached far; stops once every byte has
    // arrived.
    for (int i = 0; i < 400 && seen.size() < big.size(); ++i) {
        // Sampled before the pass: a pass that began with bytes queued must not raise write done,
        // even if it sends the last of them; write done comes on a later pass.
        bool queued = peer_outputPending(c) > 0;
        ASSERT_EQ(pass(5), 0);
        if (queued) {
            EXPECT_EQ(L.write_dones, 0) << "write done in the pass that sent the last bytes or earlier";
        }
        seen += read_some(far, 5);
    }
    ASSERT_EQ(seen.size(), big.size());
    // Then exactly one write done, and the passes below must add no more while the queue stays
    // empty.
    ASSERT_TRUE(run_until([] { return L.write_dones == 1; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.write_dones, 1);

    // Armed while nothing is queued: one write done on the next pass, not
    // inside the call.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, nullptr));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write_done, 2, on_write_done));
    // Nothing is raised inside the set call itself.
    EXPECT_EQ(L.write_dones, 1);
    // The next pass raises write done once; the pass after it adds nothing.
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(L.write_dones, 2);
    ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.write_dones, 2);
}

TEST_F(PeerTest, DestroyInsideOwnHandlerStopsItsOtherHandlers)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, destroy_in_read));
    // A socket is writable from the start, so this handler would run on almost every pass until
    // the destroy.
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_write, 2, on_write));   // writable all along
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_close, 0, on_close_event));
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    // One pass lets the write handler run, so writes_before is a real baseline.
    ASSERT_EQ(pass(), 0);
    int writes_before = L.writes;
    write_all(far, "x");
    ASSERT_TRUE(run_until([] { return L.reads == 1; }));
    // The destroy inside the read handler stopped the write handler in that same pass.
    EXPECT_EQ(L.writes, writes_before);   // no write event after the destroy
    // The close event and the close handler each ran once, during the destroy.
    EXPECT_EQ(L.closes, 1);
    EXPECT_EQ(L.close_handlers, 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(L.reads, 1);
    EXPECT_EQ(L.closes, 1);
    EXPECT_EQ(read_some(far, 100), "");   // the far end sees the close
}

TEST_F(PeerTest, FalseFromAHandlerDestroysTheSocketPeer)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, fail_read));
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    write_all(far, "x");
    ASSERT_TRUE(run_until([] { return L.close_handlers == 1; }));
    EXPECT_EQ(L.reads, 1);
    EXPECT_FALSE(L.set_user_on_close);   // runs on the deleted peer
}

TEST_F(PeerTest, CloseHandlerAddedTwiceRunsTwice)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    // Three adds and one remove leave two entries: a repeated add is kept as its own entry and a
    // remove takes off just one.
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    ASSERT_TRUE(peer_removeCloseHandler(c, close_handler));
    // The close handlers run inside the destroy call, so the count is checked at once.
    peer_destroy(c);
    EXPECT_EQ(L.close_handlers, 2);
    EXPECT_EQ(L.close_type, peer_type_deleted);
    peer_destroy(c);   // a second destroy does nothing
    EXPECT_EQ(L.close_handlers, 2);
}

TEST_F(PeerTest, CloseKeepsThePeerListedUntilTheNextPass)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer_addCloseHandler(c, close_handler));
    // peer_close shuts the socket and marks the peer closed at once; its entry stays listed until
    // the next pass runs the close handlers and removes it.
    peer_close(c);
    EXPECT_EQ(peer_type(c), peer_type_closed);
    EXPECT_EQ(peer_getFd(c), -1);
    EXPECT_EQ(llist_size(&con->connections), 1u);
    EXPECT_EQ(read_some(far, 100), "");   // socket closed now
    ASSERT_EQ(pass(), 0);
    // The close handler ran in the pass, not inside peer_close.
    EXPECT_EQ(L.close_handlers, 1);
    EXPECT_EQ(llist_size(&con->connections), 0u);
}

TEST_F(PeerTest, AccessorsOnDeletedAndNullPeersFailCleanly)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    int tag;
    ASSERT_TRUE(peer_setUserData(c, &tag));
    ASSERT_TRUE(peer_setEventHandler(c, peer_event_read, 1, read_all));   // a raw peer is freed at pass end
    peer_destroy(c);
    // The same calls are tried on the deleted peer and on null; each must fail and set
    // dmbus_error_invalid_parameter.
    for (peer_info_t* p : {c, static_cast<peer_info_t*>(nullptr)}) {
        struct call {
            const char* name;
            std::function<bool()> fails;
        };
        const call calls[] = {
            {"getFd", [p] { return peer_getFd(p) == -1; }},
            {"setUserData", [p] { return !peer_setUserData(p, nullptr); }},
            {"inStream", [p] { return peer_inStream(p) == nullptr; }},
            {"outStream", [p] { return peer_outStream(p, false) == nullptr; }},
            {"setEventHandler", [p] { return !peer_setEventHandler(p, peer_event_read, 1, read_all); }},
            {"addCloseHandler", [p] { return !peer_addCloseHandler(p, close_handler); }},
            {"removeCloseHandler", [p] { return !peer_removeCloseHandler(p, close_handler); }},
            {"setStreamType", [p] { return !peer_setStreamType(p, peer_stream_direct_io); }},
            {"capabilities", [p] { return peer_capabilities(p) == 0; }},
            {"write", [p] { return !peer_write(p, "x", 1); }},
        };
        for (const call& k : calls) {
            // Reset before each call, so each call must set the error itself.
            dmbus_error = dmbus_error_none;
            EXPECT_TRUE(k.fails()) << k.name;
            EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter) << k.name;
        }
        // Closing and destroying again must be harmless for both.
        peer_close(p);
        peer_destroy(p);
    }
    EXPECT_EQ(peer_getUserData(c), &tag);   // read works on a deleted peer
    EXPECT_EQ(peer_type(c), peer_type_deleted);
    EXPECT_EQ(peer_closeReason(c), 0);      // closed by its own side
    EXPECT_EQ(peer_closeReason(nullptr), -1);
    // A deleted peer still reports the connection it belonged to.
    EXPECT_EQ(peer_connection(c), con);
    EXPECT_EQ(peer_getUserData(nullptr), nullptr);
    // Set by the null read just before, which returned nullptr.
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    // Already off the connections list, though its memory is only freed after the next pass.
    EXPECT_EQ(llist_size(&con->connections), 0u);
    EXPECT_FALSE(peer_setEventHandler(nullptr, 0, 0, nullptr));
    ASSERT_EQ(pass(5), 0);   // frees it
}

TEST_F(PeerTest, CustomDescriptorIsNeverReadClosedOrOwned)
{
    int fds[2];
    // make_pair gives two connected descriptors; the test keeps owning both.
    make_pair(fds);
    peer_info_t* p = connection_addCustom(con, fds[0]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(peer_type(p), peer_type_custom_fd);
    EXPECT_EQ(connection_find(con, fds[0]), p);
    EXPECT_EQ(peer_inStream(p), nullptr);
    EXPECT_EQ(peer_capabilities(p), 0u);
    // A false result is only noted: the peer stays.
    ASSERT_TRUE(peer_setEventHandler(p, peer_event_read, 1, fail_read));
    write_all(fds[1], "dbus");
    // No bytes are taken and a false result leaves the peer in place, so the read event fires
    // again: at least two reads.
    ASSERT_TRUE(run_until([] { return L.reads >= 2; }));
    EXPECT_EQ(peer_type(p), peer_type_custom_fd);
    // Removing the read handler stops the events; the bytes stay in the descriptor.
    ASSERT_TRUE(peer_setEventHandler(p, peer_event_read, 1, nullptr));
    ASSERT_EQ(pass(5), 0);
    char buf[8];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 4);   // every byte still there
    peer_destroy(p);
    EXPECT_EQ(connection_find(con, fds[0]), nullptr);
    // F_GETFD succeeds only on an open descriptor, so the destroy did not close it.
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0);   // not closed
    write_all(fds[1], "y");
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(PeerTest, DirectIoWritesThroughAfterTheQueueAndReportsEagain)
{
    peer_info_t* c = client_peer(con, path("s"), &far);
    ASSERT_NE(c, nullptr);
    // Buffered stream: the five bytes stay queued.
    ASSERT_EQ(fputs("head;", peer_outStream(c, false)), 1);
    EXPECT_EQ(peer_outputPending(c), 5u);
    ASSERT_TRUE(peer_setStreamType(c, peer_stream_direct_io));   // sends the queue first
    EXPECT_EQ(peer_outputPending(c), 0u);
    // With direct I/O both streams write straight to the socket, so nothing stays pending.
    ASSERT_EQ(fputs("body", peer_outStream(c, true)), 1);
    ASSERT_EQ(fputs(";more", peer_outStream(c, false)), 1);   // follows the type now
    EXPECT_EQ(peer_outputPending(c), 0u);
    // Queued head first, then the direct writes, in order.
    EXPECT_EQ(read_some(far), "head;body;more");

    // Fill the socket: a direct write then fails with EAGAIN.
    std::string chunk(65536, 'z');
    FILE* out = peer_outStream(c, true);
    size_t n = chunk.size();
    int err = 0;
    // At most 1000 writes; stops at the first write that takes nothing.
    for (int i = 0; i < 1000 && n > 0; ++i) {
        // Cleared before each write, so err is the error of that write alone.
        errno = 0;
        n = fwrite(chunk.data(), 1, chunk.size(), out);
        err = errno;
        if (n < chunk.size()) {   // short writes say why too
            EXPECT_EQ(err, EAGAIN);
        }
    }
    // Direct I/O queues nothing: once the socket is full, a write takes no bytes and reports
    // EAGAIN.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err, EAGAIN);
    ASSERT_TRUE(peer_setStreamType(c, peer_stream_buffered_io));
    // A value that is no stream type is refused.
    EXPECT_FALSE(peer_setStreamType(c, 7));
}
