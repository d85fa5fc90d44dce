// The libc form of a double's shortest text against the library's own
// (std::to_chars): the same text for every value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <dmbus/utils/string.h>

#include "double_text.h"

namespace {

std::string libcText(double v)
{
    char out[64];
    return dmbus_utils::double_text(v, out, sizeof out) < 0 ? "<too long>" : out;
}

std::string libraryText(double v)
{
    string_t s;
    string_initialize(&s, 0);
    std::string text = string_fromDouble(&s, v) ? string_buffer(&s) : "<failed>";
    string_cleanup(&s);
    return text;
}

double fromBits(uint64_t bits)
{
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

TEST(DoubleText, KnownForms)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {23.75, "23.75"},
        {123456.0, "123456"},
        {0.001, "0.001"}, // as long as "1e-03": fixed
        {0.0001, "1e-04"},
        {123000.0, "123000"},
        {1e15, "1e+15"},
        {1e21, "1e+21"},
        {1.0 / 3, "0.3333333333333333"},
        {0x1.5268584b3fef2p+58, "381013082228374656"}, // an integer beyond its digits: exact
        {std::ldexp(1.0, 574), "6.183260036827614e+172"},    // a power of two: read back from above
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(libraryText(c.value), c.text);
        EXPECT_EQ(libcText(c.value), c.text);
    }
}

TEST(DoubleText, SameAsTheLibraryOverEveryScale)
{
    int differ = 0;
    auto check = [&](double v) {
        std::string mine = libcText(v), theirs = libraryText(v);
        if (mine != theirs && ++differ <= 10)
            ADD_FAILURE() << std::hexfloat << v << ": " << mine << " against " << theirs;
    };
    // Every power of two and its neighbours, and the powers of ten.
    for (int e = -1074; e <= 1023; e++) {
        double p = std::ldexp(1.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)}) {
            check(v);
            check(-v);
        }
    }
    for (int e = -323; e <= 308; e++) {
        double p = std::pow(10.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)})
            check(v);
    }
    // Random bits, subnormals, integers of every width and decimal-looking values.
    std::mt19937_64 rng(17);
    for (int i = 0; i < 40000; i++) {
        check(fromBits(rng()));
        check(fromBits(rng() & ((uint64_t(1) << 52) - 1)));
        check(double(rng() >> (rng() % 64)));
        check(double(int64_t(rng() % 2000000) - 1000000) / double(1 + rng() % 10000));
    }
    EXPECT_EQ(differ, 0);
}

TEST(DoubleText, RefusesASmallBuffer)
{
    char out[4];
    EXPECT_EQ(dmbus_utils::double_text(0.25, out, sizeof out), -1);
    EXPECT_EQ(dmbus_utils::double_text(0.5, out, sizeof out), 3);
    EXPECT_STREQ(out, "0.5");
}

} // namespace
