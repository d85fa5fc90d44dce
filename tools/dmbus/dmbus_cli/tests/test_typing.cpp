/* Values typed on the command line: what each type takes and refuses. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ostream>
#include <string>

#include <dmbus/dm/parameter.h>

#include "typing.h"

namespace {

// One row of a table-driven case: the type's enum value as an int, so that the parameter and
// argument suites can share the struct.
struct typed_case {
    int type;
    const char* text;
    bool ok;
    // For ArgumentTyping this holds the variant type number as decimal text instead.
    const char* shown; /* the value's text form when ok */
};

// gtest calls this to show a failing parameter, so the message names the type and text instead of
// raw bytes.
void PrintTo(const typed_case& c, std::ostream* os)
{
    *os << "type " << c.type << " '" << c.text << "'";
}

/* The value as text ("" when it has none). */
std::string text_of(const variant_t* v)
{
    // variant_char gives a heap text that is freed here, and null is treated as "".
    char* text = variant_char(v);
    std::string s = text ? text : "";
    free(text);
    return s;
}

class ParameterTyping : public ::testing::TestWithParam<typed_case> {};

TEST_P(ParameterTyping, TakesOnlyWholeValuesOfTheType)
{
    const typed_case& c = GetParam();
    variant_t v{};
    // The typing functions take an initialized variant, so unknown is set first.
    variant_initialize(&v, variant_type_unknown);
    // It starts null, so the assertion below proves that a refusal filled it in.
    const char* expected = nullptr;
    bool ok = type_parameter_value(static_cast<parameter_type_t>(c.type), c.text, &v, &expected);
    EXPECT_EQ(c.ok, ok) << c.text;
    if (ok) {
        EXPECT_EQ(c.shown, text_of(&v));
        // Besides the text, the value must carry the variant type that the parameter type maps to.
        EXPECT_EQ(static_cast<int>(parameter_variantType(static_cast<parameter_type_t>(c.type))),
                  static_cast<int>(variant_type(&v)));
    } else {
        ASSERT_NE(nullptr, expected);
        EXPECT_NE(std::string(), expected);
    }
    variant_cleanup(&v);
}

// Each integer width is tried at its limit and one past it, for example int8 accepts -128 and
// refuses 128. uint32 also refuses a sign, blanks, a fraction, a word and empty text. Strings keep
// their blanks and may be empty. bool takes lowercase "true" and "0", the latter shown as "false".
// A date-time also takes a count of seconds, so 86400 is shown as one day after the epoch.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterTyping,
    ::testing::Values(typed_case{parameter_type_string, " a b ", true, " a b "},
                      typed_case{parameter_type_string, "", true, ""},
                      typed_case{parameter_type_int8, "-128", true, "-128"},
                      typed_case{parameter_type_int8, "128", false, ""},
                      typed_case{parameter_type_int16, "-32769", false, ""},
                      typed_case{parameter_type_int32, "2147483647", true, "2147483647"},
                      typed_case{parameter_type_int32, "2147483648", false, ""},
                      typed_case{parameter_type_int64, "-9223372036854775808", true, "-9223372036854775808"},
                      typed_case{parameter_type_int64, "9223372036854775808", false, ""},
                      typed_case{parameter_type_uint8, "255", true, "255"},
                      typed_case{parameter_type_uint8, "256", false, ""},
                      typed_case{parameter_type_uint16, "65536", false, ""},
                      typed_case{parameter_type_uint32, "4294967295", true, "4294967295"},
                      typed_case{parameter_type_uint32, "4294967296", false, ""},
                      typed_case{parameter_type_uint32, "-1", false, ""},
                      typed_case{parameter_type_uint32, "+1", false, ""},
                      typed_case{parameter_type_uint32, " 1", false, ""},
                      typed_case{parameter_type_uint32, "1 ", false, ""},
                      typed_case{parameter_type_uint32, "1.0", false, ""},
                      typed_case{parameter_type_uint32, "true", false, ""},
                      typed_case{parameter_type_uint32, "", false, ""},
                      typed_case{parameter_type_uint64, "18446744073709551615", true, "18446744073709551615"},
                      typed_case{parameter_type_uint64, "18446744073709551616", false, ""},
                      typed_case{parameter_type_bool, "true", true, "true"},
                      typed_case{parameter_type_bool, "0", true, "false"},
                      typed_case{parameter_type_bool, "yes", false, ""},
                      typed_case{parameter_type_bool, "TRUE", false, ""},
                      typed_case{parameter_type_date_time, "2024-02-29T12:00:00Z", true, "2024-02-29T12:00:00Z"},
                      typed_case{parameter_type_date_time, "86400", true, "1970-01-02T00:00:00Z"},
                      typed_case{parameter_type_date_time, "yesterday", false, ""},
                      typed_case{parameter_type_reference, "Example.Counter.1", true, "Example.Counter.1"}));

class ArgumentTyping : public ::testing::TestWithParam<typed_case> {};

/* shown: the value's type number for the containers. */
TEST_P(ArgumentTyping, ContainersFromJsonVariantsFromAnyText)
{
    const typed_case& c = GetParam();
    variant_t v{};
    variant_initialize(&v, variant_type_unknown);
    const char* expected = nullptr;
    bool ok = type_argument_value(static_cast<argument_type_t>(c.type), c.text, &v, &expected);
    EXPECT_EQ(c.ok, ok) << c.text;
    if (ok) {
        // Containers are checked by type alone, with the number compared as decimal text.
        EXPECT_EQ(c.shown, std::to_string(variant_type(&v))) << c.text;
    } else {
        ASSERT_NE(nullptr, expected);
    }
    variant_cleanup(&v);
}

// A list needs a JSON array, so "a,b" and an object are refused, and a custom type needs an
// object. A variant takes any text: valid JSON becomes a container, while broken JSON and comma
// text get the same type as plain text. The file-descriptor and byte-array inputs shown here are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTyping,
    ::testing::Values(typed_case{argument_type_uint32, "7", true, "8"},
                      typed_case{argument_type_uint32, "x", false, ""},
                      typed_case{argument_type_list, "[1,\"a\"]", true, "13"},
                      typed_case{argument_type_list, "{\"a\":1}", false, ""},
                      typed_case{argument_type_list, "a,b", false, ""},
                      typed_case{argument_type_custom, "{\"a\":1}", true, "14"},
                      typed_case{argument_type_custom, "[1]", false, ""},
                      typed_case{argument_type_variant, "[\"http\",\"ftp\"]", true, "13"},
                      typed_case{argument_type_variant, "{\"a\":1}", true, "14"},
                      typed_case{argument_type_variant, "[not json", true, "1"},
                      typed_case{argument_type_variant, "http,ftp", true, "1"},
                      typed_case{argument_type_file_descriptor, "3", false, ""},
                      typed_case{argument_type_byte_array, "00", false, ""}));

} // namespace
