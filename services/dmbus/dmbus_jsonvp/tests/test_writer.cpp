/*
 * Checks jsonvp_writeStream, mostly through a table of variants built in place. Each case fills a
 * variant, writes it to a memory stream and compares the result flag with the exact text,
 * including what was written before a failure. The table covers the scalar types, string escaping,
 * non-finite doubles, date-times, containers, references, byte arrays and the nesting limit.
 * Further tests cover null arguments, a full device and file descriptors. They also check that
 * extreme integers and doubles parse back with the same type and bits. The globals target and
 * mapTarget are released by a static object at program exit.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <unistd.h>

#include "jsonvp_test_util.h"

namespace {

// build fills the variant, ok is the expected result, and written is the exact expected text,
// which is also checked on failure.
struct Case {
    const char* name;
    std::function<void(variant_t*)> build;
    bool ok;
    std::string written;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Writer : public ::testing::TestWithParam<Case> {};

TEST_P(Writer, Writes)
{
    // The variant starts as unknown on the stack. Each build lambda sets or re-initialises it, and
    // variant_cleanup afterwards releases what it built.
    variant_t v;
    variant_initialize(&v, variant_type_unknown);
    GetParam().build(&v);
    Written w = writeToString(&v);
    EXPECT_EQ(w.ok, GetParam().ok);
    EXPECT_EQ(w.text, GetParam().written);
    variant_cleanup(&v);
}

// Referenced targets live at namespace scope rather than inside the case variant, so they still
// exist while the referring variant is written.
variant_t target; // referred to by the reference cases
variant_t mapTarget;

// struct tm counts years from 1900 and months from 0, so 2024-02-03 gives tm_year 124 and tm_mon
// 1.
void setDate(variant_t* v, int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    variant_setDateTime(v, &tm);
}

/* A date-time the conversion refuses: seconds far beyond any year. */
void setBadDate(variant_t* v)
{
    variant_initialize(v, variant_type_date_time);
    v->data.dt = INT64_MAX;
}

// v is the outermost array, so the loop adds levels - 1 inner lists, each appended and then
// descended into. For example, levels 3 gives [[[]]].
void nested(variant_t* v, unsigned int levels)
{
    variant_initialize(v, variant_type_array);
    variant_list_t* list = variant_da_list(v);
    for (unsigned int i = 1; i < levels; ++i) {
        variant_list_iterator_t* item = variant_list_iterator_createListMove(nullptr);
        variant_list_append(list, item);
        list = variant_da_list(variant_list_iterator_data(item));
    }
}

std::string brackets(unsigned int n)
{
    return std::string(n, '[') + std::string(n, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writer,
    ::testing::Values(
        Case{"unknown", [](variant_t*) {}, true, "null"},
        Case{"string_without_text", [](variant_t* v) { variant_initialize(v, variant_type_string); },
             true, "null"},
        Case{"string_escapes", [](variant_t* v) { variant_setChar(v, "q\"b\\\n\b\f\r\t/"); }, true,
             R"("q\"b\\\n\b\f\r\t/")"},
        Case{"control_bytes", [](variant_t* v) { variant_setChar(v, "\x1b\x01\x1f\x7f"); }, true,
             "\"\\u001B\\u0001\\u001F\x7f\""},
        Case{"utf8_passes", [](variant_t* v) { variant_setChar(v, "\xc3\xa9\xff"); }, true,
             "\"\xc3\xa9\xff\""},
        Case{"int8", [](variant_t* v) { variant_setInt8(v, -128); }, true, "-128"},
        Case{"int16", [](variant_t* v) { variant_setInt16(v, -32768); }, true, "-32768"},
        Case{"int32", [](variant_t* v) { variant_setInt32(v, INT32_MIN); }, true, "-2147483648"},
        Case{"int64", [](variant_t* v) { variant_setInt64(v, INT64_MIN); }, true,
             "-9223372036854775808"},
        Case{"uint8", [](variant_t* v) { variant_setUInt8(v, 255); }, true, "255"},
        Case{"uint16", [](variant_t* v) { variant_setUInt16(v, 65535); }, true, "65535"},
        Case{"uint32", [](variant_t* v) { variant_setUInt32(v, UINT32_MAX); }, true, "4294967295"},
        Case{"uint64", [](variant_t* v) { variant_setUInt64(v, UINT64_MAX); }, true,
             "18446744073709551615"},
        Case{"bool_true", [](variant_t* v) { variant_setBool(v, true); }, true, "true"},
        Case{"bool_false", [](variant_t* v) { variant_setBool(v, false); }, true, "false"},
        Case{"double", [](variant_t* v) { variant_setDouble(v, 1.5); }, true, "1.5"},
        Case{"double_small", [](variant_t* v) { variant_setDouble(v, 1e-7); }, true, "1e-07"},
        Case{"double_whole", [](variant_t* v) { variant_setDouble(v, -2.0); }, true, "-2.0"},
        Case{"double_negative_zero", [](variant_t* v) { variant_setDouble(v, -0.0); }, true, "-0.0"},
        Case{"double_nan",
             [](variant_t* v) { variant_setDouble(v, std::numeric_limits<double>::quiet_NaN()); },
             true, "null"},
        Case{"double_inf",
             [](variant_t* v) { variant_setDouble(v, -std::numeric_limits<double>::infinity()); },
             true, "null"},
        Case{"date_time", [](variant_t* v) { setDate(v, 2024, 2, 3, 4, 5, 6); }, true,
             R"("2024-02-03T04:05:06Z")"},
        Case{"bad_date_time", setBadDate, false, ""},
        Case{"empty_list", [](variant_t* v) { variant_initialize(v, variant_type_array); }, true,
             "[]"},
        Case{"empty_map", [](variant_t* v) { variant_initialize(v, variant_type_map); }, true,
             "{}"},
        Case{"map_key_escaped",
             [](variant_t* v) {
                 variant_initialize(v, variant_type_map);
                 variant_map_addInt32(variant_da_map(v), "k\"", 1);
                 // The same key added twice is written twice, in the order of addition.
                 variant_map_addChar(variant_da_map(v), "k\"", "x");
             },
             true, R"({"k\"":1,"k\"":"x"})"},
        Case{"nested",
             [](variant_t* v) {
                 variant_initialize(v, variant_type_map);
                 variant_list_t list;
                 variant_list_initialize(&list);
                 variant_list_addInt32(&list, 1);
                 // A null item is written as null.
                 variant_list_add(&list, nullptr);
                 variant_map_t inner;
                 variant_map_initialize(&inner);
                 variant_map_addBool(&inner, "b", true);
                 variant_list_addMapMove(&list, &inner);
                 variant_map_addListMove(variant_da_map(v), "l", &list);
             },
             true, R"({"l":[1,null,{"b":true}]})"},
        Case{"list_with_bad_date",
             [](variant_t* v) {
                 variant_initialize(v, variant_type_array);
                 variant_list_addInt32(variant_da_list(v), 1);
                 variant_t bad;
                 setBadDate(&bad);
                 // The bad date sits between two integers: the write fails there, leaving "[1," in
                 // the stream, and 2 is never written.
                 variant_list_add(variant_da_list(v), &bad);
                 variant_list_addInt32(variant_da_list(v), 2);
             },
             false, "[1,"},
        Case{"reference_to_map",
             [](variant_t* v) {
                 variant_initialize(&target, variant_type_map);
                 variant_map_addUInt32(variant_da_map(&target), "t", 7);
                 // v only refers to target, and the written text is target's content.
                 variant_setReference(v, &target);
             },
             true, R"({"t":7})"},
        Case{"reference_to_nothing", [](variant_t* v) { variant_setReference(v, nullptr); }, true,
             "null"},
        Case{"map_reference",
             [](variant_t* v) {
                 variant_initialize(&mapTarget, variant_type_map);
                 variant_map_addChar(variant_da_map(&mapTarget), "r", "s");
                 variant_setMapReference(v, variant_da_map(&mapTarget));
             },
             true, R"({"r":"s"})"},
        Case{"byte_array",
             [](variant_t* v) { variant_setByteArray(v, "\x00\x07\x80\xff", 4); }, true, "[0,7,128,255]"},
        Case{"empty_byte_array", [](variant_t* v) { variant_setByteArray(v, "", 0); }, true, "[]"},
        Case{"bytes_in_a_map",
             [](variant_t* v) {
                 variant_t bytes{};
                 variant_setByteArray(&bytes, "ab", 2);
                 variant_initialize(v, variant_type_map);
                 variant_map_add(variant_da_map(v), "b", &bytes);
                 // bytes is cleaned up right after the add, yet the map is expected to still write
                 // [97,98].
                 variant_cleanup(&bytes);
             },
             true, R"({"b":[97,98]})"},
        Case{"depth_limit", [](variant_t* v) { nested(v, JSONVP_MAX_DEPTH); }, true,
             brackets(JSONVP_MAX_DEPTH)},
        Case{"too_deep", [](variant_t* v) { nested(v, JSONVP_MAX_DEPTH + 1); }, false,
             std::string(JSONVP_MAX_DEPTH, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterArgs, NullVariantAndNullStream)
{
    // A null variant is written as null and counts as a success.
    EXPECT_EQ(writeToString(nullptr).text, "null");
    EXPECT_TRUE(writeToString(nullptr).ok);
    variant_t v;
    variant_initialize(&v, variant_type_bool);
    // A null stream makes the write fail.
    EXPECT_FALSE(jsonvp_writeStream(nullptr, &v));
}

// A stream that cannot take the bytes (here /dev/full, unbuffered) must not
// be reported as written.
TEST(WriterArgs, FailedWriteIsAFailure)
{
    FILE* f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // Without _IONBF, the bytes would wait in the stdio buffer and the error would surface only at
    // fclose, after the writer had returned.
    setvbuf(f, nullptr, _IONBF, 0);
    variant_t v{};
    variant_setChar(&v, "not stored");
    EXPECT_FALSE(jsonvp_writeStream(f, &v));
    variant_cleanup(&v);
    fclose(f);
}

TEST(WriterArgs, FileDescriptorWritesItsNumber)
{
    int fd = open("/dev/null", O_RDONLY);
    variant_t v;
    variant_initialize(&v, variant_type_unknown);
    variant_setFd(&v, fd);
    // The expected text comes from variant_fd rather than fd, so it matches whatever number the
    // variant holds.
    EXPECT_EQ(writeToString(&v).text, std::to_string(variant_fd(&v)));
    variant_cleanup(&v);
    close(fd);
}

TEST(WriterArgs, ParsedDeepestTreeWritesBack)
{
    std::string doc = brackets(JSONVP_MAX_DEPTH);
    EXPECT_EQ(roundTrip(doc), doc);
}

TEST(WriterArgs, ExtremeIntegersParseBackWithTheirTypes)
{
    // The variant comes from calloc, so the free in VariantPtr's deleter matches how it was
    // allocated.
    VariantPtr list(static_cast<variant_t*>(calloc(1, sizeof(variant_t))));
    ASSERT_TRUE(variant_initialize(list.get(), variant_type_array));
    variant_list_t* items = variant_da_list(list.get());
    ASSERT_TRUE(variant_list_append(items, variant_list_iterator_createInt64(INT64_MIN)));
    ASSERT_TRUE(variant_list_append(items, variant_list_iterator_createUInt64(UINT64_MAX)));
    Written w = writeToString(list.get());
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.text, "[-9223372036854775808,18446744073709551615]");

    VariantPtr back(jsonvp_parseString(w.text.c_str()));
    ASSERT_TRUE(back);
    variant_list_iterator_t* first = variant_list_first(variant_da_list(back.get()));
    ASSERT_NE(first, nullptr);
    variant_list_iterator_t* second = variant_list_iterator_next(first);
    ASSERT_NE(second, nullptr);
    // Each extreme keeps its type after the round trip: INT64_MIN as int64 and UINT64_MAX as
    // uint64.
    EXPECT_EQ(variant_type(variant_list_iterator_data(first)), variant_type_int64);
    EXPECT_EQ(variant_int64(variant_list_iterator_data(first)), INT64_MIN);
    EXPECT_EQ(variant_type(variant_list_iterator_data(second)), variant_type_uint64);
    EXPECT_EQ(variant_uint64(variant_list_iterator_data(second)), UINT64_MAX);
}

/* A double written and parsed back is the same double: its type, its
 * bits, the sign of a zero. */
TEST(WriterArgs, DoublesParseBackAsTheSameDoubles)
{
    // The values mix zeros of both signs, whole numbers, values needing an exponent, and the
    // largest finite and smallest positive doubles.
    const double values[] = {100.0, -0.0, 0.0, -2.0, 1.5, 0.1, 1e15, 1e16, 1e20, -1e300, 1e-7,
                             9007199254740993.0, 123456789012345680.0, DBL_MAX, DBL_TRUE_MIN};
    for (double value : values) {
        VariantPtr list(static_cast<variant_t*>(calloc(1, sizeof(variant_t))));
        ASSERT_TRUE(variant_initialize(list.get(), variant_type_array));
        ASSERT_TRUE(variant_list_append(variant_da_list(list.get()), variant_list_iterator_createDouble(value)));
        Written w = writeToString(list.get());
        ASSERT_TRUE(w.ok);
        VariantPtr back(jsonvp_parseString(w.text.c_str()));
        ASSERT_TRUE(back) << w.text;
        variant_t* item = variant_list_iterator_data(variant_list_first(variant_da_list(back.get())));
        ASSERT_EQ(variant_type(item), variant_type_double) << w.text;
        double read = variant_double(item);
        // memcmp compares the bits, so it tells -0.0 from 0.0, which == would treat as equal.
        EXPECT_EQ(memcmp(&read, &value, sizeof value), 0) << w.text;
    }
}

} // namespace

// Released after the table: the reference cases point at it.
struct TargetCleanup {
    ~TargetCleanup()
    {
        // The reference cases re-initialise these globals when they run; this releases what the
        // last of them left behind.
        variant_cleanup(&target);
        variant_cleanup(&mapTarget);
    }
} targetCleanup;
