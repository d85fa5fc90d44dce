// The warnings about refused users: one line per user and kind an
// interval, the rest counted, and the records bounded however many users
// are refused (those past the bound share one record).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <tvrtrace/tvrtrace.h>

#include "refusals.h"

namespace {

int64_t fakeNow = 1000;
int64_t fakeClock()
{
    return fakeNow;
}

std::vector<std::string> lines;
void capture(int, const char*, const char* line, void*)
{
    lines.emplace_back(line);
}

bool said(const std::string& text)
{
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class Refusals : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeNow = 1000;
        lines.clear();
        tvrTraceSetLevel(500);
        tvrTraceSetCaptureHandler(capture, nullptr);
    }
    void TearDown() override { tvrTraceSetCaptureHandler(nullptr, nullptr); }
};

using sysbus::Refusal;
using sysbus::RefusalLog;

TEST_F(Refusals, OneLinePerUserAndKindAnIntervalAndTheRestCounted)
{
    RefusalLog log(fakeClock);
    EXPECT_TRUE(log.say(7, Refusal::subscription));
    EXPECT_TRUE(log.say(7, Refusal::connection)) << "another kind has a line of its own";
    EXPECT_TRUE(log.say(8, Refusal::subscription)) << "another user has a line of its own";
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(log.say(7, Refusal::subscription));
    fakeNow += RefusalLog::kIntervalMs - 1;
    EXPECT_FALSE(log.say(7, Refusal::subscription));
    EXPECT_TRUE(lines.empty());
    fakeNow += 1;
    EXPECT_TRUE(log.say(7, Refusal::subscription)) << "a new interval";
    EXPECT_TRUE(said("uid 7: 6 more subscriptions refused in the last 10 s"));
    EXPECT_EQ(3u, log.records());
}

TEST_F(Refusals, UsersPastTheRecordsShareOneAndAreCounted)
{
    auto log = std::make_unique<RefusalLog>(fakeClock);
    const uint32_t bound = uint32_t(RefusalLog::kRecords);
    // Each user at the bound has a record: its first refusal is said, the
    // next is counted.
    for (uint32_t uid = 1; uid <= bound; uid++) {
        ASSERT_TRUE(log->say(uid, Refusal::announcement)) << uid;
        ASSERT_FALSE(log->say(uid, Refusal::announcement)) << uid;
    }
    EXPECT_EQ(RefusalLog::kRecords, log->records());
    // Past the bound within the interval: the first user is said in full,
    // the others are counted in the record they share.
    EXPECT_TRUE(log->say(bound + 1, Refusal::announcement));
    for (uint32_t uid = bound + 1; uid < bound + 1 + 3000; uid++)
        EXPECT_FALSE(log->say(uid, Refusal::announcement)) << uid;
    EXPECT_FALSE(log->say(1, Refusal::announcement)) << "a recorded user is still counted in its own";
    EXPECT_EQ(RefusalLog::kRecords, log->records());
    EXPECT_TRUE(lines.empty());
    // Once the interval ended, the records are forgotten as room is
    // needed, each count said, and a user past the bound has its own again.
    fakeNow += RefusalLog::kIntervalMs;
    EXPECT_TRUE(log->say(bound + 2, Refusal::announcement));
    EXPECT_EQ(1u, log->records());
    EXPECT_TRUE(said("uid 1: 2 more announcements refused in the last 10 s"));
    EXPECT_TRUE(said("uid 1024: 1 more announcements refused in the last 10 s"));
    EXPECT_TRUE(said("3000 more refusals of users past the 1024 recorded in the last 10 s"));
    EXPECT_EQ(RefusalLog::kRecords + 1, lines.size());
    // What is counted when the router stops is said then.
    EXPECT_FALSE(log->say(bound + 2, Refusal::announcement));
    log.reset();
    EXPECT_TRUE(said("uid 1026: 1 more announcements refused in the last 10 s"));
}

} // namespace
