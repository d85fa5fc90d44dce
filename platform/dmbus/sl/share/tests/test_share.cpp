// The share rule over what principals hold: each row is a snapshot of the
// holders, and what the rule answers for it.
#include "share.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dmbus::share::Census;
using dmbus::share::Role;

struct Holding {
    char who;
    size_t held;
    bool reserved = false;
    Role role = dmbus::share::holder;
};

constexpr char none = '-';

struct Case {
    const char* name;
    size_t total;
    std::vector<Holding> holding;
    size_t share;
    char givesWay;       // the one most over its share, whoever asks
    size_t take;         // what the one asking asks for
    bool mayTake;
    char givesWayTo;     // the one giving way for it
};

constexpr bool R = true;
constexpr Role A = dmbus::share::asking;
constexpr Role K = dmbus::share::kept;

const Case cases[] = {
    {"AllExactlyAtTheirShare", 100, {{'a', 50}, {'b', 50, false, A}}, 50, none, 1, false, none},
    {"OneUnitOverGivesWay", 100, {{'a', 51}, {'b', 49}}, 50, 'a', 0, false, none},
    {"OneBelowItsShareTakesTheLastUnit", 100, {{'a', 51}, {'b', 49, false, A}}, 50, 'a', 1, true, 'a'},
    {"OneBelowItsShareTakesNoMore", 100, {{'a', 51}, {'b', 49, false, A}}, 50, 'a', 2, false, none},
    {"AloneItsShareIsTheTotal", 100, {{'a', 60, false, A}}, 100, none, 40, true, none},
    {"OneHoldingNothingIsNotCounted", 100, {{'a', 60}, {'b', 0}}, 100, none, 0, false, none},
    // A newcomer counts among the holders before its first unit.
    {"ANewcomerIsCountedAmongTheHolders", 90, {{'a', 60}, {'b', 30}, {'c', 0, false, A}}, 30, 'a', 30, true, 'a'},
    {"ANewcomerTakesNoMoreThanItsShare", 90, {{'a', 60}, {'b', 30}, {'c', 0, false, A}}, 30, 'a', 31, false, none},
    // One exactly at its share takes nobody's place, though another is over.
    {"ANewcomerAtItsShareMakesNobodyGiveWay", 90, {{'a', 40}, {'b', 20}, {'c', 30, false, A}}, 30, 'a', 1, false,
     none},
    {"TheAskerNeverGivesWayToItself", 90, {{'a', 10}, {'b', 10}, {'c', 60, false, A}}, 30, none, 0, false, none},
    // Reserved bytes come off the total, and the reserved never give way
    // for another's, however much they hold.
    {"ReservedComeOffTheTotal", 100, {{'r', 40, R}, {'a', 35}, {'b', 25}}, 30, 'a', 0, false, none},
    {"TheReservedNeverGiveWayForAnother", 100, {{'r', 90, R}, {'a', 6}, {'b', 4, false, A}}, 5, 'a', 1, true, 'a'},
    {"AReservedOneTakesWithinTheTotal", 100, {{'r', 60, R, A}, {'a', 40}}, 40, none, 40, true, none},
    {"AReservedOneTakesNoMoreThanTheTotal", 100, {{'r', 60, R, A}, {'s', 30, R}, {'a', 10}}, 10, none, 11, false,
     none},
    {"ReservedAtTheTotalLeaveNoShare", 100, {{'r', 100, R}, {'a', 0, false, A}}, 0, none, 1, false, none},
    // Only the reserved past the total: they share it, the biggest gives way.
    {"ReservedPastTheTotalTheBiggestGivesWay", 100, {{'r', 70, R}, {'s', 40, R}, {'a', 10}}, 50, 'r', 0, false,
     none},
    {"ReservedPastTheTotalNobodyElseTakes", 100, {{'r', 70, R}, {'s', 40, R}, {'a', 0, false, A}}, 50, 'r', 1, false,
     none},
    // One with nothing it can give up now is passed over for the next.
    {"OneKeptIsPassedOver", 90, {{'a', 60, false, K}, {'b', 55}, {'c', 5}}, 30, 'b', 0, false, none},
    {"TheFirstOfEqualsGivesWay", 90, {{'a', 45}, {'b', 45}}, 45, none, 0, false, none},
    {"TheFirstOfEqualsOverGivesWay", 80, {{'a', 45}, {'b', 45}}, 40, 'a', 0, false, none},
    {"NoTotalNoShare", 0, {{'a', 1}, {'b', 0, false, A}}, 0, 'a', 1, false, none},
    {"NoWrapAtTheTopOfTheRange", SIZE_MAX, {{'a', 2, false, A}}, SIZE_MAX, none, SIZE_MAX - 1, false, none},
    {"TheWholeRangeAsked", SIZE_MAX, {{'a', 1, false, A}}, SIZE_MAX, none, SIZE_MAX - 1, true, none},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ShareRule : public testing::TestWithParam<Case> {};

char name(const char* const* key) { return key ? **key : none; }

TEST_P(ShareRule, Answers)
{
    const Case& c = GetParam();
    // Keys that are pointers, as a user's records are.
    std::vector<std::string> names;
    for (const Holding& h : c.holding)
        names.emplace_back(1, h.who);
    Census<const char*> census(c.total);
    for (size_t i = 0; i < c.holding.size(); i++) {
        const Holding& h = c.holding[i];
        census.count(names[i].c_str(), h.held, h.reserved, h.role);
    }
    EXPECT_EQ(census.share(), c.share);
    EXPECT_EQ(name(census.givesWay()), c.givesWay);
    EXPECT_EQ(census.mayTake(c.take), c.mayTake);
    EXPECT_EQ(name(census.givesWayTo(c.take)), c.givesWayTo);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShareRule, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Principals coming and going: the share follows those holding now.
TEST(ShareRuleOverTime, TheShareFollowsThoseHolding)
{
    struct Step {
        size_t a, b, c;  // what each holds; c is the one asking
        size_t share;
        bool cMayTakeOne;
        char givesWayToC;
    };
    const Step steps[] = {
        {100, 0, 0, 50, true, 'a'},     // c comes: a, alone until now, is past its share
        {50, 0, 50, 50, false, none},   // a gave half: both at their share, b not holding
        {50, 1, 49, 33, false, none},   // b comes: c is past its new share
        {0, 1, 49, 50, true, none},     // a goes: c may take again
        {0, 0, 99, 100, true, none},    // c alone
        {0, 0, 100, 100, false, none},  // c at the total
    };
    for (const Step& s : steps) {
        Census<char> census(100);
        census.count('a', s.a, false);
        census.count('b', s.b, false);
        census.count('c', s.c, false, dmbus::share::asking);
        SCOPED_TRACE(std::to_string(s.a) + "/" + std::to_string(s.b) + "/" + std::to_string(s.c));
        EXPECT_EQ(census.share(), s.share);
        EXPECT_EQ(census.mayTake(1), s.cMayTakeOne);
        const char* w = census.givesWayTo(1);
        EXPECT_EQ(w ? *w : none, s.givesWayToC);
    }
}

}  // namespace
