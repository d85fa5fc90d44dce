/*
 * Exercises variant_t, a tagged value that holds a number, bool, text, date time, byte array, file
 * descriptor, list or map, or a reference to another variant, list or map. A parameterized suite
 * runs one row per type through initialize, fill, text rendering, copy and cleanup. Further tests
 * check text-to-type conversion with setType, plain getters that always return a number against
 * checked to-functions that refuse values that do not fit, date handling, setters copying their
 * input, and argument checks. The value wrapper ties cleanup to scope and makes &value yield the
 * inner variant_t* for the C calls.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/variant.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

// Owns a variant for the length of a test.
struct value {
    variant_t v{};
    value() = default;
    // Copying is deleted so that no two wrappers ever clean up the same variant.
    value(const value&) = delete;
    ~value() { variant_cleanup(&v); }
    // Overloading & lets tests pass a wrapper straight to the C calls; the inner member is named
    // directly where the test also reads it back.
    variant_t* operator&() { return &v; }
};

// Returns the text from variant_char and releases that buffer with free. A null result becomes
// nullopt, which is how the tables mark types with no text form.
std::optional<std::string> text(const variant_t* v)
{
    char* t = variant_char(v);
    if (!t)
        return std::nullopt;
    std::string s(t);
    free(t);
    return s;
}

// Converts calendar numbers to tm's years since 1900 and zero-based month, e.g. 2024 and 1 become
// tm_year 124 and tm_mon 0.
struct tm make_tm(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

// Targets of the reference rows; they outlive every value that points at them.
struct targets {
    variant_t scalar{};
    variant_list_t list{};
    variant_map_t map{};
    // Each target gets one known entry, the scalar 42, the list item "x" and the map key k set to
    // true, so reference rows can be checked through text and size.
    targets()
    {
        variant_setInt32(&scalar, 42);
        variant_list_initialize(&list);
        variant_list_addChar(&list, "x");
        variant_map_initialize(&map);
        variant_map_addBool(&map, "k", true);
    }
    ~targets()
    {
        variant_cleanup(&scalar);
        variant_list_cleanup(&list);
        variant_map_cleanup(&map);
    }
};

struct type_row {
    variant_type_t type;
    // Fills the variant as the row's type, possibly pointing it at a target.
    std::function<bool(variant_t*, targets&)> fill;
    // Expected variant_char output, or nullopt where the type has no text.
    std::optional<std::string> text;
    // The copy's type: copying a reference gives an owned value of the referred kind, e.g. a
    // reference to int32 copies as int32.
    variant_type_t copyType;
};

// gtest cannot print a type_row, which holds a std::function, so it gets a short label instead.
void PrintTo(const type_row& row, std::ostream* os) { *os << "type " << int(row.type); }

// Opens one pipe on the first call and keeps returning its read end, so every file-descriptor row
// shares an open descriptor; returns -1 if pipe fails.
int pipe_fd()
{
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe(fds) != 0)
        return -1;
    return fds[0];
}

// Each reference row renders and copies as what it refers to. The scalar reference renders "42",
// while the list and map references copy as plain array and map.
const type_row type_rows[] = {
    {variant_type_unknown, [](variant_t* v, targets&) { return variant_initialize(v, variant_type_unknown); }, "",
     variant_type_unknown},
    {variant_type_string, [](variant_t* v, targets&) { return variant_setChar(v, "a \"b\""); }, "a \"b\"",
     variant_type_string},
    {variant_type_int8, [](variant_t* v, targets&) { return variant_setInt8(v, -128); }, "-128", variant_type_int8},
    {variant_type_int16, [](variant_t* v, targets&) { return variant_setInt16(v, -300); }, "-300", variant_type_int16},
    {variant_type_int32, [](variant_t* v, targets&) { return variant_setInt32(v, -70000); }, "-70000",
     variant_type_int32},
    {variant_type_int64, [](variant_t* v, targets&) { return variant_setInt64(v, INT64_MIN); },
     "-9223372036854775808", variant_type_int64},
    {variant_type_uint8, [](variant_t* v, targets&) { return variant_setUInt8(v, 200); }, "200", variant_type_uint8},
    {variant_type_uint16, [](variant_t* v, targets&) { return variant_setUInt16(v, 65535); }, "65535",
     variant_type_uint16},
    {variant_type_uint32, [](variant_t* v, targets&) { return variant_setUInt32(v, 4000000000u); }, "4000000000",
     variant_type_uint32},
    {variant_type_uint64, [](variant_t* v, targets&) { return variant_setUInt64(v, UINT64_MAX); },
     "18446744073709551615", variant_type_uint64},
    {variant_type_bool, [](variant_t* v, targets&) { return variant_setBool(v, true); }, "true", variant_type_bool},
    {variant_type_double, [](variant_t* v, targets&) { return variant_setDouble(v, 0.1); }, "0.1",
     variant_type_double},
    {variant_type_date_time,
     [](variant_t* v, targets&) {
         struct tm t = make_tm(2024, 1, 2, 3, 4, 5);
         return variant_setDateTime(v, &t);
     },
     "2024-01-02T03:04:05Z", variant_type_date_time},
    {variant_type_array,
     [](variant_t* v, targets&) {
         // The array is filled in place through variant_da_list with a uint32 and a string; the &&
         // chain stops at the first failing step.
         return variant_initialize(v, variant_type_array) && variant_list_addUInt32(variant_da_list(v), 1)
             && variant_list_addChar(variant_da_list(v), "two");
     },
     std::nullopt, variant_type_array},
    {variant_type_map,
     [](variant_t* v, targets&) {
         return variant_initialize(v, variant_type_map) && variant_map_addChar(variant_da_map(v), "a", "b");
     },
     std::nullopt, variant_type_map},
    {variant_type_reference, [](variant_t* v, targets& t) { return variant_setReference(v, &t.scalar); }, "42",
     variant_type_int32},
    {variant_type_array_reference, [](variant_t* v, targets& t) { return variant_setArrayReference(v, &t.list); },
     std::nullopt, variant_type_array},
    {variant_type_map_reference, [](variant_t* v, targets& t) { return variant_setMapReference(v, &t.map); },
     std::nullopt, variant_type_map},
    {variant_type_file_descriptor, [](variant_t* v, targets&) { return variant_setFd(v, pipe_fd()); }, std::nullopt,
     variant_type_file_descriptor},
    {variant_type_byte_array, [](variant_t* v, targets&) { return variant_setByteArray(v, "\x01\x00\x02", 3); },
     std::nullopt, variant_type_byte_array},
};

class VariantTypes : public ::testing::TestWithParam<type_row> {};

TEST_P(VariantTypes, InitializeFillCopyCleanup)
{
    const type_row& row = GetParam();
    targets t;

    value empty;
    memset(&empty.v, 0xff, sizeof empty.v); // initialize must not read what was there
    // initialize must set the requested type on garbage memory, giving an empty value of that
    // type.
    ASSERT_TRUE(variant_initialize(&empty, row.type));
    EXPECT_EQ(variant_type(&empty.v), row.type);

    value v;
    ASSERT_TRUE(row.fill(&v, t));
    ASSERT_EQ(variant_type(&v.v), row.type);
    if (row.type == variant_type_file_descriptor) {
        EXPECT_NE(variant_fd(&v.v), pipe_fd()); // holds its own duplicate
        // The descriptor renders as its own number, which is why this row has no fixed text.
        EXPECT_EQ(text(&v.v), std::to_string(variant_fd(&v.v)));
    } else {
        EXPECT_EQ(text(&v.v), row.text);
    }

    value copy;
    // Giving copy a string first makes variant_copy replace a value that is already there.
    ASSERT_TRUE(variant_setChar(&copy, "old value is released"));
    ASSERT_TRUE(variant_copy(&copy, &v.v));
    EXPECT_EQ(variant_type(&copy.v), row.copyType);
    // The texts of the two descriptors differ, so the fd row skips this check.
    if (row.type != variant_type_file_descriptor) {
        EXPECT_EQ(text(&copy.v), text(&v.v));
    }

    // Containers and byte arrays must be deep copies: a different list, map or buffer of the same
    // size and content. A copied reference likewise owns a container separate from its target.
    switch (row.type) {
    case variant_type_array:
    case variant_type_array_reference:
        EXPECT_NE(variant_da_list(&copy.v), variant_da_list(&v.v));
        EXPECT_EQ(variant_list_size(variant_da_list(&copy.v)), variant_list_size(variant_da_list(&v.v)));
        break;
    case variant_type_map:
    case variant_type_map_reference:
        EXPECT_NE(variant_da_map(&copy.v), variant_da_map(&v.v));
        EXPECT_EQ(variant_map_size(variant_da_map(&copy.v)), 1u);
        break;
    case variant_type_byte_array: {
        size_t a = 0, b = 0;
        const void* pa = variant_da_byteArray(&v.v, &a);
        const void* pb = variant_da_byteArray(&copy.v, &b);
        ASSERT_EQ(a, 3u);
        ASSERT_EQ(b, 3u);
        EXPECT_NE(pa, pb);
        EXPECT_EQ(memcmp(pa, pb, 3), 0);
        break;
    }
    case variant_type_file_descriptor: {
        int original = variant_fd(&v.v);
        int copied = variant_fd(&copy.v);
        EXPECT_GE(copied, 0);
        EXPECT_NE(copied, original);
        variant_cleanup(&copy.v);
        EXPECT_EQ(fcntl(copied, F_GETFD), -1); // cleanup closed the duplicate
        // The original descriptor stays open after the copy's duplicate is closed.
        EXPECT_NE(fcntl(original, F_GETFD), -1);
        break;
    }
    default:
        break;
    }

    variant_cleanup(&v.v);
    // Cleanup resets the type to unknown, which is what makes a second cleanup a no-op.
    EXPECT_EQ(variant_type(&v.v), variant_type_unknown);
    variant_cleanup(&v.v); // twice is harmless
}

INSTANTIATE_TEST_SUITE_P(All, VariantTypes, ::testing::ValuesIn(type_rows),
                         [](const ::testing::TestParamInfo<type_row>& info) {
                             // Test names come from the numeric type, e.g. a row of type 3 is
                             // named type3, since a row carries no name.
                             return "type" + std::to_string(int(info.param.type));
                         });

TEST(Variant, InitializeGivesEmptyValues)
{
    value v;
    ASSERT_TRUE(variant_initialize(&v, variant_type_string));
    EXPECT_EQ(variant_da_char(&v.v), nullptr); // a string without text
    // variant_char still renders a textless string as empty text.
    EXPECT_EQ(text(&v.v), "");
    variant_cleanup(&v.v);
    ASSERT_TRUE(variant_initialize(&v, variant_type_map));
    ASSERT_NE(variant_da_map(&v.v), nullptr);
    EXPECT_TRUE(variant_map_isEmpty(variant_da_map(&v.v)));
    variant_cleanup(&v.v);
    ASSERT_TRUE(variant_initialize(&v, variant_type_file_descriptor));
    // An empty file-descriptor variant holds -1, not an open descriptor.
    EXPECT_EQ(variant_fd(&v.v), -1);

    value bad;
    dmbus_error = dmbus_error_none;
    // A type value that initialize does not accept fails with invalid_parameter.
    EXPECT_FALSE(variant_initialize(&bad, static_cast<variant_type_t>(20)));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
}

// Text in, typed value, same text out; and texts that do not fit the type.
struct text_row {
    variant_type_t type;
    const char* in;
    const char* out; // nullptr: the conversion is refused
};

// The whole text must fit the type: no leading space or fraction for integers, and range checked
// per width, so "-129" fails as int8 while "2e3" gives 2000. Bool reads TRUE or 0. An offset is
// folded into UTC, so 03:04:05+01:30 becomes 01:34:05Z, and a missing zone reads as UTC.
// Containers, references and descriptors have no text form to read.
const text_row text_rows[] = {
    {variant_type_int8, "-128", "-128"},
    {variant_type_int8, "-129", nullptr},
    {variant_type_int16, "+32767", "32767"},
    {variant_type_int32, "1.5", nullptr},
    {variant_type_int32, "2e3", "2000"},
    {variant_type_int32, "abc", nullptr},
    {variant_type_int32, "", nullptr},
    {variant_type_int32, " 1", nullptr},
    {variant_type_int64, "-9223372036854775808", "-9223372036854775808"},
    {variant_type_uint8, "255", "255"},
    {variant_type_uint8, "256", nullptr},
    {variant_type_uint32, "-1", nullptr},
    {variant_type_uint64, "18446744073709551615", "18446744073709551615"},
    {variant_type_uint64, "18446744073709551616", nullptr},
    {variant_type_bool, "TRUE", "true"},
    {variant_type_bool, "0", "false"},
    {variant_type_bool, "2", nullptr},
    {variant_type_double, "0.1", "0.1"},
    {variant_type_double, "-2.5e-3", "-0.0025"},
    {variant_type_date_time, "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
    {variant_type_date_time, "2024-01-02T03:04:05.250+01:30", "2024-01-02T01:34:05Z"},
    {variant_type_date_time, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    {variant_type_date_time, "2024-02-29T23:59:59", "2024-02-29T23:59:59Z"},
    {variant_type_date_time, "2023-02-29T00:00:00Z", nullptr},
    {variant_type_date_time, "2024-01-02 03:04:05Z", nullptr},
    {variant_type_date_time, "2024-01-02T03:04:05Zjunk", nullptr},
    {variant_type_map, "{}", nullptr},
    {variant_type_reference, "x", nullptr},
    {variant_type_file_descriptor, "0", nullptr},
};

TEST(Variant, TextFormsBothWays)
{
    for (const text_row& row : text_rows) {
        SCOPED_TRACE(std::string(row.in) + " as type " + std::to_string(int(row.type)));
        value v;
        ASSERT_TRUE(variant_setChar(&v, row.in));
        dmbus_error = dmbus_error_none;
        // Reset so that a refused conversion must set its own error code.
        bool ok = variant_setType(&v, row.type);
        EXPECT_EQ(ok, row.out != nullptr);
        if (ok) {
            EXPECT_EQ(variant_type(&v.v), row.type);
            EXPECT_EQ(text(&v.v), row.out);
        } else {
            EXPECT_NE(dmbus_error, dmbus_error_none);
            EXPECT_EQ(variant_type(&v.v), variant_type_string); // left as it was
            EXPECT_STREQ(variant_da_char(&v.v), row.in);
        }
    }
}

TEST(Variant, SetTypeOfUntypedAndToUntyped)
{
    value v;
    // An untyped variant converts to a new type as that type's zero.
    ASSERT_TRUE(variant_setType(&v, variant_type_uint32));
    EXPECT_EQ(variant_type(&v.v), variant_type_uint32);
    EXPECT_EQ(variant_uint32(&v.v), 0u);
    ASSERT_TRUE(variant_setChar(&v, "text"));
    // Converting to unknown drops the text.
    ASSERT_TRUE(variant_setType(&v, variant_type_unknown));
    EXPECT_EQ(variant_type(&v.v), variant_type_unknown);
    ASSERT_TRUE(variant_setInt32(&v, 7));
    ASSERT_TRUE(variant_setType(&v, variant_type_array)); // a list of the one value
    ASSERT_EQ(variant_list_size(variant_da_list(&v.v)), 1u);
    EXPECT_EQ(variant_int32(variant_list_iterator_data(variant_list_first(variant_da_list(&v.v)))), 7);
}

// Plain getters never fail; checked ones refuse what does not fit.
TEST(Variant, ConvertingGettersEdgeRows)
{
    value v;

    // Plain getters keep the low bits, so -1 reads as UINT64_MAX and UINT32_MAX. The checked
    // to-functions refuse the sign with invalid_value and leave their output at 77.
    ASSERT_TRUE(variant_setInt64(&v, -1));
    EXPECT_EQ(variant_uint64(&v.v), UINT64_MAX); // low bits kept
    EXPECT_EQ(variant_uint32(&v.v), UINT32_MAX);
    uint32_t u32 = 77;
    uint64_t u64 = 77;
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(variant_toUInt32(&u32, &v.v));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_value);
    EXPECT_FALSE(variant_toUInt64(&u64, &v.v));
    EXPECT_EQ(u32, 77u);
    // A nonzero number reads as true.
    EXPECT_TRUE(variant_bool(&v.v));

    ASSERT_TRUE(variant_setUInt8(&v, 200));
    EXPECT_EQ(variant_int8(&v.v), -56); // the 8 bits of the value

    ASSERT_TRUE(variant_setInt32(&v, 70000));
    // The low 16 bits of 70000 are 70000 - 65536 = 4464. The checked int16 conversion refuses
    // 70000, while int64 accepts it.
    EXPECT_EQ(variant_int16(&v.v), int16_t(70000 - 65536));
    int16_t i16 = 0;
    EXPECT_FALSE(variant_toInt16(&i16, &v.v));
    int64_t i64 = 0;
    EXPECT_TRUE(variant_toInt64(&i64, &v.v));
    EXPECT_EQ(i64, 70000);

    // The JSON parser's form of -1.
    ASSERT_TRUE(variant_setUInt64(&v, UINT64_MAX));
    // The plain getter turns UINT64_MAX into -1, but the checked one refuses it because the value
    // exceeds INT64_MAX.
    EXPECT_EQ(variant_int64(&v.v), -1);
    EXPECT_FALSE(variant_toInt64(&i64, &v.v));

    variant_cleanup(&v.v); // untyped
    // An untyped variant reads as zero, false and 0.0, and the checked getter reports
    // type_mismatch rather than invalid_value.
    EXPECT_EQ(variant_uint32(&v.v), 0u);
    EXPECT_FALSE(variant_bool(&v.v));
    EXPECT_EQ(variant_double(&v.v), 0.0);
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(variant_toUInt32(&u32, &v.v));
    EXPECT_EQ(dmbus_error, dmbus_error_type_mismatch);

    ASSERT_TRUE(variant_setDouble(&v, 1e20));
    EXPECT_EQ(variant_int32(&v.v), INT32_MAX); // doubles clamp
    EXPECT_EQ(variant_uint8(&v.v), 255);
    EXPECT_FALSE(variant_toInt64(&i64, &v.v));
    ASSERT_TRUE(variant_setDouble(&v, -1.9));
    // -1.9 truncates toward zero to -1 as int32 and clamps to 0 as uint32. NaN reads as 0 and
    // false, and a whole double such as 3.0 passes the checked conversion.
    EXPECT_EQ(variant_int32(&v.v), -1);
    EXPECT_EQ(variant_uint32(&v.v), 0u);
    ASSERT_TRUE(variant_setDouble(&v, std::nan("")));
    EXPECT_EQ(variant_int64(&v.v), 0);
    EXPECT_FALSE(variant_bool(&v.v));
    ASSERT_TRUE(variant_setDouble(&v, 3.0));
    EXPECT_TRUE(variant_toUInt32(&u32, &v.v));
    EXPECT_EQ(u32, 3u);

    ASSERT_TRUE(variant_setChar(&v, "3.7"));
    // Text is parsed: "3.7" gives 3 as int32 and 3.7 as double, but checked int32 refuses the
    // fraction. Unparsable text reads as 0 and false, and "true" reads as 1.
    EXPECT_EQ(variant_int32(&v.v), 3);
    EXPECT_DOUBLE_EQ(variant_double(&v.v), 3.7);
    int32_t i32 = 0;
    EXPECT_FALSE(variant_toInt32(&i32, &v.v));
    ASSERT_TRUE(variant_setChar(&v, "abc"));
    EXPECT_EQ(variant_int32(&v.v), 0);
    EXPECT_FALSE(variant_bool(&v.v));
    ASSERT_TRUE(variant_setChar(&v, "true"));
    EXPECT_TRUE(variant_bool(&v.v));
    EXPECT_EQ(variant_uint16(&v.v), 1);

    ASSERT_TRUE(variant_setBool(&v, true));
    EXPECT_EQ(variant_int32(&v.v), 1);
    EXPECT_EQ(variant_double(&v.v), 1.0);

    // Containers have no number and no text.
    variant_cleanup(&v.v);
    ASSERT_TRUE(variant_initialize(&v, variant_type_array));
    EXPECT_EQ(variant_uint64(&v.v), 0u);
    // out starts non-null so that the test can see toChar set it to null on failure.
    static char marker[] = "unchanged";
    char* out = marker;
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(variant_toChar(&out, &v.v));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_type_mismatch);
    string_t s;
    string_initialize(&s, 0);
    string_fromChar(&s, "kept");
    // toString on a container fails and keeps "kept", while a number replaces the whole text with
    // "8080".
    EXPECT_FALSE(variant_toString(&s, &v.v));
    EXPECT_STREQ(string_buffer(&s), "kept");
    ASSERT_TRUE(variant_setUInt16(&v, 8080));
    EXPECT_TRUE(variant_toString(&s, &v.v));
    EXPECT_STREQ(string_buffer(&s), "8080");
    string_cleanup(&s);
}

TEST(Variant, DateTimeConversions)
{
    value v;
    struct tm t {};
    ASSERT_TRUE(variant_setChar(&v, "2024-01-02T03:04:05Z"));
    // Parsing fills every tm field, weekday and day of year included, e.g. 2 January has tm_yday
    // 1.
    ASSERT_TRUE(variant_toDateTime(&t, &v.v));
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 2);
    EXPECT_EQ(t.tm_hour, 3);
    EXPECT_EQ(t.tm_min, 4);
    EXPECT_EQ(t.tm_sec, 5);
    EXPECT_EQ(t.tm_wday, 2); // a Tuesday
    EXPECT_EQ(t.tm_yday, 1);

    ASSERT_TRUE(variant_setType(&v, variant_type_date_time));
    EXPECT_EQ(variant_int64(&v.v), 1704164645); // seconds since the epoch

    ASSERT_TRUE(variant_setUInt32(&v, 0));
    // The number 0 converts to the epoch start, 1970, whose first day is a Thursday (tm_wday 4).
    ASSERT_TRUE(variant_toDateTime(&t, &v.v));
    EXPECT_EQ(t.tm_year, 70);
    EXPECT_EQ(t.tm_wday, 4);

    // Out-of-range fields are normalized, as timegm does.
    struct tm odd = make_tm(2023, 13, 32, 24, 0, 0);
    // Month 13 of 2023 is January 2024, day 32 of it is 1 February, and hour 24 rolls over to 2
    // February at 00:00.
    ASSERT_TRUE(variant_setDateTime(&v, &odd));
    EXPECT_EQ(text(&v.v), "2024-02-02T00:00:00Z");

    ASSERT_TRUE(variant_setChar(&v, "yesterday"));
    t.tm_year = 99;
    dmbus_error = dmbus_error_none;
    // Unparsable text fails with invalid_value and leaves t as it was, here with tm_year 99; a
    // bool is refused as well.
    EXPECT_FALSE(variant_toDateTime(&t, &v.v));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_value);
    EXPECT_EQ(t.tm_year, 99);
    ASSERT_TRUE(variant_setBool(&v, true));
    EXPECT_FALSE(variant_toDateTime(&t, &v.v));
}

TEST(Variant, SettersCopyAndReleaseTheOldValue)
{
    char buffer[] = "abc";
    value v;
    ASSERT_TRUE(variant_setChar(&v, buffer));
    // Changing the source after the call shows that setChar stored its own copy.
    buffer[0] = 'X';
    EXPECT_STREQ(variant_da_char(&v.v), "abc");

    string_t s;
    string_initialize(&s, 0);
    string_fromChar(&s, "from string");
    ASSERT_TRUE(variant_setString(&v, &s));
    // setString copies as well, so the source string can be released at once.
    string_cleanup(&s);
    EXPECT_STREQ(variant_da_char(&v.v), "from string");

    // Each setter drops the previous value; ASan reports any leak.
    ASSERT_TRUE(variant_setChar(&v, "text"));
    ASSERT_TRUE(variant_setByteArray(&v, "ab", 2));
    ASSERT_TRUE(variant_setDouble(&v, 2.5));
    ASSERT_TRUE(variant_setInt8(&v, 1));
}

TEST(Variant, ArgumentsAreValidated)
{
    value v;
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(variant_setChar(&v, nullptr));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_FALSE(variant_setChar(nullptr, "x"));
    EXPECT_FALSE(variant_copy(nullptr, &v.v));
    EXPECT_FALSE(variant_copy(&v.v, nullptr));
    EXPECT_FALSE(variant_setType(nullptr, variant_type_int8));
    EXPECT_FALSE(variant_setType(&v, static_cast<variant_type_t>(99)));
    // A null byte source, a negative descriptor, a reference to itself and a null list to move are
    // all refused.
    EXPECT_FALSE(variant_setByteArray(&v, nullptr, 4));
    EXPECT_FALSE(variant_setFd(&v, -5));
    EXPECT_FALSE(variant_setReference(&v, &v.v));
    EXPECT_FALSE(variant_setListMove(&v, nullptr));
    EXPECT_FALSE(variant_toUInt32(nullptr, &v.v));
    EXPECT_FALSE(variant_toDateTime(nullptr, &v.v));
    EXPECT_FALSE(variant_toString(nullptr, &v.v));
    // On null, getters return null, unknown or zero, and cleanup does nothing.
    EXPECT_EQ(variant_char(nullptr), nullptr);
    EXPECT_EQ(variant_type(nullptr), variant_type_unknown);
    EXPECT_EQ(variant_uint32(nullptr), 0u);
    EXPECT_EQ(variant_da_char(nullptr), nullptr);
    EXPECT_EQ(variant_da_list(nullptr), nullptr);
    variant_cleanup(nullptr);
    EXPECT_EQ(variant_type(&v.v), variant_type_unknown); // nothing changed
}

} // namespace
