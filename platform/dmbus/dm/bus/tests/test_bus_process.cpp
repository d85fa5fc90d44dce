// Across processes: a server in a child process, a client here.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "bus_fixture.h"

using namespace bustest;

namespace {

// Written only by onTerm, the SIGTERM handler that serve installs; volatile so the loop in serve
// reads it again on every pass instead of keeping an earlier value.
volatile bool g_stop = false;

void onTerm(int)
{
    g_stop = true;
}

// Execute handler for the child's server. Only a function named hang is taken: it is marked busy
// and never answered, so the client's request stays pending until the server goes away. Any other
// name gets false back.
bool hangExecute(peer_info_t*, datamodel_t*, request_t* req)
{
    if (std::string(request_functionName(req)) != "hang")
        return false;
    request_setBusy(req);  // never answered
    return true;
}

// Runs only in the forked child. It builds the model, installs the hang handler and the SIGTERM
// handler, listens on path, then waits for and handles events on its own connection until g_stop
// is set. It exits with 2 when listening fails and 0 after a clean shutdown; being noreturn, the
// child never comes back into Child's constructor.
[[noreturn]] void serve(const std::string& path)
{
    dmbus_t* ctx = dmbus_create("child", 0, nullptr);
    buildModel(dmbus_datamodel(ctx));
    dmbus_getRequestHandlers(ctx)->executeFunction = hangExecute;
    connection_setSignalEventHandler(dmbus_connection(ctx), SIGTERM, onTerm);
    if (!connection_listenOnIPC(dmbus_connection(ctx), path.c_str()))
        _exit(2);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    // A negative result from the wait skips event handling; either way, g_stop is checked again
    // before the next wait.
    while (!g_stop)
        if (connection_waitForEvents_r(&list, 0, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&list, nullptr, nullptr);
    llist_cleanup(&list);
    dmbus_destroy(ctx);
    _exit(0);
}

// Owns one forked server. The constructor forks and waits for its socket file, stop signals the
// child and reaps it, and the destructor kills it if it still runs, then removes the socket and
// the temporary directory.
struct Child {
    std::string dir = tempDir();
    std::string path = dir + "/child";
    pid_t pid = -1;
    Child()
    {
        // In the child, serve never returns. The parent goes on with the child's pid, or -1 when
        // fork failed, which the tests catch with ASSERT_GT.
        pid = fork();
        if (pid == 0)
            serve(path);
        struct stat st;
        // Waits up to 500 × 10 ms = 5 s for the child to create its socket file, so that a connect
        // right after construction does not race the child's listen. On timeout it simply returns,
        // and the later connect fails.
        for (int k = 0; k < 500 && stat(path.c_str(), &st) != 0; k++)
            usleep(10000);
    }
    // Sends sig, blocks in waitpid and returns the raw wait status for WIFEXITED/WEXITSTATUS. pid
    // is reset to -1, so a second call, such as the destructor's, does nothing and returns -1.
    int stop(int sig)
    {
        int status = -1;
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }
    ~Child()
    {
        stop(SIGKILL);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(Process, GetAndExecuteAcrossProcesses)
{
    Child child;
    ASSERT_GT(child.pid, 0);
    dmbus_t* client = dmbus_create("client", 0, nullptr);
    peer_info_t* peer = connection_connectToIPC(dmbus_connection(client), child.path.c_str());
    ASSERT_NE(peer, nullptr);
    Loop loop;
    loop.add(client);

    Seen get;
    request_t* req = request_create_getObject("/Device/User", 1, 0x13);
    get.attachDoneOnly(req);
    ASSERT_TRUE(dmbus_sendRequest(client, peer, req));
    ASSERT_TRUE(loop.until([&] { return get.dones == 1; }));
    EXPECT_EQ(get.paths, (std::vector<std::string>{"Device.User", "Device.User.1", "Device.User.2"}));
    request_destroy(req);

    // A call the server never answers, then the server dies: cancelled.
    Seen call;
    // The child's handler answers hang only with busy, so this request stays open at the client.
    req = request_create_executeFunction("Device", "hang", 0);
    call.attachAll(req);
    ASSERT_TRUE(dmbus_sendRequest(client, peer, req));
    // After ten spins neither handler has fired, and the request is still in the peer's pending
    // table under its id.
    loop.spin(10);
    EXPECT_EQ(call.dones + call.cancels, 0);
    uint32_t id = request_id(req);
    EXPECT_EQ(dmbus_getPendingRequest(peer, id), req);
    // Killing the server closes the connection. The client must then cancel the pending request
    // exactly once, never call its done handler, and drop it from the pending table.
    child.stop(SIGKILL);
    ASSERT_TRUE(loop.until([&] { return call.cancels == 1; }));
    EXPECT_EQ(call.dones, 0);
    EXPECT_EQ(dmbus_getPendingRequest(peer, id), nullptr);
    request_destroy(req);
    dmbus_destroy(client);
}

TEST(Process, ServerStopsCleanlyOnSigterm)
{
    Child child;
    ASSERT_GT(child.pid, 0);
    // SIGTERM sets g_stop, so the child leaves its loop, destroys its context and exits with 0. A
    // crash, or death by the signal itself, would fail WIFEXITED.
    int status = child.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
