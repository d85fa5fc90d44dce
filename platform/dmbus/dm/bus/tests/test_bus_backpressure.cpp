// A bus peer that never reads must not make its sender queue without end.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <dmbus/sl/protocol.h>

#include "bus_fixture.h"

namespace {

struct Seen {
    peer_info_t* opened = nullptr;
    int closed = 0;
};

void onOpened(dmbus_t*, peer_info_t* peer, void* ud) { static_cast<Seen*>(ud)->opened = peer; }
void onClosed(dmbus_t*, peer_info_t*, void* ud) { static_cast<Seen*>(ud)->closed++; }

int connectRaw(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(BusBackpressure, PeerThatDoesNotReadIsClosedOnceItsOutputPassesTheLimit)
{
    connection_initLibrary();
    dmbus_t* server = dmbus_create("server", 0, nullptr);
    ASSERT_NE(server, nullptr);
    Seen seen;
    dmbus_setPeerHandlers(server, onOpened, onClosed, &seen);
    std::string path = bustest::tempDir() + "/server.sock";
    ASSERT_NE(connection_listenOnIPC(dmbus_connection(server), path.c_str()), nullptr);
    bustest::Loop loop;
    loop.add(server);

    int fd = connectRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loop.until([&] { return seen.opened != nullptr; }));

    // 1 MiB notifications, queued without a pass of the loop in between:
    // the first ones fit, then the peer is dropped instead of growing. The
    // context's budget counts the queue's block, which grows by doubling,
    // so the peer may go once half the queue limit waits in it.
    std::string blob(1024 * 1024, 'x');
    int sent = 0;
    bool refused = false;
    for (unsigned k = 0; k < 2 * (DMBUS_WIRE_MAX_QUEUED >> 20) && !refused; k++) {
        notification_t* n = notification_create(100);
        notification_addParameter(n, notification_parameter_create("blob", blob.c_str()));
        if (dmbus_sendNotification(server, seen.opened, 0, n))
            sent++;
        else
            refused = true;
        notification_destroy(n);
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(sent, int(DMBUS_WIRE_MAX_QUEUED >> 21) - 1);
    EXPECT_LE(sent, int(DMBUS_WIRE_MAX_QUEUED >> 20));
    EXPECT_EQ(dmbus_error, dmbus_error_connection_closed);
    EXPECT_TRUE(loop.until([&] { return seen.closed == 1; }));

    close(fd);
    dmbus_destroy(server);
    connection_exitLibrary();
}

// A get request frame for `path` (whole tree) under `id`, as a client
// writes it: header, then [type, path, depth, attrs, function, pattern,
// index, key, user, params].
std::string getFrame(const std::string& path, uint32_t id)
{
    std::string body;
    body += char(0x9a);
    body += char(request_type_get_object);
    body += char(0xa0 | path.size());
    body += path;
    body += "\xce\xff\xff\xff\xff";  // depth: all
    body += char(0);                       // attributes
    body += std::string("\xa0\xa0", 2);   // function, pattern
    body += char(0);                       // index
    body += std::string("\xa0\xa0", 2);   // key, user
    body += char(0x90);                    // no parameters
    uint32_t rest = uint32_t(DMBUS_WIRE_HEADER_SIZE - 4 + body.size());
    std::string h;
    for (int s = 24; s >= 0; s -= 8)
        h += char(rest >> s);
    h += std::string{char(DMBUS_WIRE_VERSION), char(dmbus_msg_request), 0, 0};
    for (int s = 24; s >= 0; s -= 8)
        h += char(id >> s);
    h += std::string(8, '\0');
    return h + body;
}

// The messages of a type in a stream of frames; what is left of a partial
// one stays in `buf`.
int countFrames(std::string& buf, int type)
{
    int n = 0;
    while (buf.size() >= 4) {
        size_t total = (size_t(uint8_t(buf[0])) << 24 | size_t(uint8_t(buf[1])) << 16 | size_t(uint8_t(buf[2])) << 8 |
                        uint8_t(buf[3])) + 4;
        if (buf.size() < total)
            break;
        if (uint8_t(buf[5]) == type)
            n++;
        buf.erase(0, total);
    }
    return n;
}

TEST(BusBackpressure, AServerTakesNoMoreRequestsWhileItsAnswersWaitAndAnswersThemAllOnceRead)
{
    connection_initLibrary();
    dmbus_t* server = dmbus_create("server", 0, nullptr);
    ASSERT_NE(server, nullptr);
    // About 90 KB per answer.
    bustest::buildBig(dmbus_datamodel(server), 1000, 60);
    Seen seen;
    dmbus_setPeerHandlers(server, onOpened, onClosed, &seen);
    std::string path = bustest::tempDir() + "/server.sock";
    ASSERT_NE(connection_listenOnIPC(dmbus_connection(server), path.c_str()), nullptr);
    bustest::Loop loop;
    loop.add(server);

    int fd = connectRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loop.until([&] { return seen.opened != nullptr; }));
    const int count = 200;
    std::string all;
    for (int i = 1; i <= count; i++)
        all += getFrame("Big", 0x80000000u | uint32_t(i));
    ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));

    // It answers until its answers pass the mark, then waits for them to go.
    ASSERT_TRUE(loop.until([&] { return peer_inputPaused(seen.opened); }));
    size_t waiting = peer_outputPending(seen.opened);
    EXPECT_GE(waiting, size_t(1) << 20);
    EXPECT_LT(waiting, size_t(2) << 20);
    loop.spin(20);
    EXPECT_EQ(peer_outputPending(seen.opened), waiting);
    EXPECT_EQ(seen.closed, 0);

    // Read: every request is answered, and nothing was lost on the way.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string buf;
    int dones = 0;
    ASSERT_TRUE(loop.until(
        [&] {
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                buf.append(chunk, size_t(n));
            dones += countFrames(buf, dmbus_msg_done);
            return dones == count;
        },
        20000));
    EXPECT_EQ(seen.closed, 0);

    close(fd);
    dmbus_destroy(server);
    connection_exitLibrary();
}

} // namespace
