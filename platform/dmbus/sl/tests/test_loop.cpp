// The loop itself: timers, signal events, the non-blocking rules of the wait.
#include "sl_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <vector>

namespace {

struct timer_log {
    int fired = 0;
    uint64_t fired_in_pass = 0;
    dmbus_timer_t* other = nullptr;
};

void count_timer(dmbus_timer_t*, void* user) { static_cast<timer_log*>(user)->fired++; }

void destroy_self(dmbus_timer_t* t, void* user)
{
    auto* log = static_cast<timer_log*>(user);
    log->fired++;
    dmbus_timer_destroy(t);
    if (log->other)
        dmbus_timer_destroy(log->other);
}

void restart_zero(dmbus_timer_t* t, void* user)
{
    auto* log = static_cast<timer_log*>(user);
    if (++log->fired < 3)
        dmbus_timer_start(t, 0);
}

int64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// When each firing came, on the clock the timers run on.
struct fire_log {
    std::vector<int64_t> at_ns;
};

void note_fire(dmbus_timer_t*, void* user) { static_cast<fire_log*>(user)->at_ns.push_back(mono_ns()); }

size_t fires_after(const fire_log& log, int64_t since_ns)
{
    size_t n = 0;
    for (int64_t at : log.at_ns)
        n += at >= since_ns;
    return n;
}

int signal_seen = 0;
void on_signal_event(int signo) { signal_seen = signo; }

} // namespace

TEST_F(LoopTest, ZeroTimeoutFiresOnALaterPassNeverInsideStart)
{
    timer_log log;
    dmbus_timer_t* t = dmbus_timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(dmbus_timer_setHandler(t, restart_zero));
    ASSERT_TRUE(dmbus_timer_setUserData(t, &log));
    ASSERT_TRUE(dmbus_timer_start(t, 0));
    EXPECT_EQ(log.fired, 0);
    // A handler restarting with 0 runs again on the next pass, not in this one.
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(log.fired, expected);
    }
    ASSERT_EQ(pass(50), 0);
    EXPECT_EQ(log.fired, 3);
    dmbus_timer_destroy(t);
}

TEST_F(LoopTest, RestartStartsThePeriodAgain)
{
    fire_log log;
    dmbus_timer_t* t = dmbus_timer_create();
    dmbus_timer_setHandler(t, note_fire);
    dmbus_timer_setUserData(t, &log);

    // Re-armed with a long period before it could fire: nothing happens.
    dmbus_timer_start(t, 0);
    dmbus_timer_start(t, 600000);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(5), 0);
    EXPECT_TRUE(log.at_ns.empty());

    // Debounce: keep restarting a short period; it fires once, after the
    // restarts stop. Each start moves the deadline, so no firing comes
    // sooner than a period after the last start before it (a stalled
    // machine may let a whole period pass between two restarts, and then
    // a firing in between is right).
    constexpr int64_t period_ns = 30 * 1000000LL;
    std::vector<int64_t> starts;
    for (int i = 0; i < 10; ++i) {
        starts.push_back(mono_ns());
        dmbus_timer_start(t, 30);
        ASSERT_EQ(pass(1), 0);
    }
    ASSERT_TRUE(run_until([&] { return fires_after(log, starts.back()) > 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pass(40), 0);
    EXPECT_EQ(fires_after(log, starts.back()), 1u);
    for (int64_t fired : log.at_ns) {
        int64_t start = 0;
        for (int64_t s : starts) {
            if (s <= fired)
                start = s;
        }
        EXPECT_GE(fired - start, period_ns) << "fired " << (fired - start) / 1000 << " us after a start";
    }

    // Stopped: never fires.
    const size_t fired = log.at_ns.size();
    dmbus_timer_start(t, 0);
    dmbus_timer_stop(t);
    ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(log.at_ns.size(), fired);
    dmbus_timer_destroy(t);
}

TEST_F(LoopTest, DestroyInsideTheHandlerAlsoOfAnotherDueTimer)
{
    timer_log a, b;
    dmbus_timer_t* ta = dmbus_timer_create();
    dmbus_timer_t* tb = dmbus_timer_create();
    dmbus_timer_setHandler(ta, destroy_self);
    dmbus_timer_setHandler(tb, destroy_self);
    dmbus_timer_setUserData(ta, &a);
    dmbus_timer_setUserData(tb, &b);
    dmbus_timer_start(ta, 0);
    dmbus_timer_start(tb, 0);
    // Whichever runs first destroys itself and the other one.
    a.other = tb;
    b.other = ta;
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(a.fired + b.fired, 1);
    ASSERT_EQ(pass(5), 0);
    EXPECT_EQ(a.fired + b.fired, 1);
}

TEST_F(LoopTest, TimersLeftAtExitAreFreed)
{
    dmbus_timer_t* t = dmbus_timer_create();
    ASSERT_TRUE(dmbus_timer_start(t, 600000));
    // connection_exitLibrary in TearDown frees it (LeakSanitizer checks).
}

TEST_F(LoopTest, SigtermBecomesAnEventAndTheFlushWaitDoesNotBlock)
{
    alarm(10);   // a hanging wait kills the test
    signal_seen = 0;
    ASSERT_TRUE(connection_setSignalEventHandler(con, SIGTERM, on_signal_event));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    fd_set rd, wr;
    ASSERT_EQ(connection_waitForEvents_r(&list, 0, &rd, &wr), 0);
    EXPECT_EQ(signal_seen, 0);   // never in signal context or inside the wait
    ASSERT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
    EXPECT_EQ(signal_seen, SIGTERM);
    // The stop procedure's one flush pass, with no peers: returns at once.
    ASSERT_EQ(connection_waitForEvents_r(&list, 0, &rd, &wr), 0);
    ASSERT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
    alarm(0);
}

TEST_F(LoopTest, NullSignalHandlerIgnoresTheSignal)
{
    ASSERT_TRUE(connection_setSignalEventHandler(con, SIGUSR2, nullptr));
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);   // would end the process by default
    ASSERT_EQ(pass(5), 0);
    EXPECT_FALSE(connection_setSignalEventHandler(con, SIGKILL, on_signal_event));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_FALSE(connection_setSignalEventHandler(nullptr, SIGTERM, on_signal_event));
}

TEST_F(LoopTest, LeavingTheLibraryRestoresTheActionsFoundBeforeIt)
{
    auto handler_of = [](int signo) {
        struct sigaction now{};
        sigaction(signo, nullptr, &now);
        return now.sa_handler;
    };
    void (*foreign)(int) = [](int) {};
    struct sigaction sa{};
    sa.sa_handler = foreign;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    // More signals than the first room for saved actions, one of them set
    // twice (the action kept is the one found the first time).
    const int signals[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGALRM, SIGCHLD, SIGWINCH, SIGURG};
    for (int s : signals)
        ASSERT_TRUE(connection_setSignalEventHandler(con, s, on_signal_event)) << s;
    ASSERT_TRUE(connection_setSignalEventHandler(con, SIGUSR1, nullptr));
    for (int s : signals)
        EXPECT_NE(handler_of(s), SIG_DFL) << s;
    connection_exitLibrary();
    EXPECT_EQ(handler_of(SIGUSR1), foreign);
    for (int s : signals) {
        if (s != SIGUSR1) {
            EXPECT_EQ(handler_of(s), SIG_DFL) << s;
        }
    }
    // Set again after leaving: saved anew, restored again.
    ASSERT_TRUE(connection_initLibrary());
    ASSERT_TRUE(connection_setSignalEventHandler(con, SIGUSR2, on_signal_event));
    EXPECT_NE(handler_of(SIGUSR2), SIG_DFL);
    connection_exitLibrary();
    EXPECT_EQ(handler_of(SIGUSR2), SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(LoopTest, WaitDoesNotBlockWithNothingToWaitForOrWorkPending)
{
    alarm(10);
    fd_set rd, wr;
    // Nothing at all: no peer, no timer, no signal event.
    EXPECT_EQ(connection_waitForEvents_r(&list, 0, &rd, &wr), 0);
    // A listening peer would block; pending work does not.
    ASSERT_NE(connection_listenOnIPC(con, path("l").c_str()), nullptr);
    ASSERT_TRUE(peer_setEventHandler(connection_listenOnIPC(con, path("l2").c_str()), peer_event_accepted, 1,
                                     [](peer_info_t*) { return true; }));
    connection_markPending();
    EXPECT_EQ(connection_waitForEvents_r(&list, 0, &rd, &wr), 0);
    EXPECT_EQ(connection_handleEvents_r(&list, &rd, &wr), 0);
    alarm(0);
}

TEST_F(LoopTest, ForeignSignalInterruptsTheWaitWithEintr)
{
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    peer_info_t* l = connection_listenOnIPC(con, path("l").c_str());
    ASSERT_TRUE(peer_setEventHandler(l, peer_event_accepted, 1, [](peer_info_t*) { return true; }));
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Again and again: one that lands before the parent waits is lost.
        for (;;) {
            usleep(20000);
            if (kill(parent, SIGUSR1) != 0)
                _exit(0);
        }
    }
    fd_set rd, wr;
    int r = connection_waitForEvents_r(&list, 5000, &rd, &wr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(dmbus_error, 4);
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(LoopTest, InvalidArguments)
{
    dmbus_error = dmbus_error_none;
    EXPECT_EQ(connection_getIterator(nullptr), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    struct call {
        const char* name;
        std::function<bool()> fails;
    };
    const call calls[] = {
        {"wait", [] { return connection_waitForEvents_r(nullptr, 0, nullptr, nullptr) < 0; }},
        {"handle", [] { return connection_handleEvents_r(nullptr, nullptr, nullptr) < 0; }},
        {"setHandler", [] { return !dmbus_timer_setHandler(nullptr, count_timer); }},
        {"setUserData", [] { return !dmbus_timer_setUserData(nullptr, nullptr); }},
        {"start", [] { return !dmbus_timer_start(nullptr, 0); }},
        {"stop", [] { return !dmbus_timer_stop(nullptr); }},
        {"listenIPC", [this] { return !connection_listenOnIPC(con, nullptr); }},
        {"listenIPC con", [this] { return !connection_listenOnIPC(nullptr, path("x").c_str()); }},
        {"listenTCP", [] { return !connection_listenOnTCP(nullptr, nullptr, "0", 0); }},
        {"connectIPC", [this] { return !connection_connectToIPC(con, ""); }},
        {"connectTCP", [this] { return !connection_connectToTCP(con, nullptr, "80", 0); }},
        {"find", [this] { return !connection_find(con, -1); }},
        {"addCustom", [this] { return !connection_addCustom(con, -1); }},
        {"setProtocol", [] { return !connection_setProtocol(nullptr, nullptr, nullptr); }},
    };
    for (const call& c : calls) {
        dmbus_error = dmbus_error_none;
        EXPECT_TRUE(c.fails()) << c.name;
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter) << c.name;
    }
    dmbus_timer_destroy(nullptr);
    connection_destroy(nullptr);
}

TEST(LibraryTest, SslFlagAndExitWithoutConnection)
{
    connection_enableSSL(false);
    EXPECT_FALSE(connection_sslEnabled());
    connection_enableSSL(true);
    EXPECT_TRUE(connection_sslEnabled());
    connection_enableSSL(false);
    EXPECT_TRUE(connection_initLibrary());
    connection_exitLibrary();
}
