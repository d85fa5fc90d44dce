/*
 * Exercises the growable text buffer string_t through a fixture that initializes an empty buffer
 * before each test and releases it afterwards, so every fixture test starts from empty text. The
 * tests build text by appending, prepending and formatting, grow it far past its starting room,
 * and feed the buffer's own text back in as a source. They also compare with and without case,
 * replace substrings from a table, and render integers and doubles. A failure is reported both by
 * a false return and by the global dmbus_error, which tests reset before any call whose error code
 * they check.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

namespace {

struct Text : ::testing::Test {
    string_t s{};
    // A fatal ASSERT in SetUp stops gtest before the test body runs, so the bodies may use s
    // without checking that it was set up.
    void SetUp() override { ASSERT_TRUE(string_initialize(&s, 0)); }
    void TearDown() override { string_cleanup(&s); }
    // Copies the buffer into a std::string so that EXPECT_EQ compares contents rather than
    // pointers.
    std::string text() const { return string_buffer(&s); }
};

TEST_F(Text, StartsEmptyAndReservesRoom)
{
    EXPECT_STREQ(string_buffer(&s), "");
    EXPECT_TRUE(string_isEmpty(&s));
    string_t big;
    ASSERT_TRUE(string_initialize(&big, 1024));
    // A requested room of 1024 needs at least 1025 bytes, one more for the terminating NUL.
    EXPECT_GE(big.bufferSize, 1025u);
    EXPECT_STREQ(string_buffer(&big), "");
    string_cleanup(&big);
    // After cleanup the buffer pointer is null, so the released string keeps no pointer to freed
    // memory.
    EXPECT_EQ(big.buffer, nullptr);
}

TEST_F(Text, AppendPrependFormatBuildText)
{
    // Trace: "Users", then "/var/" in front gives "/var/Users", then the format adds "/x.42", then
    // appendLength takes only the first 2 bytes "ab", giving 17 characters.
    ASSERT_TRUE(string_append(&s, "Users"));
    ASSERT_TRUE(string_prepend(&s, "/var/"));
    ASSERT_TRUE(string_appendFormat(&s, "%s.%d", "/x", 42));
    ASSERT_TRUE(string_appendLength(&s, "abcdef", 2));
    EXPECT_EQ(text(), "/var/Users/x.42ab");
    EXPECT_EQ(string_length(&s), 17u);
    string_clear(&s);
    EXPECT_EQ(text(), "");
    // Appending empty text succeeds and leaves the string empty.
    ASSERT_TRUE(string_append(&s, ""));
    EXPECT_TRUE(string_isEmpty(&s));
}

TEST_F(Text, GrowsFarPastTheInitialRoom)
{
    std::string expected;
    // Writes 2000 numbers, each with its comma: 10×2 + 90×3 + 900×4 + 1000×5 = 8890 bytes in all.
    // This forces many reallocations from a starting room of zero.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(string_appendFormat(&s, "%d,", i));
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(text(), expected);
}

TEST_F(Text, OwnTextAsSourceSurvivesReallocation)
{
    // Each call reads from s.buffer, which that same call may reallocate or overwrite. The test
    // passes only if the source is consumed before the old buffer goes. Trace: "abc" doubles to
    // "abcabc", "bc" from offset 4 goes in front to give "bcabcabc", and the format appends that
    // text in brackets. Finally fromChar keeps only the part from offset 8.
    ASSERT_TRUE(string_fromChar(&s, "abc"));
    ASSERT_TRUE(string_append(&s, s.buffer));
    ASSERT_TRUE(string_prepend(&s, s.buffer + 4));
    ASSERT_TRUE(string_appendFormat(&s, "[%s]", s.buffer));
    EXPECT_EQ(text(), "bcabcabc[bcabcabc]");
    ASSERT_TRUE(string_fromChar(&s, s.buffer + 8));
    EXPECT_EQ(text(), "[bcabcabc]");
}

TEST_F(Text, CopyAndCompare)
{
    string_t other;
    // string_copy overwrites other with the text of s.
    string_initialize(&other, 0);
    string_fromChar(&s, "Admin");
    ASSERT_TRUE(string_copy(&other, &s));
    EXPECT_EQ(string_compare(&s, &other, string_case_sensitive), 0);
    string_fromChar(&other, "admin");
    // With case, 'A' sorts before 'a', so "Admin" compares less than "admin".
    EXPECT_LT(string_compare(&s, &other, string_case_sensitive), 0);
    EXPECT_EQ(string_compare(&s, &other, string_case_insensitive), 0);
    string_cleanup(&other);
}

struct ReplaceRow {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
};

TEST_F(Text, ReplaceTable)
{
    // Every non-overlapping match of from is replaced, scanning left to right and resuming after
    // the match. So "aaa" by "aa" matches once at 0 and leaves the last "a", giving "ba". The
    // first two rows show that text just inserted is not matched again.
    const ReplaceRow rows[] = {
        {"a0xb", "0x", "0x0x", "a0x0xb"},           // output holds the pattern again
        {"0x0x", "0x", "0x0x", "0x0x0x0x"},
        {"Wan-Port", "-", "0x2D", "Wan0x2DPort"},
        {"a b c", " ", "", "abc"},                  // removal
        {"aaa", "aa", "b", "ba"},                   // left to right, no overlap
        {"xyz", "q", "r", "xyz"},                   // nothing found
        {"", "a", "b", ""},
        {"com.tevrano.dm/", ".", "/", "com/tevrano/dm/"},
        {"Aa", "a", "b", "Ab"},                     // case-sensitive
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(string_fromChar(&s, r.text));
        ASSERT_TRUE(string_replaceChar(&s, r.from, r.to)) << r.text;
        EXPECT_EQ(text(), r.expected) << r.text << " " << r.from << " -> " << r.to;
    }
}

TEST_F(Text, ReplaceRejectsEmptyOrNullPattern)
{
    string_fromChar(&s, "abc");
    // dmbus_error is reset so the check below sees only the code set by the next call.
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(string_replaceChar(&s, "", "x"));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    // A null replacement also fails, and neither failed call changes the text.
    EXPECT_FALSE(string_replaceChar(&s, "a", nullptr));
    EXPECT_EQ(text(), "abc");
}

TEST_F(Text, IntegerForms)
{
    // Each row pairs a setter with its expected decimal text. The signed minimums check the one
    // value per width whose magnitude has no positive counterpart, e.g. 128 does not fit in int8.
    const std::pair<std::function<bool(string_t*)>, const char*> rows[] = {
        {[](string_t* t) { return string_fromInt8(t, INT8_MIN); }, "-128"},
        {[](string_t* t) { return string_fromInt16(t, INT16_MIN); }, "-32768"},
        {[](string_t* t) { return string_fromInt32(t, INT32_MIN); }, "-2147483648"},
        {[](string_t* t) { return string_fromInt64(t, INT64_MIN); }, "-9223372036854775808"},
        {[](string_t* t) { return string_fromInt64(t, INT64_MAX); }, "9223372036854775807"},
        {[](string_t* t) { return string_fromInt64(t, 0); }, "0"},
        {[](string_t* t) { return string_fromUInt8(t, UINT8_MAX); }, "255"},
        {[](string_t* t) { return string_fromUInt16(t, UINT16_MAX); }, "65535"},
        {[](string_t* t) { return string_fromUInt32(t, UINT32_MAX); }, "4294967295"},
        {[](string_t* t) { return string_fromUInt64(t, UINT64_MAX); }, "18446744073709551615"},
    };
    // Starting from non-empty text shows that each from-call replaces the whole content rather
    // than appending to it.
    string_fromChar(&s, "old text is replaced");
    for (const auto& [call, expected] : rows) {
        ASSERT_TRUE(call(&s));
        EXPECT_EQ(text(), expected);
    }
}

TEST_F(Text, DoubleFormsAreShortestAndRoundTrip)
{
    // The expected texts are the shortest decimal that reads back to the same double, e.g. 1/3
    // needs 16 digits. Negative zero keeps its sign, and the non-finite values print as inf, -inf
    // and nan.
    const std::pair<double, const char*> rows[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "1e+20"},
        {1.0 / 3.0, "0.3333333333333333"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {DBL_TRUE_MIN, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, expected] : rows) {
        ASSERT_TRUE(string_fromDouble(&s, value));
        EXPECT_EQ(text(), expected);
        // NaN never compares equal to itself, so the round-trip check is limited to finite values.
        if (std::isfinite(value)) {
            // strtod must give back the exact double, which catches output that is missing
            // significant digits.
            EXPECT_EQ(strtod(string_buffer(&s), nullptr), value) << expected;
        }
    }
}

// This test uses no fixture. Null string pointers and null sources must fail with
// invalid_parameter, while the accessors and cleanup must accept null.
TEST(TextArguments, NullArgumentsFailWithInvalidParameter)
{
    string_t s;
    string_initialize(&s, 0);
    // check resets dmbus_error after each call, so a code left by one call cannot satisfy the next
    // check.
    auto check = [](bool result) {
        EXPECT_FALSE(result);
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
        dmbus_error = dmbus_error_none;
    };
    check(string_initialize(nullptr, 4));
    check(string_append(nullptr, "x"));
    check(string_append(&s, nullptr));
    check(string_prepend(&s, nullptr));
    check(string_appendLength(&s, nullptr, 0));
    check(string_appendFormat(&s, nullptr));
    check(string_fromChar(&s, nullptr));
    check(string_copy(&s, nullptr));
    check(string_fromInt64(nullptr, 1));
    check(string_fromDouble(nullptr, 1.0));
    EXPECT_EQ(string_buffer(nullptr), nullptr);
    EXPECT_EQ(string_length(nullptr), 0u);
    string_cleanup(nullptr);
    string_clear(nullptr);
    // None of the failed calls on s changed its text.
    EXPECT_STREQ(string_buffer(&s), "");
    string_cleanup(&s);
}

} // namespace
