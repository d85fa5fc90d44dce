// A bus peer that never reads must not make its sender queue without end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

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
    // the first ones fit, then the peer is dropped instead of growing.
    std::string blob(1024 * 1024, 'x');
    int sent = 0;
    bool refused = false;
    for (int k = 0; k < 2 * (DMBUS_WIRE_MAX_QUEUED >> 20) && !refused; k++) {
        notification_t* n = notification_create(100);
        notification_addParameter(n, notification_parameter_create("blob", blob.c_str()));
        if (dmbus_sendNotification(server, seen.opened, 0, n))
            sent++;
        else
            refused = true;
        notification_destroy(n);
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(sent, int(DMBUS_WIRE_MAX_QUEUED >> 20) - 1);
    EXPECT_LE(sent, int(DMBUS_WIRE_MAX_QUEUED >> 20));
    EXPECT_EQ(dmbus_error, dmbus_error_connection_closed);
    EXPECT_TRUE(loop.until([&] { return seen.closed == 1; }));

    close(fd);
    dmbus_destroy(server);
    connection_exitLibrary();
}

} // namespace
