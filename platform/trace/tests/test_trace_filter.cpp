// Thresholds of the unnamed zone and of named zones.
#include "capture.hpp"

#include <climits>

namespace {

// Zones belong to the whole process: nothing here removes them, and TraceTest::SetUp does not
// reset them, so each test uses its own "f-" name. Output goes to syslog, which keeps the test's
// stdout and stderr clean, while the capture handler still records every written line.
class Filter : public TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        ASSERT_TRUE(tvrTraceOpen("filter", TRACE_TYPE_SYSLOG));
    }
    // Levels of the lines that got through, for one line per given level.
    std::vector<int> passing(const char* zone)
    {
        lines.clear();
        // Pairs such as 99/100 and 399/400/401 sit right at the thresholds, so an off-by-one in
        // the inclusive comparison would show up as one extra or one missing level.
        for (int level : {0, 99, 100, 200, 300, 350, 399, 400, 401, 500})
            tvrTraceZ(level, zone, "L%d", level);
        std::vector<int> out;
        for (auto& l : lines)
            out.push_back(l.level);
        return out;
    }
};

using V = std::vector<int>;

TEST_F(Filter, GlobalThresholdDefaultsToZeroAndIsInclusive)
{
    EXPECT_EQ(tvrTraceGetLevel(), 0u);
    // With threshold 0 only level 0 passes, because admits tests level <= threshold.
    EXPECT_EQ(passing(""), (V{0}));
    tvrTraceSetLevel(TRACE_LEVEL_INFO);
    EXPECT_EQ(tvrTraceGetLevel(), 400u);
    // INFO is 400 and is inclusive, so 400 passes while 401 and 500 do not.
    EXPECT_EQ(passing(""), (V{0, 99, 100, 200, 300, 350, 399, 400}));
    tvrTraceSetLevel(99);
    EXPECT_EQ(passing(""), (V{0, 99}));
    // admits widens the threshold to long long, so UINT32_MAX stays 4294967295 and does not wrap
    // to a negative int; all ten levels pass.
    tvrTraceSetLevel(UINT32_MAX);
    EXPECT_EQ(passing("").size(), 10u);
}

TEST_F(Filter, ResultTellsWrittenFilteredOrRefused)
{
    EXPECT_EQ(tvrTrace(TRACE_LEVEL_FATAL_ERROR, "x"), 1);
    // ERROR is 100, which is above the default threshold of 0, so the line is filtered and the
    // call returns 0.
    EXPECT_EQ(tvrTrace(TRACE_LEVEL_ERROR, "x"), 0);
    // traceV checks for null before it filters, so a null format or zone gives -1 even at a level
    // that would pass.
    EXPECT_EQ(tvrTrace(TRACE_LEVEL_FATAL_ERROR, nullptr), -1);
    EXPECT_EQ(tvrTraceZ(TRACE_LEVEL_FATAL_ERROR, nullptr, "x"), -1);
    EXPECT_EQ(tvrTraceZ(TRACE_LEVEL_FATAL_ERROR, "z", nullptr), -1);
    // Only the first call reaches the capture handler; filtered and refused calls record nothing.
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Filter, ZoneNeverAddedFollowsTheGlobalThreshold)
{
    EXPECT_EQ(tvrTraceGetZone("f-unknown"), nullptr);
    EXPECT_EQ(passing("f-unknown"), (V{0}));
    tvrTraceSetLevel(TRACE_LEVEL_WARNING);
    // WARNING is 200, so the unknown zone now passes the four levels up to 200, the same as the
    // unnamed zone.
    EXPECT_EQ(passing("f-unknown"), (V{0, 99, 100, 200}));
    // Filtering by a zone's name never creates that zone.
    EXPECT_EQ(tvrTraceGetZone("f-unknown"), nullptr);
}

TEST_F(Filter, AddedZoneHasItsOwnThreshold)
{
    tvr_trace_zone_it* zone = tvrTraceAddZone(TRACE_LEVEL_NOTICE, "f-own");
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(tvrTraceGetZone("f-own"), zone);
    EXPECT_EQ(tvrTraceZoneGetLevel(zone), 300);
    EXPECT_EQ(passing("f-own"), (V{0, 99, 100, 200, 300}));
    // Independent of the global threshold, both ways.
    tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
    // Raising the global threshold to CALLSTACK lets all ten unnamed levels through, yet the zone
    // stays at 300.
    EXPECT_EQ(passing("f-own"), (V{0, 99, 100, 200, 300}));
    EXPECT_EQ(passing("").size(), 10u);

    tvrTraceZoneSetLevel(zone, TRACE_LEVEL_ERROR);
    EXPECT_EQ(passing("f-own"), (V{0, 99, 100}));
    tvrTraceZoneSetLevel(zone, -1);
    // A zone threshold of -1 blocks every level, including 0.
    EXPECT_EQ(passing("f-own"), V{});
}

TEST_F(Filter, AddingAnExistingZoneSetsItsLevel)
{
    tvr_trace_zone_it* first = tvrTraceAddZone(TRACE_LEVEL_INFO, "f-twice");
    tvr_trace_zone_it* second = tvrTraceAddZone(TRACE_LEVEL_ERROR, "f-twice");
    // Adding a name that already exists returns the same zone and overwrites its level, so the
    // level becomes ERROR, which is 100.
    EXPECT_EQ(first, second);
    EXPECT_EQ(tvrTraceZoneGetLevel(first), 100);
}

TEST_F(Filter, ZoneNamesAreExactAndTheEmptyNameIsTheUnnamedZone)
{
    ASSERT_NE(tvrTraceAddZone(TRACE_LEVEL_INFO, "f-case"), nullptr);
    EXPECT_EQ(tvrTraceGetZone("F-CASE"), nullptr);
    EXPECT_EQ(tvrTraceGetZone("f-cas"), nullptr);
    // AddZone refuses "" and null, so "" always means the unnamed zone that follows the global
    // threshold.
    EXPECT_EQ(tvrTraceAddZone(TRACE_LEVEL_INFO, ""), nullptr);
    EXPECT_EQ(tvrTraceAddZone(TRACE_LEVEL_INFO, nullptr), nullptr);
    EXPECT_EQ(tvrTraceGetZone(nullptr), nullptr);
    EXPECT_EQ(passing(""), (V{0}));
    tvrTraceZoneSetLevel(nullptr, 5);  // ignored
    EXPECT_EQ(tvrTraceZoneGetLevel(nullptr), -1);
}

TEST_F(Filter, ZonesOutliveClose)
{
    tvr_trace_zone_it* zone = tvrTraceAddZone(TRACE_LEVEL_INFO, "f-keep");
    tvrTraceClose();
    ASSERT_TRUE(tvrTraceOpen("filter", TRACE_TYPE_SYSLOG));
    // Closing resets only the output fields, so the zone pointer and its INFO level survive; eight
    // of the ten levels are 400 or below.
    EXPECT_EQ(tvrTraceGetZone("f-keep"), zone);
    EXPECT_EQ(passing("f-keep").size(), 8u);
}

TEST_F(Filter, MaxLevelIsTheHighestThresholdOfAnyZone)
{
    // Every line above it is filtered out everywhere; the pointer reads the
    // same value as the call at every step.
    const int* at = tvrTraceMaxLevelAt();
    ASSERT_NE(at, nullptr);
    tvrTraceSetLevel(TRACE_LEVEL_WARNING);
    tvr_trace_zone_it* zone = tvrTraceAddZone(TRACE_LEVEL_ERROR, "f-max");
    // Global 200 and zone 100 give a maximum of 200. At each step updateMaxLevel rewrites the one
    // static int that the pointer addresses.
    EXPECT_EQ(tvrTraceMaxLevel(), TRACE_LEVEL_WARNING);
    EXPECT_EQ(*at, TRACE_LEVEL_WARNING);
    tvrTraceZoneSetLevel(zone, TRACE_LEVEL_INFO);
    EXPECT_EQ(tvrTraceMaxLevel(), TRACE_LEVEL_INFO);
    EXPECT_EQ(*at, TRACE_LEVEL_INFO);
    // AddZone on the existing "f-max" only raises that zone's level to CALLSTACK.
    tvrTraceAddZone(TRACE_LEVEL_CALLSTACK, "f-max");
    EXPECT_EQ(tvrTraceMaxLevel(), TRACE_LEVEL_CALLSTACK);
    EXPECT_EQ(*at, TRACE_LEVEL_CALLSTACK);
    tvrTraceZoneSetLevel(zone, -1);
    // With the zone at -1, the global 200 is the highest value again.
    EXPECT_EQ(tvrTraceMaxLevel(), TRACE_LEVEL_WARNING);
    EXPECT_EQ(*at, TRACE_LEVEL_WARNING);
    tvrTraceSetLevel(UINT32_MAX);
    // updateMaxLevel clamps 4294967295 to INT_MAX instead of letting it become negative.
    EXPECT_EQ(tvrTraceMaxLevel(), INT_MAX);
    EXPECT_EQ(*at, INT_MAX);
    tvrTraceSetLevel(0);
    EXPECT_EQ(tvrTraceMaxLevel(), 0);
    EXPECT_EQ(*at, 0);
}

// A call site builds its line (and calls what its arguments call) only when
// some zone lets the level through, so a line on a hot path costs nothing
// while nobody reads it; a line that is written is unchanged.
TEST_F(Filter, CallSitesEvaluateTheirArgumentsOnlyForLinesSomeZoneWrites)
{
    // Each call to arg counts one evaluation of the call site's arguments and returns the new
    // count.
    int built = 0;
    auto arg = [&built] { return ++built; };
    struct Case {
        uint32_t global;
        int zoneLevel;  // of "f-hot"; -1: zone left at -1
        bool info, zinfo, stack;  // TRACE_INFO, TRACEZ_INFO("f-hot"), TRACEZ_ENTER("f-hot") written
    };
    // In the case {0, CALLSTACK} only "f-hot" admits info, yet the test expects TRACE_INFO to
    // evaluate arg and still return 0, because the unnamed zone filters that line.
    const Case cases[] = {
        {0, -1, false, false, false},
        {TRACE_LEVEL_INFO, -1, true, false, false},
        {0, TRACE_LEVEL_INFO, false, true, false},
        {0, TRACE_LEVEL_CALLSTACK, false, true, true},
        {TRACE_LEVEL_CALLSTACK, -1, true, false, false},
    };
    tvr_trace_zone_it* zone = tvrTraceAddZone(-1, "f-hot");
    ASSERT_NE(zone, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "global " << c.global << ", zone " << c.zoneLevel);
        tvrTraceSetLevel(c.global);
        tvrTraceZoneSetLevel(zone, c.zoneLevel);
        lines.clear();
        built = 0;
        // Some zone lets info through: both lines are built, each zone decides.
        int some = c.info || c.zinfo ? 1 : 0;
        EXPECT_EQ(TRACE_INFO("n=%d", arg()), c.info ? 1 : 0);
        EXPECT_EQ(built, some);
        built = 0;
        EXPECT_EQ(TRACEZ_INFO("f-hot", "n=%d", arg()), c.zinfo ? 1 : 0);
        EXPECT_EQ(built, some);
        // ENTER lines are written only in the case where "f-hot" is at CALLSTACK.
        EXPECT_EQ(TRACEZ_ENTER("f-hot"), c.stack ? 1 : 0);
        ASSERT_EQ(lines.size(), size_t(c.info) + c.zinfo + c.stack);
        // built is reset before each written info line, so that line must read "n=1".
        for (const auto& l : lines)
            EXPECT_NE(l.line.find(l.level == TRACE_LEVEL_CALLSTACK ? ">>>>>>>>>>" : "n=1"), std::string::npos)
                << l.line;
    }
    // This leaves "f-hot" at -1, so its level does not raise the maximum level that later tests in
    // this process see.
    tvrTraceZoneSetLevel(zone, -1);
}

}  // namespace
