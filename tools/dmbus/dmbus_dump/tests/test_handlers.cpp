/*
 * Exercises the dump tool's reply and notification handlers, its summary printer and its signal
 * handler by capturing what they write to standard output and checking the shared globals they
 * change. The fixture resets those globals before each test, so no test depends on another's
 * leftovers.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/time.h>

#include <regex>
#include <string>

#include <dmbus/dmbus.h>

#include "dmbus_dump.h"
#include "handlers.h"

namespace {

// Runs f with standard output captured and returns the text; the flush makes output still sitting
// in stdio's buffer part of the capture.
template <typename F>
std::string capture(F f)
{
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class Handlers : public ::testing::Test {
protected:
    // Resets every global the handlers read or write; without this, a count or a silent flag left
    // by one test would change another's output.
    void SetUp() override
    {
        appconfig.app_attributes = 0;
        appconfig.attributes = 0;
        objectCount = 0;
        parameterCount = 0;
        exit_app = false;
        dump_status = DUMP_EXIT_OK;
    }
};

TEST_F(Handlers, SummaryHasSubSecondResolutionAndRestarts)
{
    gettimeofday(&startTime, nullptr);
    /* 1.25 s ago: an integer division of the microseconds would show
     * whole seconds only. */
    startTime.tv_sec -= 1;
    // Borrows a second when tv_usec is too small, e.g. S.100000 becomes S-1.100000, then
    // S-2.850000, which is exactly 1.25 s earlier.
    if (startTime.tv_usec >= 250000) {
        startTime.tv_usec -= 250000;
    } else {
        startTime.tv_sec -= 1;
        startTime.tv_usec += 750000;
    }
    objectCount = 4;
    parameterCount = 5;
    struct timeval before;
    // Taken just before the call, so a startTime no earlier than this shows that print_summary
    // reset the start time.
    gettimeofday(&before, nullptr);
    std::string out = capture(print_summary);
    /* At least the 1.25 s, however late the summary comes: whole seconds
     * would show 1.000. */
    std::smatch total;
    ASSERT_TRUE(std::regex_search(out, total, std::regex("total time    = (\\d+\\.\\d{3}) sec\n"))) << out;
    EXPECT_GE(std::stod(total[1]), 1.25) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nObject count              : 4 \\(average time \\d+\\.\\d{6} sec/object\\)\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\nParameter count             : 5 \\(average time \\d+\\.\\d{6} sec/parameter\\)\n$")))
        << out;
    // Besides printing, the summary ends the run and zeroes both counters.
    EXPECT_TRUE(exit_app);
    EXPECT_EQ(objectCount, 0u);
    EXPECT_EQ(parameterCount, 0u);
    /* Taken again at the summary. */
    EXPECT_TRUE(startTime.tv_sec > before.tv_sec ||
                (startTime.tv_sec == before.tv_sec && startTime.tv_usec >= before.tv_usec));
}

TEST_F(Handlers, EmptySummaryUsesTheShortCountLines)
{
    gettimeofday(&startTime, nullptr);
    std::string out = capture(print_summary);
    // With both counts zero, the summary prints the count lines without the average-time part.
    EXPECT_NE(out.find("\nObject count              : 0\nParameter count           : 0\n"), std::string::npos) << out;
}

TEST_F(Handlers, ErrorItemsArePrintedEvenWhenSilentAndFailTheRun)
{
    appconfig.app_attributes = no_output;
    reply_t* reply = reply_create();
    ASSERT_TRUE(reply_addError(reply, 0x3000A, "Not found", "/Device/X\n"));
    notification_t* n = notification_create(100);
    notification_setName(n, "Ping");
    ASSERT_TRUE(reply_addNotification(reply, n));
    std::string out = capture([&] { handle_reply_items(reply); });
    // The code is shown as eight hex digits, and the path's trailing newline comes out escaped as
    // backslash-n.
    EXPECT_EQ(out, "ERROR: 0x0003000A Not found /Device/X\\n\n");
    EXPECT_EQ(dump_status, DUMP_EXIT_FAILURE);

    appconfig.app_attributes = 0;
    out = capture([&] { handle_reply_items(reply); });
    // Without the silent flag, the notification prints as id/name with its kind; objectCount stays
    // 0 after both passes.
    EXPECT_NE(out.find("\tType.........: 100/Ping (Custom)\n"), std::string::npos) << out;
    EXPECT_EQ(objectCount, 0u);
    notification_destroy(n);
    reply_destroy(reply);
}

TEST_F(Handlers, BroadcastsFollowTheSilentFlag)
{
    notification_t* n = notification_createApplicationStarted("app");
    std::string out = capture([&] { broadcastNotification_received(nullptr, nullptr, n); });
    EXPECT_NE(out.find("\tType.........: 10/app (Application Started)\n"), std::string::npos) << out;
    appconfig.app_attributes = no_output;
    EXPECT_EQ(capture([&] { broadcastNotification_received(nullptr, nullptr, n); }), "");
    notification_destroy(n);
}

TEST_F(Handlers, SignalEndsTheRun)
{
    // Signal 2 ends the run but leaves the exit status at OK.
    signalHandler(2);
    EXPECT_TRUE(exit_app);
    EXPECT_EQ(dump_status, DUMP_EXIT_OK);
}

} // namespace
