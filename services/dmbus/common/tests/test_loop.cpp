/*
 * Runs daemon_eventLoop and daemon_eventLoopPass on one connection whose signal events are set up
 * by daemon_setSignalEvents. Each test raises a signal before entering the loop. The loop's first
 * pass then runs on_signal, which sets the shared exit flag and ends the loop. Trace lines are
 * captured into the file's global list and read back through messages(). The last test instead
 * makes every wait fail, so that the loop ends on its count of failures.
 */
#include <dmbus_daemon/daemon.h>

#include <dmbus/sl/sl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Raw lines from the capture handler, cleared in SetUp so each test sees only its own.
std::vector<std::string> lines;
// The loop's stop flag: on_signal sets it, and SetUp resets it before each test.
bool exit_flag = false;

void capture(int, const char*, const char* line, void*)
{
    lines.emplace_back(line);
}

// Its trace line is how the tests see, in order, that the loop ran the handler.
void on_signal(int)
{
    TRACE_NOTICE("Signal event handler called");
    exit_flag = true;
}

// Keeps the pipe peer; it only gives that peer a read interest, so the wait watches its
// descriptor.
bool on_read(peer_info_t*)
{
    return true;
}

class Loop : public ::testing::Test {
protected:
    // The library comes up before the connection is made and before tracing is captured; TearDown
    // undoes these steps in reverse order.
    void SetUp() override
    {
        lines.clear();
        exit_flag = false;
        ASSERT_TRUE(connection_initLibrary());
        con = connection_create();
        ASSERT_NE(nullptr, con);
        llist_initialize(&list);
        tvrTraceSetLevel(TRACE_LEVEL_INFO);
        tvrTraceSetCaptureHandler(capture, nullptr);
    }
    void TearDown() override
    {
        // Removed first, so nothing traced while the connection is destroyed reaches lines.
        tvrTraceSetCaptureHandler(nullptr, nullptr);
        llist_cleanup(&list);
        connection_destroy(con);
        connection_exitLibrary();
    }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        static const std::regex colour("\x1B\\[[0-9;]*m");
        for (const std::string& coloured : lines) {
            std::string l = std::regex_replace(coloured, colour, "");
            /* "<zone> - [<letter>]<text> - (<func>@<file>:<line>)" */
            size_t start = l.find(']');
            size_t end = l.rfind(" - (");
            out.push_back(l.substr(start + 1, end - start - 1));
        }
        return out;
    }

    connection_info_t* con = nullptr;
    llist_t list;
};

TEST_F(Loop, StopSignalEndsTheLoopWithZero)
{
    ASSERT_TRUE(daemon_setSignalEvents(con, on_signal));
    raise(SIGTERM); /* an event now, handled by the loop's first pass */
    // The last argument true has the loop empty the list on leaving, which the check below
    // confirms.
    EXPECT_EQ(0, daemon_eventLoop("tl", &list, con, &exit_flag, true));
    EXPECT_THAT(messages(),
                ElementsAre("tl entered event loop", "Signal event handler called", "tl leaving event loop"));
    EXPECT_TRUE(llist_isEmpty(&list));
}

int passes_after = 0;

// Counts only done steps, so a count of one shows that the pass which stopped the loop still
// reached its done step.
void count_pass(daemon_pass_t step)
{
    static const char* const names[] = {"wait", "handle", "done"};
    passes_after += step == daemon_pass_done;
    TRACE_INFO("pass %s", names[step]);
}

TEST_F(Loop, PassHookSeesEachStepAlsoOfThePassThatStops)
{
    ASSERT_TRUE(daemon_setSignalEvents(con, on_signal));
    passes_after = 0;
    raise(SIGTERM);
    EXPECT_EQ(0, daemon_eventLoopPass("tl", &list, con, &exit_flag, true, count_pass));
    EXPECT_EQ(1, passes_after);
    // The hook's steps frame the signal handler: wait, handle, the handler's own line, then done.
    EXPECT_THAT(messages(), ElementsAre("tl entered event loop", "pass wait", "pass handle",
                                       "Signal event handler called", "pass done", "tl leaving event loop"));
}

TEST_F(Loop, ListKeptWhenAsked)
{
    ASSERT_TRUE(daemon_setSignalEvents(con, on_signal));
    raise(SIGINT);
    // With false the list is kept and still holds exactly the connection's own iterator.
    EXPECT_EQ(0, daemon_eventLoop("tl", &list, con, &exit_flag, false));
    EXPECT_EQ(1u, llist_size(&list));
    EXPECT_EQ(connection_getIterator(con), llist_first(&list));
}

// Passes only if the raised SIGPIPE neither ends the process nor keeps the loop from reaching the
// SIGTERM.
TEST_F(Loop, SigpipeHasNoEffect)
{
    ASSERT_TRUE(daemon_setSignalEvents(con, on_signal));
    raise(SIGPIPE); /* would end the process by default */
    raise(SIGTERM);
    EXPECT_EQ(0, daemon_eventLoop("tl", &list, con, &exit_flag, true));
}

TEST_F(Loop, WaitThatKeepsFailingEndsTheLoop)
{
    /* A wait over two connections polls their two interest sets, and poll
     * fails with EINVAL once it watches more descriptors than the process
     * may open. */
    connection_info_t* other = connection_create();
    ASSERT_NE(nullptr, other);
    // The second connection goes into the waited list, while con holds a peer on the pipe's read
    // end.
    llist_append(&list, connection_getIterator(other));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    peer_info_t* peer = connection_addCustom(con, fds[0]);
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(peer_setEventHandler(peer, peer_event_read, 0, on_read));
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    // A limit of one descriptor is below the number the wait watches, so every wait fails until
    // the loop gives up.
    low.rlim_cur = 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    alarm(30); /* a loop that never ends fails here instead of holding up the run */
    int result = daemon_eventLoop("tl", &list, con, &exit_flag, true);
    // Restored before any check, so a failed assertion leaves neither the alarm nor the low limit
    // to later tests.
    alarm(0);
    setrlimit(RLIMIT_NOFILE, &saved);
    connection_destroy(other);
    close(fds[0]);
    close(fds[1]);

    EXPECT_LT(result, 0);
    std::vector<std::string> msgs = messages();
    // The entry line, one error line per failed wait up to DAEMON_MAX_WAIT_FAILURES, then the
    // leaving line; 22 is EINVAL.
    ASSERT_EQ(static_cast<size_t>(DAEMON_MAX_WAIT_FAILURES + 2), msgs.size());
    EXPECT_EQ("tl entered event loop", msgs.front());
    for (int i = 1; i <= DAEMON_MAX_WAIT_FAILURES; i++) {
        EXPECT_THAT(msgs[i], HasSubstr("Error 22 ("));
    }
    EXPECT_EQ("tl leaving event loop", msgs.back());
}

} // namespace
