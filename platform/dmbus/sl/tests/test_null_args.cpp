// The socket layer's public calls given NULL or out-of-range arguments: the
// failure value and dmbus_error = invalid_parameter, nothing aborts, and
// the peer passed beside the bad argument keeps working.
#include "sl_fixture.h"

#include <csignal>
#include <vector>

namespace {

// Accepts every event; it is passed as a valid handler so that each refusal in the table below
// comes from the other, bad argument.
bool handler(peer_info_t*) { return true; }
void on_signal(int) {}

// Gives each test a live custom-fd peer to pass beside the bad arguments: fds[0] is the peer's
// socket and fds[1] is its far end, kept open for the whole test.
class NullArgs : public LoopTest {
protected:
    int fds[2] = {-1, -1};
    peer_info_t* peer = nullptr;

    void SetUp() override
    {
        LoopTest::SetUp();
        // A fatal failure here stops the test body from running, so the rows never see a NULL peer
        // by accident.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = connection_addCustom(con, fds[0]);
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override
    {
        // The loop fixture's teardown runs before both ends are closed, so fds[0] stays open while
        // the peer added on it may still be in use.
        LoopTest::TearDown();
        close(fds[0]);
        close(fds[1]);
    }
};

TEST_F(NullArgs, FailWithInvalidParameter)
{
    struct row {
        const char* call;
        std::function<bool()> failed;
    };
    // len starts at 7 so that the inputData row can tell whether a NULL peer set it to 0 or left
    // it untouched.
    size_t len = 7;
    // pid is only a valid place to write to; that row tests the NULL peer, not the output.
    pid_t pid = 0;
    // Each row returns true when its call reported failure. Signal numbers 0, 65, SIGKILL and
    // SIGSTOP, events 0, 7 and -1, and stream types 2 and -1 are the out-of-range cases. peer_type
    // and peer_outputPending report failure as peer_type_unknown and 0 rather than false.
    const std::vector<row> rows = {
        {"setSignalEventHandler NULL con", [] { return !connection_setSignalEventHandler(nullptr, SIGTERM, on_signal); }},
        {"setSignalEventHandler 0", [this] { return !connection_setSignalEventHandler(con, 0, on_signal); }},
        {"setSignalEventHandler 65", [this] { return !connection_setSignalEventHandler(con, 65, on_signal); }},
        {"setSignalEventHandler SIGKILL", [this] { return !connection_setSignalEventHandler(con, SIGKILL, on_signal); }},
        {"setSignalEventHandler SIGSTOP", [this] { return !connection_setSignalEventHandler(con, SIGSTOP, nullptr); }},
        {"listenOnTCP NULL port", [this] { return !connection_listenOnTCP(con, nullptr, nullptr, 0); }},
        {"connectToIPC NULL con", [this] { return !connection_connectToIPC(nullptr, path("s").c_str()); }},
        {"connectToIPC NULL path", [this] { return !connection_connectToIPC(con, nullptr); }},
        {"connectToTCP NULL con", [] { return !connection_connectToTCP(nullptr, "localhost", "1", 0); }},
        {"connectToTCP NULL port", [this] { return !connection_connectToTCP(con, "localhost", nullptr, 0); }},
        {"find NULL con", [this] { return !connection_find(nullptr, fds[0]); }},
        {"addCustom NULL con", [this] { return !connection_addCustom(nullptr, fds[1]); }},
        {"protocolContext", [] { return !connection_protocolContext(nullptr); }},
        {"setEventHandler event 0", [this] { return !peer_setEventHandler(peer, 0, 0, handler); }},
        {"setEventHandler event 7", [this] { return !peer_setEventHandler(peer, 7, 0, handler); }},
        {"setEventHandler event -1", [this] { return !peer_setEventHandler(peer, -1, 0, nullptr); }},
        {"setStreamType 2", [this] { return !peer_setStreamType(peer, 2); }},
        {"setStreamType -1", [this] { return !peer_setStreamType(peer, -1); }},
        {"addCloseHandler NULL handler", [this] { return !peer_addCloseHandler(peer, nullptr); }},
        {"removeCloseHandler NULL handler", [this] { return !peer_removeCloseHandler(peer, nullptr); }},
        {"connection", [] { return !peer_connection(nullptr); }},
        {"type", [] { return peer_type(nullptr) == peer_type_unknown; }},
        {"isRaw", [] { return !peer_isRaw(nullptr); }},
        {"getProtocolData", [] { return !peer_getProtocolData(nullptr); }},
        {"setProtocolData", [] { return !peer_setProtocolData(nullptr, nullptr); }},
        {"inputData NULL peer", [&len] { return !peer_inputData(nullptr, &len) && len == 0; }},
        {"inputData NULL len", [this] { return !peer_inputData(peer, nullptr); }},
        {"consumeInput", [] { return !peer_consumeInput(nullptr, 1); }},
        {"inputEnded", [] { return !peer_inputEnded(nullptr); }},
        {"write NULL data", [this] { return !peer_write(peer, nullptr, 3); }},
        {"outputPending", [] { return peer_outputPending(nullptr) == 0; }},
        {"isClient", [] { return !peer_isClient(nullptr); }},
        {"getCredentials", [&pid] { return !peer_getCredentials(nullptr, &pid, nullptr, nullptr); }},
    };
    for (const row& r : rows) {
        // The error is reset before each call, so a value left by an earlier row cannot make this
        // row pass.
        dmbus_error = dmbus_error_none;
        EXPECT_TRUE(r.failed()) << r.call;
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter) << r.call;
    }
    // These calls return nothing, so with NULL they only have to return without aborting.
    connection_markPending();
    dmbus_timer_destroy(nullptr);
    peer_close(nullptr);
    peer_destroy(nullptr);

    // The peer is untouched by the refused calls.
    EXPECT_EQ(connection_find(con, fds[0]), peer);
    // The peer still has the type and descriptor it was added with, and a pass of the loop with it
    // present still succeeds.
    EXPECT_EQ(peer_type(peer), peer_type_custom_fd);
    EXPECT_EQ(peer_getFd(peer), fds[0]);
    EXPECT_EQ(pass(5), 0);
}

} // namespace
