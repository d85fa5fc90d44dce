// The libc reading of a double's text against the library's own
// (std::from_chars, reached through variant_toDouble): the same texts taken,
// the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <dmbus/utils/variant.h>

#include "variant_internal.h"

namespace {

// One reader's outcome: whether the text was taken, and the value, which stays 0 when it was not.
struct Reading {
    bool ok = false;
    double value = 0;
};

// Reads through the variant API: the text goes into a string variant and variant_toDouble converts
// it; the cleanup releases the copied text.
Reading library(const std::string& text)
{
    variant_t v;
    variant_initialize(&v, variant_type_unknown);
    variant_setChar(&v, text.c_str());
    Reading r;
    r.ok = variant_toDouble(&r.value, &v);
    variant_cleanup(&v);
    return r;
}

Reading libc(const std::string& text)
{
    Reading r;
    // The end pointer bounds the text, so the whole string, not a prefix, must be a number.
    r.ok = dmbus_variant::double_from_text(text.c_str(), text.c_str() + text.size(), &r.value);
    return r;
}

// NaN never equals itself, so any two NaNs count as the same here; 0 and -0 also compare equal.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(TextDouble, TakesAndRefusesWhatTheLibraryDoes)
{
    const char* texts[] = {"0.5", "-2.25", "1e10", "1E-5", ".5", "5.", "-.5e+3", "4e-320", "123456789012345678901234",
                           "0.1000000000000000055511151231257827", "inf", "-INF", "Infinity", "nan", "-nan",
                           "NaN(ab_1)", "nan()", "", "-", ".", "e5", "1e", "1e+", "0x10", " 1", "1 ", "--1", "infin",
                           "nan(", "nan(a b)", "1.2.3", "1e5.5", "-+1", "1,5", "١"};
    for (const char* t : texts) {
        Reading a = library(t), b = libc(t);
        EXPECT_EQ(a.ok, b.ok) << '"' << t << '"';
        // Values are compared only when both readers took the text.
        if (a.ok && b.ok) {
            EXPECT_TRUE(same(a.value, b.value)) << '"' << t << "\": " << a.value << " against " << b.value;
        }
    }
}

TEST(TextDouble, BeyondTheRangeIsTheInfinityOrZeroItRoundsTo)
{
    for (auto read : {library, libc}) {
        EXPECT_EQ(read("1e400").value, HUGE_VAL);
        EXPECT_EQ(read("-1e400").value, -HUGE_VAL);
        // "-1e-400" underflows to negative zero, and == cannot tell it from +0, so the sign bit is
        // checked on its own.
        Reading tiny = read("-1e-400");
        EXPECT_TRUE(tiny.ok);
        EXPECT_EQ(tiny.value, 0.0);
        EXPECT_TRUE(std::signbit(tiny.value));
    }
}

TEST(TextDouble, SameValuesOverEveryScale)
{
    std::mt19937_64 rng(23);
    int differ = 0;
    char text[64];
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // NaN bit patterns are skipped.
        if (std::isnan(v))
            continue;
        for (const char* form : {"%.17g", "%.3e", "%.25e", "%.1f"}) {
            // A long %.1f result is cut to 63 characters by snprintf; the cut text is still a
            // number that both readers see.
            std::snprintf(text, sizeof text, form, v);
            Reading a = library(text), b = libc(text);
            // Only the first ten differences are reported; the full count is checked at the end.
            if ((a.ok != b.ok || !same(a.value, b.value)) && ++differ <= 10)
                ADD_FAILURE() << text;
        }
    }
    EXPECT_EQ(differ, 0);
}

} // namespace
