// A request made for another user: honoured from a local peer of root or of
// the server's own user, ignored from anybody else.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include "bus_fixture.h"

using namespace bustest;

namespace {

uint32_t g_seenUid = 0;
int g_calls = 0;

bool recordCaller(peer_info_t* peer, datamodel_t*, request_t* req)
{
    g_seenUid = request_userID(req);
    g_calls++;
    return true;  // the framework ends the answer with a done
}

// A child that connects as `runAs`, sends one call made for `behalf` and
// waits for its done.
pid_t callAs(const std::string& path, uid_t runAs, uint32_t behalf)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (runAs != 0 && (setgroups(0, nullptr) < 0 || setgid(runAs) < 0 || setuid(runAs) < 0))
        _exit(3);
    dmbus_t* ctx = dmbus_create("caller", 0, nullptr);
    peer_info_t* peer = connection_connectToIPC(dmbus_connection(ctx), path.c_str());
    request_t* req = request_create_executeFunction("Device", "who", 0);
    bool done = false;
    request_setData(req, &done);
    request_setDoneHandler(req, [](request_t*, dmbus_t*, peer_info_t*, void* flag) {
        *static_cast<bool*>(flag) = true;
        return true;
    });
    if (!peer || !request_setOnBehalfOf(req, behalf) || !dmbus_sendRequest(ctx, peer, req))
        _exit(2);
    Loop loop;
    loop.add(ctx);
    loop.until([&] { return done; }, 500);
    _exit(done ? 0 : 1);
}

}  // namespace

TEST(OnBehalf, HonouredOnlyFromRootOrTheServersOwnUser)
{
    std::string dir = tempDir();
    chmod(dir.c_str(), 0755);
    std::string path = dir + "/server";
    dmbus_t* server = dmbus_create("server", 0, nullptr);
    buildModel(dmbus_datamodel(server));
    dmbus_getRequestHandlers(server)->executeFunction = recordCaller;
    ASSERT_NE(connection_listenOnIPC(dmbus_connection(server), path.c_str()), nullptr);
    chmod(path.c_str(), 0777);
    Loop loop;
    loop.add(server);

    struct Case {
        uid_t runAs;
        uint32_t behalf;
        uint32_t seen;
    };
    const Case cases[] = {
        {0, 1000, 1000},
        {0, 0, 0},
        {65534, 0, 65534},
        {65534, 1000, 65534},
    };
    for (const Case& c : cases) {
        int before = g_calls;
        // Reaped however the case ends, a failed ASSERT included.
        struct Reaped {
            pid_t pid;
            ~Reaped()
            {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } child{callAs(path, c.runAs, c.behalf)};
        ASSERT_TRUE(loop.until([&] { return g_calls == before + 1; }, 500)) << c.runAs;
        EXPECT_EQ(g_seenUid, c.seen) << c.runAs << " for " << c.behalf;
        int status = -1;
        for (int k = 0; k < 500 && child.pid > 0; k++) {
            if (waitpid(child.pid, &status, WNOHANG) == child.pid)
                child.pid = -1;
            else
                loop.pass();
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // A request already sent cannot be changed.
    request_t* sent = request_create_getObject("Device", 0, 0);
    peer_info_t* self = connection_connectToIPC(dmbus_connection(server), path.c_str());
    ASSERT_TRUE(dmbus_sendRequest(server, self, sent));
    EXPECT_FALSE(request_setOnBehalfOf(sent, 5));
    request_destroy(sent);

    dmbus_destroy(server);
    unlink(path.c_str());
    rmdir(dir.c_str());
}
